#include "acquisition/event_analysis.h"

#include "acquisition/board_registers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kSampleMask = 0xFFF;
constexpr int kBaselineWindow = 90;

// A bin at 2^32 - 1 stays there. Written as a select of the next value,
// which costs less in the counting loop than adding a comparison.
inline void Count(uint32_t& bin)
{
    const uint32_t next = bin + 1;
    bin = next != 0 ? next : bin;
}

// Empty bins are skipped this many at a time.
constexpr size_t kScanStep = 16;

inline bool AnyCount(const uint32_t* bins)
{
    uint32_t any = 0;
    for (size_t i = 0; i < kScanStep; ++i)
        any |= bins[i];
    return any != 0;
}

// Four samples of four payload words a side: the words of a sample are
// consecutive, a channel's samples are consecutive in its wave, so the tile
// is turned over in vector registers.
constexpr uint32_t kTile = 4;
using Lanes = uint32_t __attribute__((vector_size(16)));

inline Lanes LoadLanes(const uint32_t* from)
{
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

inline void StoreLanes(int32_t* to, Lanes v)
{
    std::memcpy(to, &v, sizeof v);
}

// Words j to j + 3 of samples i to i + 3 (at words, sample i's) into the
// waves of channels 2j to 2j + 7.
inline void UnpackTile(const uint32_t* words, _HISTOGDATA& block, uint32_t i, uint32_t j)
{
    const Lanes r0 = LoadLanes(words), r1 = LoadLanes(words + 32);
    const Lanes r2 = LoadLanes(words + 64), r3 = LoadLanes(words + 96);
    const Lanes t0 = __builtin_shuffle(r0, r1, Lanes{0, 4, 1, 5});
    const Lanes t1 = __builtin_shuffle(r2, r3, Lanes{0, 4, 1, 5});
    const Lanes t2 = __builtin_shuffle(r0, r1, Lanes{2, 6, 3, 7});
    const Lanes t3 = __builtin_shuffle(r2, r3, Lanes{2, 6, 3, 7});
    const Lanes column[kTile] = {__builtin_shuffle(t0, t1, Lanes{0, 1, 4, 5}),
        __builtin_shuffle(t0, t1, Lanes{2, 3, 6, 7}), __builtin_shuffle(t2, t3, Lanes{0, 1, 4, 5}),
        __builtin_shuffle(t2, t3, Lanes{2, 3, 6, 7})};
    for (uint32_t q = 0; q < kTile; ++q) {
        StoreLanes(block.wave[2 * (j + q)] + i, column[q] & kSampleMask);
        StoreLanes(block.wave[2 * (j + q) + 1] + i, (column[q] >> 16) & kSampleMask);
    }
}

} // namespace

void UnpackEvent(const uint32_t* payload, uint32_t samples, _HISTOGDATA& block)
{
    samples = std::min<uint32_t>(samples, _HISTOGDATA::kSamples);
    const uint32_t filled = _HISTOGDATA::kSamples - std::min<uint32_t>(block.wavezerotail, _HISTOGDATA::kSamples);
    if (filled > samples)
        for (size_t k = 0; k < _HISTOGDATA::kChannels; ++k)
            std::memset(block.wave[k] + samples, 0, (filled - samples) * sizeof(int32_t));
    block.wavezerotail = _HISTOGDATA::kSamples - samples;
    block.statsstale = true;
    // The waves first, over blocks of samples: the rows of the waves are
    // 16 KiB apart, so walking all 64 of them at every sample would keep
    // evicting each other from the cache. Then the histograms from the
    // waves, four channels at a time: a wide spread counts all over its
    // rows, and only four of them are in the cache at once.
    constexpr uint32_t kBlock = 64;
    const uint32_t* words = payload + EVENT_HEADER_WORDS;
    for (uint32_t i0 = 0; i0 < samples; i0 += kBlock) {
        const uint32_t n = std::min(kBlock, samples - i0);
        const uint32_t tiled = n & ~(kTile - 1);
        for (uint32_t j = 0; j < 32; j += kTile)
            for (uint32_t i = i0; i < i0 + tiled; i += kTile)
                UnpackTile(words + 32 * i + j, block, i, j);
        for (uint32_t i = i0 + tiled; i < i0 + n; ++i)
            for (uint32_t j = 0; j < 32; ++j) {
                const uint32_t w = words[32 * i + j];
                block.wave[2 * j][i] = int32_t(w & kSampleMask);
                block.wave[2 * j + 1][i] = int32_t((w >> 16) & kSampleMask);
            }
    }
    for (size_t k = 0; k < _HISTOGDATA::kChannels; k += 4) {
        const int32_t* wa = block.wave[k];
        const int32_t* wb = block.wave[k + 1];
        const int32_t* wc = block.wave[k + 2];
        const int32_t* wd = block.wave[k + 3];
        uint32_t* ha = block.histogram[k];
        uint32_t* hb = block.histogram[k + 1];
        uint32_t* hc = block.histogram[k + 2];
        uint32_t* hd = block.histogram[k + 3];
        for (uint32_t i = 0; i < samples; ++i) {
            Count(ha[wa[i]]);
            Count(hb[wb[i]]);
            Count(hc[wc[i]]);
            Count(hd[wd[i]]);
        }
    }
}

void ChannelStatistics(_HISTOGDATA& block)
{
    ChannelStatistics(block, block.avg, block.rms);
    block.statsstale = false;
}

void ChannelStatistics(const _HISTOGDATA& block, double* avg, double* rms)
{
    for (size_t k = 0; k < _HISTOGDATA::kChannels; ++k) {
        const uint32_t* h = block.histogram[k];
        // Only the bins from the first to the last non-zero one add anything.
        size_t first = 0, last = _HISTOGDATA::kBins;
        while (first + kScanStep <= last && !AnyCount(h + first))
            first += kScanStep;
        while (first < last && !h[first])
            ++first;
        while (last >= first + kScanStep && !AnyCount(h + last - kScanStep))
            last -= kScanStep;
        while (last > first && !h[last - 1])
            --last;
        uint64_t n = 0, m = 0;
        for (size_t v = first; v < last; ++v) {
            n += h[v];
            m += uint64_t(v) * h[v];
        }
        const double mean = double(m) / double(n);
        double var = 0;
        for (size_t v = first; v < last; ++v)
            if (h[v]) {
                const double d = mean - double(v);
                var += d * d * h[v];
            }
        avg[k] = mean;
        rms[k] = std::sqrt(var / double(n));
    }
}

void CurrentStatistics(const _HISTOGDATA& block, double* avg, double* rms)
{
    if (block.statsstale) {
        ChannelStatistics(block, avg, rms);
    } else {
        std::memcpy(avg, block.avg, sizeof block.avg);
        std::memcpy(rms, block.rms, sizeof block.rms);
    }
}

double TriggerBaseline(const int32_t* wave, int p, uint32_t samples)
{
    const int64_t start = p < int(samples / 2) ? int64_t(p) + 60 : int64_t(p) - 120;
    const int64_t from = std::max<int64_t>(start, 0);
    const int64_t to = std::min<int64_t>(start + kBaselineWindow, samples);
    int64_t sum = 0;
    for (int64_t i = from; i < to; ++i)
        sum += wave[i];
    return std::round(double(sum) / kBaselineWindow);
}
