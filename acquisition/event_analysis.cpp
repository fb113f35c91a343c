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

} // namespace

void UnpackEvent(const uint32_t* payload, uint32_t samples, _HISTOGDATA& block)
{
    std::memset(block.wave, 0, sizeof(block.wave));
    samples = std::min<uint32_t>(samples, _HISTOGDATA::kSamples);
    const uint32_t* word = payload + EVENT_HEADER_WORDS;
    for (uint32_t i = 0; i < samples; ++i, word += 32) {
        for (uint32_t j = 0; j < 32; ++j) {
            const uint32_t a = word[j] & kSampleMask;
            const uint32_t b = (word[j] >> 16) & kSampleMask;
            block.wave[2 * j][i] = int32_t(a);
            block.wave[2 * j + 1][i] = int32_t(b);
            Count(block.histogram[2 * j][a]);
            Count(block.histogram[2 * j + 1][b]);
        }
    }
}

void ChannelStatistics(_HISTOGDATA& block)
{
    for (size_t k = 0; k < _HISTOGDATA::kChannels; ++k) {
        const uint32_t* h = block.histogram[k];
        uint64_t n = 0, m = 0;
        size_t first = _HISTOGDATA::kBins, last = 0;
        for (size_t v = 0; v < _HISTOGDATA::kBins; ++v) {
            if (!h[v])
                continue;
            n += h[v];
            m += uint64_t(v) * h[v];
            first = std::min(first, v);
            last = v;
        }
        const double mean = double(m) / double(n);
        double var = 0;
        for (size_t v = first; v <= last && v < _HISTOGDATA::kBins; ++v)
            if (h[v]) {
                const double d = mean - double(v);
                var += d * d * h[v];
            }
        block.avg[k] = mean;
        block.rms[k] = std::sqrt(var / double(n));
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
