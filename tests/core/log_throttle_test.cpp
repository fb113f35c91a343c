/*
 * Drives LogThrottle with made-up clock values in nanoseconds, so no test sleeps. Pass says
 * whether a message may be logged now and, if so, how many were held back since the last logged
 * one.
 */
#include "core/log_throttle.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMs = 1000000;

TEST(LogThrottle, TheFirstAtOnceThenOneASecondWithTheCountHeldBack)
{
    // The interval runs from the last logged message: 1000 reports the calls at 0, 500 and 999,
    // and 7500 reports none.
    LogThrottle t;
    const struct {
        uint64_t ms;
        bool logged;
        uint64_t leftOut;
    } steps[] = {
        {0, true, 0}, // a clock that starts at 0 is no special case
        {0, false, 0},
        {500, false, 0},
        {999, false, 0},
        {1000, true, 3},
        {1001, false, 0},
        {5000, true, 1},
        {5000, false, 0},
        {6200, true, 1},
        {7500, true, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.ms);
        uint64_t leftOut = 99;
        ASSERT_EQ(t.Pass(s.ms * kMs, leftOut), s.logged);
        if (s.logged) {
            EXPECT_EQ(leftOut, s.leftOut);
        }
    }
}

TEST(LogThrottle, AfterAResetTheNextIsLoggedAndCountsAfresh)
{
    LogThrottle t(100 * kMs);
    uint64_t leftOut = 0;
    ASSERT_TRUE(t.Pass(10 * kMs, leftOut));
    ASSERT_FALSE(t.Pass(20 * kMs, leftOut));
    ASSERT_FALSE(t.Pass(30 * kMs, leftOut));
    t.Reset();
    ASSERT_TRUE(t.Pass(40 * kMs, leftOut));
    EXPECT_EQ(leftOut, 0u);
    // 99 ms after the message logged at 40 is too early; exactly 100 ms is enough.
    ASSERT_FALSE(t.Pass(139 * kMs, leftOut));
    ASSERT_TRUE(t.Pass(140 * kMs, leftOut));
    EXPECT_EQ(leftOut, 1u);
}

} // namespace
