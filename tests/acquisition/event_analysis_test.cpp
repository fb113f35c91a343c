/*
 * Checks how a board record is unpacked into per-channel waves and histograms, and how means and
 * RMS values follow from those histograms. Most tests pack a known event into a record, unpack it
 * into a block and then take the statistics, in that order, because the statistics need the
 * updated counts. The wave holds the latest event, while the histograms add up over a run until
 * the block is zeroed. A randomised test feeds the same payloads to a simple model and compares
 * results bit for bit; the last test takes the trigger baseline from a bare ramp.
 */
#include "acquisition/event_analysis.h"

#include "tests/acquisition/engine_test_util.h"
#include "tests/acquisition/plain_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Record and block are on the heap because the block's wave and histogram alone take about 2 MB,
// which could overrun a stack. The tests count on a new block's histograms starting at zero.
struct Event {
    std::unique_ptr<BOARDRECORD> record = std::make_unique<BOARDRECORD>();
    std::unique_ptr<_HISTOGDATA> block = std::make_unique<_HISTOGDATA>();

    template <class F>
    void Analyse(uint32_t code, F sample)
    {
        // Nothing is cleared between calls, so a second call adds to the first one's counts: two
        // events of code 3 leave 2 x 512 = 1024 per channel.
        PackEvent(*record, code, sample);
        UnpackEvent(record->payload, SamplesPerChannel(code), *block);
        ChannelStatistics(*block);
    }
};

uint64_t Samples(const _HISTOGDATA& b, size_t ch)
{
    // accumulate sums in the type of its start value, so a 64-bit zero keeps nearly full 32-bit
    // bins from wrapping the total.
    return std::accumulate(std::begin(b.histogram[ch]), std::end(b.histogram[ch]), uint64_t(0));
}

