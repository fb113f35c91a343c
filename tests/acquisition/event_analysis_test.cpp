#include "acquisition/event_analysis.h"

#include "tests/acquisition/engine_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>

namespace {

struct Event {
    std::unique_ptr<BOARDRECORD> record = std::make_unique<BOARDRECORD>();
    std::unique_ptr<_HISTOGDATA> block = std::make_unique<_HISTOGDATA>();

    template <class F>
    void Analyse(uint32_t code, F sample)
    {
        PackEvent(*record, code, sample);
        UnpackEvent(record->payload, SamplesPerChannel(code), *block);
        ChannelStatistics(*block);
    }
};

uint64_t Samples(const _HISTOGDATA& b, size_t ch)
{
    return std::accumulate(std::begin(b.histogram[ch]), std::end(b.histogram[ch]), uint64_t(0));
}

TEST(EventAnalysis, UnpacksBothHalvesOfEachWordWithoutTheMarkerBits)
{
    Event e;
    e.Analyse(0, [](uint32_t ch, uint32_t i) { return (ch * 61 + i * 3) % 4096; });
    for (uint32_t ch = 0; ch < 64; ++ch) {
        for (uint32_t i : {0u, 1u, 2047u, 4095u})
            ASSERT_EQ(e.block->wave[ch][i], int32_t((ch * 61 + i * 3) % 4096)) << ch << " " << i;
        EXPECT_EQ(Samples(*e.block, ch), 4096u);
    }
    // Word 2 + 32 i + j: channel 2j low, 2j + 1 high.
    EXPECT_EQ(e.record->payload[2 + 32 * 5 + 7] & 0x0FFF0FFF,
        uint32_t(e.block->wave[14][5]) | uint32_t(e.block->wave[15][5]) << 16);
}

TEST(EventAnalysis, ShortestBufferFillsSixteenSamples)
{
    Event e;
    std::fill(&e.block->wave[0][0], &e.block->wave[0][0] + 64 * 4096, 99); // an older, longer event
    e.Analyse(8, [](uint32_t ch, uint32_t i) { return 1000 + ch + i; });
    for (uint32_t ch = 0; ch < 64; ++ch) {
        EXPECT_EQ(e.block->wave[ch][15], int32_t(1015 + ch));
        EXPECT_EQ(e.block->wave[ch][16], 0);
        EXPECT_EQ(e.block->wave[ch][4095], 0);
        EXPECT_EQ(Samples(*e.block, ch), 16u);
    }
}

TEST(EventAnalysis, MeanAndRmsFromTheHistogram)
{
    Event e;
    auto sample = [](uint32_t ch, uint32_t i) -> uint32_t {
        if (ch == 0)
            return 100;            // constant
        if (ch == 1)
            return i % 2 ? 2 : 0;  // two values in equal numbers
        if (ch == 2)
            return i % 4;          // 0 1 2 3
        return 4095;
    };
    e.Analyse(3, sample);
    e.Analyse(3, sample); // the histograms keep every event of the run
    EXPECT_EQ(Samples(*e.block, 0), 1024u);
    EXPECT_DOUBLE_EQ(e.block->avg[0], 100.0);
    EXPECT_DOUBLE_EQ(e.block->rms[0], 0.0);
    EXPECT_DOUBLE_EQ(e.block->avg[1], 1.0);
    EXPECT_DOUBLE_EQ(e.block->rms[1], 1.0);
    EXPECT_DOUBLE_EQ(e.block->avg[2], 1.5);
    EXPECT_DOUBLE_EQ(e.block->rms[2], std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(e.block->avg[63], 4095.0);
}

TEST(EventAnalysis, HistogramBinsSaturateInsteadOfWrapping)
{
    Event e;
    e.block->histogram[5][300] = UINT32_MAX - 3;
    e.block->histogram[6][301] = UINT32_MAX;
    e.Analyse(8, [](uint32_t ch, uint32_t) { return ch == 6 ? 301 : 300; });
    EXPECT_EQ(e.block->histogram[5][300], UINT32_MAX);
    EXPECT_EQ(e.block->histogram[6][301], UINT32_MAX);
    EXPECT_EQ(e.block->histogram[4][300], 16u);
    EXPECT_DOUBLE_EQ(e.block->avg[5], 300.0);
    EXPECT_DOUBLE_EQ(e.block->rms[5], 0.0);
    EXPECT_DOUBLE_EQ(e.block->avg[6], 301.0);
}

TEST(EventAnalysis, BaselineWindowCountsOnlyExistingSamples)
{
    std::vector<int32_t> ramp(4096);
    std::iota(ramp.begin(), ramp.end(), 0);
    const struct {
        int p;
        uint32_t samples;
        int64_t first, end; // samples first..end-1 are added
    } cases[] = {
        {100, 4096, 160, 250},   // first half: after the trigger
        {3000, 4096, 2880, 2970}, // second half: before it
        {2047, 4096, 2107, 2197},
        {2048, 4096, 1928, 2018},
        {40, 128, 100, 128},     // the window runs past the end
        {65, 128, 0, 35},        // and starts below 0
        {8, 16, 0, 0},
    };
    for (const auto& c : cases) {
        int64_t sum = 0;
        for (int64_t i = c.first; i < c.end; ++i)
            sum += i;
        EXPECT_DOUBLE_EQ(TriggerBaseline(ramp.data(), c.p, c.samples), std::round(double(sum) / 90.0))
            << c.p << " of " << c.samples;
    }
    // Halves round away from zero: 160..249 sum to 18405, 204.5 -> 205.
    EXPECT_DOUBLE_EQ(TriggerBaseline(ramp.data(), 100, 4096), 205.0);
    EXPECT_DOUBLE_EQ(TriggerBaseline(ramp.data(), 3000, 4096), 2925.0);
}

} // namespace
