#include "acquisition/trigger_emulator.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A trace of n samples at base that steps by step at sample at and stays.
std::vector<int32_t> Step(size_t n, int32_t base, int32_t step, size_t at)
{
    std::vector<int32_t> x(n, base);
    for (size_t i = at; i < n; ++i)
        x[i] += step;
    return x;
}

size_t Count(const std::vector<bool>& bits)
{
    size_t c = 0;
    for (bool b : bits)
        c += b;
    return c;
}

TEST(TriggerEmulator, StartsWithItsDefaultsAndFiveSeries)
{
    CTriggerEmulator t;
    EXPECT_EQ(t.delaytrg, 1);
    EXPECT_EQ(t.leveltrg, 10);
    EXPECT_EQ(t.seltrgch[1], 1u);
    EXPECT_FALSE(t.found);
    ASSERT_TRUE(t.trace[0] && t.trace[1] && t.slope && t.armedplot && t.inhibitplot);
    // One lock for the whole view, its own.
    ASSERT_TRUE(t.viewlock);
    for (const auto& s : {t.trace[0], t.trace[1], t.slope, t.armedplot, t.inhibitplot})
        EXPECT_EQ(s->lock, t.viewlock);
    EXPECT_NE(CTriggerEmulator().viewlock, t.viewlock);
}

TEST(TriggerEmulator, FlatTraceSetsNothing)
{
    CTriggerEmulator t;
    std::vector<int32_t> x(4096, 1800);
    EXPECT_EQ(t.Process(x.data(), x.size()), -1);
    EXPECT_EQ(t.armed.size(), 4096u);
    EXPECT_EQ(Count(t.armed) + Count(t.inhibit), 0u);
    EXPECT_FALSE(t.found);
}

struct EdgeCase {
    const char* name;
    bool falling;
    int32_t step;
    size_t at;
    int32_t delay;
    int expected;
    // Shown by its name.
    friend void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }
};

class TriggerEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(TriggerEdges, FiresWhereTheSlopeTurns)
{
    const EdgeCase& c = GetParam();
    CTriggerEmulator t;
    t.falledge = c.falling;
    t.delaytrg = c.delay;
    const std::vector<int32_t> x = Step(4096, 1000, c.step, c.at);
    EXPECT_EQ(t.Process(x.data(), x.size()), c.expected);
    EXPECT_EQ(t.found, c.expected >= 0);
    if (c.expected >= 0) {
        // Armed from the step to the firing sample; nothing after it.
        const size_t fired = static_cast<size_t>(c.expected + c.delay / 2 + 1);
        EXPECT_FALSE(t.armed[c.at - 1]);
        EXPECT_TRUE(t.armed[c.at]);
        EXPECT_TRUE(t.armed[fired]);
        EXPECT_EQ(Count(t.armed), fired - c.at + 1);
        EXPECT_EQ(Count(t.inhibit), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, TriggerEdges,
    ::testing::Values(EdgeCase{"Rising", false, 50, 200, 1, 200},
        EdgeCase{"Falling", true, -50, 200, 1, 200},
        // Delay 4: the slope stays high for four samples and turns at 204.
        EdgeCase{"RisingDelay4", false, 50, 200, 4, 204 - 2 - 1},
        EdgeCase{"FallingDelay5", true, -50, 300, 5, 305 - 2 - 1},
        // Before sample 31 and in the last 60 samples the model does not arm.
        EdgeCase{"TooEarly", false, 50, 20, 1, -1},
        EdgeCase{"TooLate", false, 50, 4096 - 60, 1, -1},
        EdgeCase{"LastInside", false, 50, 4096 - 61, 1, 4096 - 61}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TriggerEmulator, WrongEdgeInhibitsUntilTheSlopeTurns)
{
    CTriggerEmulator t;
    std::vector<int32_t> x = Step(4096, 1000, -50, 200);
    EXPECT_EQ(t.Process(x.data(), x.size()), -1);
    EXPECT_FALSE(t.inhibit[199]);
    EXPECT_TRUE(t.inhibit[200]);
    EXPECT_TRUE(t.inhibit[4095]);
    EXPECT_EQ(Count(t.armed), 0u);

    // A later rise ends the inhibit at the sample after it, without arming.
    for (size_t i = 300; i < x.size(); ++i)
        x[i] += 50;
    EXPECT_EQ(t.Process(x.data(), x.size()), -1);
    EXPECT_TRUE(t.inhibit[301]);
    EXPECT_FALSE(t.inhibit[302]);
    EXPECT_EQ(Count(t.armed), 0u);
    EXPECT_FALSE(t.found);
}

TEST(TriggerEmulator, SingleShotFoundStaysUntilCleared)
{
    CTriggerEmulator t;
    const std::vector<int32_t> x = Step(4096, 1000, 50, 200);
    ASSERT_EQ(t.Process(x.data(), x.size()), 200);
    const std::vector<int32_t> flat(4096, 1000);
    EXPECT_EQ(t.Process(flat.data(), flat.size()), -1);
    EXPECT_TRUE(t.found);
}

TEST(TriggerEmulator, DelayNotBelowTheLengthGivesClearMasks)
{
    CTriggerEmulator t;
    std::vector<int32_t> x = {0, 100, 0, 100};
    t.delaytrg = 4;
    EXPECT_EQ(t.Process(x.data(), x.size()), -1);
    EXPECT_EQ(t.armed, std::vector<bool>(4, false));
    EXPECT_EQ(t.inhibit, std::vector<bool>(4, false));
    t.delaytrg = -1;
    EXPECT_EQ(t.Process(x.data(), x.size()), -1);
}

TEST(TriggerEmulator, ShortTraceHasNoInsideSample)
{
    // 64 samples: the window 31 <= i < 4 is empty, so nothing arms.
    CTriggerEmulator t;
    const std::vector<int32_t> x = Step(64, 1000, 50, 40);
    EXPECT_EQ(t.Process(x.data(), x.size()), -1);
    EXPECT_EQ(Count(t.armed), 0u);
    // 16 samples (shorter than the window margins together).
    const std::vector<int32_t> y = Step(16, 1000, 50, 8);
    EXPECT_EQ(t.Process(y.data(), y.size()), -1);
    EXPECT_EQ(Count(t.armed), 0u);
}

} // namespace
