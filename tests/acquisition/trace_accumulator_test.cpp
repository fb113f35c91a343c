/*
 * Feeds short integer traces to a CTraceAccumulator through a fixture that owns both the
 * accumulator and the FFT engine passed to each Add. Every Add puts the trace and its spectrum in
 * a ring of the depth set by SetDepth and keeps a histogram of sample values in step with what the
 * ring holds. The tests then read the results back: mean and spread from the histogram, the
 * average from the spectra, and a max-hold that moves only when GetSpectrum is called on a full
 * ring. Most values are constants, so that bin 0 of a spectrum equals the sample value and the
 * expected numbers can be worked out by hand.
 */
#include "acquisition/trace_accumulator.h"

#include "platform/thread_id.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

class TraceAccumulatorTest : public ::testing::Test {
protected:
    // With this setup a 16-sample trace gives 9 bins (16 / 2 + 1), while an 8-sample trace is
    // refused. A failed ASSERT here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(fft.Init(4, 2.5e6, 4096.0)); }

    // Adds a 16-sample trace of one constant value.
    void AddConstant(int32_t value, size_t n = 16)
    {
        std::vector<int32_t> x(n, value);
        acc.Add(x.data(), x.size(), fft);
    }

    CFft_int fft;
    CTraceAccumulator acc;
};

TEST_F(TraceAccumulatorTest, RingKeepsTheLastTracesInIndexOrder)
{
    acc.SetDepth(4);
    // Traces 5 and 6 wrap round and overwrite slots 0 and 1, so the slots hold 500, 600, 300, 400:
    // slot order, not age order.
    for (int t = 1; t <= 6; ++t)
        AddConstant(t * 100);
    ASSERT_EQ(acc.traces.size(), 4u);
    const int expected[] = {500, 600, 300, 400};
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(acc.traces[k], std::vector<uint32_t>(16, expected[k])) << k;
    // The next slot to be overwritten: 6 adds modulo depth 4.
    EXPECT_EQ(acc.ringIndex, 2u);
    for (int v : {100, 200})
        EXPECT_EQ(acc.histogram[v], 0u);
    for (int v : expected)
        EXPECT_EQ(acc.histogram[v], 16u);
    EXPECT_DOUBLE_EQ(acc.MeanSd().first, 450.0);
}