TEST(EventAnalysis, UnpacksBothHalvesOfEachWordWithoutTheMarkerBits)
{
    Event e;
    // A step of 61 per channel gives all 64 channels different values at any one sample index (63
    // x 61 = 3843 < 4096), so swapped halves or a shifted channel show up.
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
    // The RMS is the spread about the mean, not about zero, so a constant gives 0. For 0 1 2 3 the
    // mean square is 3.5, and 3.5 - 1.5 x 1.5 = 1.25 goes under the root.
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
    // Sixteen more counts would wrap this bin to 12 and the full one below to 15; both must stop
    // at the maximum instead.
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

// The analysis of a slot as a plain walk does it: the whole wave zeroed
// before each event, every sample counted up to 2^32 - 1, and after each
// event the mean and RMS of every channel walked over all 4096 bins.
struct PlainAnalysis {
    static constexpr size_t kChannels = _HISTOGDATA::kChannels;
    static constexpr size_t kBins = _HISTOGDATA::kBins;
    // Flat, with one channel's entries after another's, this has the same layout as the block's
    // two-dimensional arrays, which lets the test compare whole arrays with memcmp.
    std::vector<uint32_t> histogram = std::vector<uint32_t>(kChannels * kBins);
    std::vector<int32_t> wave = std::vector<int32_t>(kChannels * _HISTOGDATA::kSamples);
    double avg[kChannels] = {};
    double rms[kChannels] = {};

    void RunStart()
    {
        std::fill(histogram.begin(), histogram.end(), 0);
        std::fill(wave.begin(), wave.end(), 0);
        std::fill(std::begin(avg), std::end(avg), 0.0);
        std::fill(std::begin(rms), std::end(rms), 0.0);
    }
    void Event(const uint32_t* payload, uint32_t samples)
    {
        std::fill(wave.begin(), wave.end(), 0);
        for (uint32_t i = 0; i < samples; ++i)
            for (uint32_t j = 0; j < 32; ++j) {
                const uint32_t w = payload[2 + 32 * i + j];
                Take(2 * j, i, w & 0xFFF);
                Take(2 * j + 1, i, (w >> 16) & 0xFFF);
            }
        for (size_t k = 0; k < kChannels; ++k)
            std::tie(avg[k], rms[k]) = PlainMeanRms(&histogram[k * kBins]);
    }
    // v must be below 4096, which the callers' 0xFFF mask ensures; a larger value would count in
    // the next channel's bins.
    void Take(size_t ch, uint32_t i, uint32_t v)
    {
        wave[ch * _HISTOGDATA::kSamples + i] = int32_t(v);
        uint32_t& bin = histogram[ch * kBins + v];
        if (bin != UINT32_MAX)
            ++bin;
    }
};

// The first channel whose mean or RMS differs from the plain walk's, as a
// text; empty when all have the same bits.
std::string StatisticsDifference(const double* avg, const double* rms, const PlainAnalysis& plain)
{
    for (size_t k = 0; k < _HISTOGDATA::kChannels; ++k) {
        if (std::string d = BitDifference(avg[k], plain.avg[k]); !d.empty())
            return "mean of channel " + std::to_string(k) + ": " + d;
        if (std::string d = BitDifference(rms[k], plain.rms[k]); !d.empty())
            return "rms of channel " + std::to_string(k) + ": " + d;
    }
    return "";
}

TEST(EventAnalysis, EventsOfEveryKindGiveThePlainWalksResultsToTheBit)
{
    // kKinds closes the list as its count, so below(kKinds) draws one of the four real kinds.
    enum Kind { kOneBin, kAllBins, kNoise, kSaturating, kKinds };
    // The fixed seed makes a failure repeat when the same build runs again.
    std::mt19937 rng(2024);
    auto below = [&](uint32_t n) { return uint32_t(rng() % n); };
    Event e;
    PlainAnalysis plain;
    // A block just built may hold anything in its wave.
    std::fill(&e.block->wave[0][0], &e.block->wave[0][0] + 64 * 4096, -1);
    std::fill(plain.wave.begin(), plain.wave.end(), -1);
    const uint32_t runCodes[] = {0, 8, 3, 12, 0, 5, 8, 1, 7, 0};
    size_t events = 0, reads = 0;
    for (size_t run = 0; run < std::size(runCodes); ++run) {
        if (run > 0) { // as the run start does
            std::memset(e.block.get(), 0, sizeof(_HISTOGDATA));
            plain.RunStart();
            double avg[64], rms[64];
            // With no counts yet, the statistics must come out as the model's zeros, not as the
            // NaN of 0 / 0.
            CurrentStatistics(*e.block, avg, rms);
            ASSERT_EQ(StatisticsDifference(avg, rms, plain), "") << "run " << run << " before its first event";
        }
        // Every third run also changes the buffer within the run.
        const bool mixed = run % 3 == 2;
        for (int n = 0; n < 12; ++n, ++events) {
            const uint32_t code = mixed ? below(13) : runCodes[run];
            const uint32_t samples = SamplesPerChannel(code);
            const Kind kind = Kind(below(kKinds));
            // About a third of the draws force an end of the range, 0 or 4095, where a walk over
            // the bins is most likely to miss one.
            const uint32_t value = below(3) == 0 ? 4095 * below(2) : below(4096);
            const uint32_t offset = below(4096);
            if (kind == kSaturating)
                for (size_t ch = 0; ch < 64; ++ch) {
                    // The start lies 0 to samples + 1 below the maximum. With 16 samples, a
                    // distance of 15 saturates, 16 lands exactly on the maximum and 17 stops one
                    // short. Block and model must get the same start.
                    const uint32_t start = UINT32_MAX - below(samples + 2);
                    e.block->histogram[ch][value] = start;
                    plain.histogram[ch * 4096 + value] = start;
                }
            PackEvent(*e.record, code, [&](uint32_t ch, uint32_t i) -> uint32_t {
                switch (kind) {
                case kOneBin:
                case kSaturating:
                    return value;
                case kAllBins:
                    // 7 has no common factor with 4096, so a full buffer of 4096 samples hits each
                    // bin exactly once.
                    return (i * 7 + ch * 13 + offset) % 4096;
                default:
                    // A narrow cluster of 41 values around 1700 + ch, with 900 added at every 97th
                    // sample, leaves a few counts far from the rest.
                    return std::clamp<int>(1700 + int(ch) + int(below(41)) - 20 + (i % 97 == 0 ? 900 : 0), 0, 4095);
                }
            });
            UnpackEvent(e.record->payload, samples, *e.block);
            plain.Event(e.record->payload, samples);
            ASSERT_EQ(std::memcmp(e.block->wave, plain.wave.data(), sizeof e.block->wave), 0)
                << "wave, run " << run << " event " << n << " code " << code;
            ASSERT_EQ(std::memcmp(e.block->histogram, plain.histogram.data(), sizeof e.block->histogram), 0)
                << "histogram, run " << run << " event " << n;
            // Read at some moments only, as the refresh and the reports do;
            // the refresh keeps what it computed.
            if (below(3) == 0) {
                ++reads;
                double avg[64], rms[64];
                CurrentStatistics(*e.block, avg, rms);
                ASSERT_EQ(StatisticsDifference(avg, rms, plain), "") << "read, run " << run << " event " << n;
                // Storing the results on only some reads means later reads meet blocks both with
                // and without freshly stored statistics.
                if (below(2) == 0) {
                    ChannelStatistics(*e.block);
                    ASSERT_EQ(StatisticsDifference(e.block->avg, e.block->rms, plain), "")
                        << "refresh, run " << run << " event " << n;
                }
            }
        }
    }
    // One event in three is read on average, about 40 of the 120. The bound of 20 makes sure the
    // comparisons above really ran.
    EXPECT_GT(reads, events / 6);
}

TEST(EventAnalysis, BaselineWindowCountsOnlyExistingSamples)
{
    // Each sample equals its index, so the sum tells which samples were added.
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
        // The divisor stays 90 even when the window is cut short. For trigger 40 of 128, the
        // window 100..189 keeps 28 samples summing to 3178, and 3178 / 90 = 35.3 gives 35.
        EXPECT_DOUBLE_EQ(TriggerBaseline(ramp.data(), c.p, c.samples), std::round(double(sum) / 90.0))
            << c.p << " of " << c.samples;
    }
    // Halves round away from zero: 160..249 sum to 18405, 204.5 -> 205.
    EXPECT_DOUBLE_EQ(TriggerBaseline(ramp.data(), 100, 4096), 205.0);
    // The window before the trigger runs from p - 120 to p - 31, here 2880..2969, whose mean of
    // 2924.5 rounds up.
    EXPECT_DOUBLE_EQ(TriggerBaseline(ramp.data(), 3000, 4096), 2925.0);
}

} // namespace
