#include "platform/scheduling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

// From a thread at the test's own nice value (0 unless the test runs niced).
TEST(Scheduling, ALoweredPriorityIsTheCallingThreadsAlone)
{
    const int before = ThisThreadNice();
    const struct {
        int asked;
        int expected;
    } cases[] = {
        {before + 5, std::min(before + 5, 19)},
        {40, 19},          // past the lowest priority
        {before, before},  // no change
        {before - 5, before}, // a higher priority is never taken
    };
    for (const auto& c : cases) {
        bool lowered = false;
        int after = 0;
        std::thread([&] {
            lowered = LowerThisThreadPriority(c.asked);
            after = ThisThreadNice();
        }).join();
        EXPECT_TRUE(lowered) << c.asked;
        EXPECT_EQ(after, c.expected) << c.asked;
        EXPECT_EQ(ThisThreadNice(), before) << c.asked;
    }
}

TEST(Scheduling, AThreadLoweredTwiceKeepsTheLowerPriority)
{
    const int before = ThisThreadNice();
    int after = 0;
    std::thread([&] {
        EXPECT_TRUE(LowerThisThreadPriority(12));
        EXPECT_TRUE(LowerThisThreadPriority(6));
        after = ThisThreadNice();
    }).join();
    EXPECT_EQ(after, std::max(12, before));
}

TEST(Scheduling, UsableProcessorsAtLeastOne)
{
    EXPECT_GE(UsableProcessors(), 1u);
}

} // namespace
