#include "platform/scheduling.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// From a thread of its own; the calling thread keeps its class, and a
// thread the lowered one starts is in the idle class too.
TEST(Scheduling, AThreadMovesItselfAloneIntoTheIdleClass)
{
    const ThreadScheduling before = ThisThreadScheduling();
    ASSERT_FALSE(before.idle);
    ThreadScheduling lowered, inherited, again;
    std::thread([&] {
        EXPECT_TRUE(LowerThisThreadToIdle());
        lowered = ThisThreadScheduling();
        std::thread([&] { inherited = ThisThreadScheduling(); }).join();
        EXPECT_TRUE(LowerThisThreadToIdle());
        again = ThisThreadScheduling();
    }).join();
    EXPECT_TRUE(lowered.idle);
    EXPECT_TRUE(inherited.idle);
    EXPECT_TRUE(again.idle);
    EXPECT_FALSE(ThisThreadScheduling().idle);
    EXPECT_EQ(ThisThreadScheduling().nice, before.nice);
}

TEST(Scheduling, UsableProcessorsAtLeastOne)
{
    EXPECT_GE(UsableProcessors(), 1u);
}

} // namespace