TEST_F(TraceAccumulatorTest, SamplesAboveTheRangeStayOutOfTheHistogram)
{
    acc.SetDepth(1);
    // 4096 and -1 lie outside the bins, which leaves 14 counted samples: twelve 5s, one 0 and one
    // 4095.
    std::vector<int32_t> x = {4096, -1, 5, 5, 0, 4095, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    acc.Add(x.data(), x.size(), fft);
    // The stored trace keeps the value that the histogram leaves out.
    EXPECT_EQ(acc.traces[0][0], 4096u);
    EXPECT_EQ(acc.histogram[5], 12u);
    EXPECT_EQ(acc.histogram[0], 1u);
    EXPECT_EQ(acc.histogram[4095], 1u);
    // The replacement takes out exactly what went in.
    AddConstant(7);
    // Removing the old trace must take out 14 counts, not 16. Only then do the sixteen 7s make the
    // total exactly 16.
    uint64_t total = 0;
    for (uint32_t b : acc.histogram)
        total += b;
    EXPECT_EQ(total, 16u);
    EXPECT_EQ(acc.histogram[7], 16u);
}

TEST_F(TraceAccumulatorTest, MeanSdDividesInFloatingPoint)
{
    acc.SetDepth(2);
    std::vector<int32_t> x(16);
    for (size_t i = 0; i < 16; ++i)
        x[i] = i % 2 ? 2 : 1; // mean 1.5, spread 0.5
    acc.Add(x.data(), x.size(), fft);
    // The sum is 24 over 16 samples; an integer division would give 1 instead of 1.5.
    const auto [mean, sd] = acc.MeanSd();
    EXPECT_DOUBLE_EQ(mean, 1.5);
    EXPECT_DOUBLE_EQ(sd, 0.5);
}

TEST_F(TraceAccumulatorTest, EmptyHistogramGivesQuietNaN)
{
    // A plain 0.0 / 0.0 on x86 gives a NaN with the sign bit set, so the sign is checked as well
    // as the NaN itself.
    const auto [mean, sd] = acc.MeanSd();
    EXPECT_TRUE(std::isnan(mean));
    EXPECT_TRUE(std::isnan(sd));
    EXPECT_FALSE(std::signbit(mean));
    EXPECT_FALSE(std::signbit(sd));
}

TEST_F(TraceAccumulatorTest, AverageBeforeFullLeavesTheMaxHold)
{
    acc.SetDepth(3);
    AddConstant(100);
    AddConstant(300);
    // The average runs over the traces held, (100 + 300) / 2, not over the depth of 3.
    const std::vector<float> avg = acc.GetSpectrum();
    ASSERT_EQ(avg.size(), 9u);
    EXPECT_FLOAT_EQ(avg[0], 200.0f);
    EXPECT_TRUE(acc.CopyMaxHold().empty());
    AddConstant(500);
    EXPECT_FLOAT_EQ(acc.GetSpectrum()[0], 300.0f);
    ASSERT_EQ(acc.CopyMaxHold().size(), 9u);
    EXPECT_FLOAT_EQ(acc.CopyMaxHold()[0], 300.0f);
    // A lower average leaves the max-hold where it was.
    AddConstant(0);
    // The 0 replaced the 100, so the average is (0 + 300 + 500) / 3, below the held 300.
    EXPECT_FLOAT_EQ(acc.GetSpectrum()[0], 800.0f / 3.0f);
    EXPECT_FLOAT_EQ(acc.CopyMaxHold()[0], 300.0f);
}

TEST_F(TraceAccumulatorTest, DepthOneMaxHoldRisesWithEveryRead)
{
    acc.SetDepth(1);
    // At depth 1 the ring is full after each Add, so each read feeds the max-hold; the 50 in the
    // middle must not lower it.
    for (int v : {100, 50, 400}) {
        AddConstant(v);
        EXPECT_EQ(acc.traces.size(), 1u);
        EXPECT_FLOAT_EQ(acc.GetSpectrum()[0], static_cast<float>(v));
    }
    EXPECT_FLOAT_EQ(acc.CopyMaxHold()[0], 400.0f);
}

TEST_F(TraceAccumulatorTest, TraceOfAnotherLengthGetsAnEmptySpectrum)
{
    acc.SetDepth(3);
    AddConstant(30, 8); // first: refused by the engine
    AddConstant(600);
    AddConstant(300);
    // A refused trace still takes a slot in spectra, which keeps the indices of traces and spectra
    // matched.
    ASSERT_EQ(acc.spectra.size(), 3u);
    EXPECT_TRUE(acc.spectra[0].empty());
    EXPECT_EQ(acc.histogram[30], 8u);
    // The first spectrum held is empty: so is the average.
    EXPECT_TRUE(acc.GetSpectrum().empty());

    acc.Clear();
    AddConstant(600);
    AddConstant(30, 8);
    AddConstant(300);
    const std::vector<float> avg = acc.GetSpectrum();
    ASSERT_EQ(avg.size(), 9u);
    EXPECT_FLOAT_EQ(avg[0], 300.0f); // the empty one counts as zeros
}

TEST_F(TraceAccumulatorTest, SetDepthClearsEverything)
{
    acc.SetDepth(4);
    for (int t = 0; t < 4; ++t)
        AddConstant(10);
    // Read once with the ring full so that there is a max-hold for SetDepth to clear.
    acc.GetSpectrum();
    acc.SetDepth(2);
    EXPECT_EQ(acc.depth, 2u);
    EXPECT_EQ(acc.ringIndex, 0u);
    EXPECT_TRUE(acc.traces.empty());
    EXPECT_TRUE(acc.spectra.empty());
    EXPECT_TRUE(acc.CopyMaxHold().empty());
    EXPECT_EQ(acc.CopyHistogram()[10], 0u);
    EXPECT_TRUE(acc.GetSpectrum().empty());
}

} // namespace

