#include "acquisition/event_analysis.h"

#include "acquisition/board_registers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr uint32_t kSampleMask = 0xFFF;
constexpr int kBaselineWindow = 90;

inline void Count(uint32_t& bin)
{
    bin += bin != std::numeric_limits<uint32_t>::max();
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
    // Channel by channel over blocks of samples: the rows of the waves and
    // histograms are 16 KiB apart, so walking all 64 of them at every sample
    // would keep evicting each other from the cache.
    constexpr uint32_t kBlock = 64;
    const uint32_t* words = payload + EVENT_HEADER_WORDS;
    for (uint32_t i0 = 0; i0 < samples; i0 += kBlock) {
        const uint32_t n = std::min(kBlock, samples - i0);
        for (uint32_t j = 0; j < 32; ++j) {
            const uint32_t* w = words + 32 * i0 + j;
            int32_t* wa = block.wave[2 * j] + i0;
            int32_t* wb = block.wave[2 * j + 1] + i0;
            uint32_t* ha = block.histogram[2 * j];
            uint32_t* hb = block.histogram[2 * j + 1];
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t a = w[32 * i] & kSampleMask;
                const uint32_t b = (w[32 * i] >> 16) & kSampleMask;
                wa[i] = int32_t(a);
                wb[i] = int32_t(b);
                Count(ha[a]);
                Count(hb[b]);
            }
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