// MeanSd is kept between calls: each change of the histogram must show in
// the next one.
TEST_F(TraceAccumulatorTest, MeanSdFollowsEveryChangeOfTheHistogram)
{
    acc.SetDepth(2);
    AddConstant(100);
    EXPECT_DOUBLE_EQ(acc.MeanSd().first, 100.0);
    EXPECT_DOUBLE_EQ(acc.MeanSd().second, 0.0);
    AddConstant(200);
    EXPECT_DOUBLE_EQ(acc.MeanSd().first, 150.0);
    EXPECT_DOUBLE_EQ(acc.MeanSd().second, 50.0);
    AddConstant(400); // takes the place of the 100s
    EXPECT_DOUBLE_EQ(acc.MeanSd().first, 300.0);
    acc.Clear();
    EXPECT_TRUE(std::isnan(acc.MeanSd().first));
    AddConstant(7);
    EXPECT_DOUBLE_EQ(acc.MeanSd().first, 7.0);
    acc.SetDepth(3);
    EXPECT_TRUE(std::isnan(acc.MeanSd().second));
}

// The mean and spread kept as traces come and go are those of the
// histogram the ring holds, counted over again.
TEST_F(TraceAccumulatorTest, MeanSdIsThatOfTheHistogramItHolds)
{
    std::mt19937 random(7);
    // 100 traces wrap even the ring of 32, so each depth also covers removal.
    for (uint64_t depth : {1u, 3u, 32u}) {
        SCOPED_TRACE(depth);
        acc.SetDepth(depth);
        for (int t = 0; t < 100; ++t) {
            // Some samples fall outside the histogram, some traces are short.
            std::vector<int32_t> x(t % 7 == 0 ? 3 : 16);
            const int32_t centre = int32_t(random() % 4096);
            // One sample in ten is drawn from -2048 to 6143, on both sides of the histogram's 0 to
            // 4095; the rest stay within 30 of the centre.
            for (int32_t& v : x)
                v = random() % 10 == 0 ? int32_t(random() % 8192) - 2048 : centre + int32_t(random() % 61) - 30;
            acc.Add(x.data(), x.size(), fft);
            const auto histogram = acc.CopyHistogram();
            double count = 0, sum = 0;
            for (size_t v = 0; v < histogram.size(); ++v) {
                count += histogram[v];
                sum += double(v) * histogram[v];
            }
            const double mean = sum / count;
            double var = 0;
            for (size_t v = 0; v < histogram.size(); ++v)
                var += (double(v) - mean) * (double(v) - mean) * histogram[v];
            const auto [m, sd] = acc.MeanSd();
            // Both sums are whole numbers small enough for a double to hold exactly, so the mean
            // allows no more than rounding of the division. The spread gets a tolerance because
            // another order of operations rounds differently.
            ASSERT_DOUBLE_EQ(m, mean) << t;
            ASSERT_NEAR(sd, std::sqrt(var / count), 1e-9 * (1 + sd)) << t;
        }
    }
}

// MeanSd reads under the accumulator's lock: a trace being added is
// either all in or not at all.
TEST_F(TraceAccumulatorTest, MeanSdTakesTheLock)
{
    acc.SetDepth(2);
    AddConstant(100);
    std::atomic<uint32_t> readerId{0};
    std::atomic<bool> read{false};
    // Taken before the reader starts, so its MeanSd call cannot get in first.
    std::unique_lock hold(acc.lock);
    std::thread reader([&] {
        readerId = GetCurrentThreadId();
        EXPECT_DOUBLE_EQ(acc.MeanSd().first, 200.0);
        read = true;
    });
    // Waiting for the futex shows that the reader is really blocked; checking read alone could
    // pass just because the thread had not run yet.
    ASSERT_TRUE(WaitUntil([&] { return readerId != 0 && BlockedInFutex(readerId); }));
    EXPECT_FALSE(read.load());
    AddConstant(300); // the lock is recursive
    hold.unlock();
    reader.join();
    EXPECT_TRUE(read.load());
}
