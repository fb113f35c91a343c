#include "platform/scheduling.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Each from a thread of its own, at the test's place (normal unless the test
// runs niced); the calling thread keeps its place.
TEST(Scheduling, AThreadLowersItselfAlone)
{
    const ThreadScheduling before = ThisThreadScheduling();
    ASSERT_FALSE(before.idle);
    ThreadScheduling background, idle, idleThenBackground, inherited;
    std::thread([&] {
        EXPECT_TRUE(LowerThisThreadToBackground());
        background = ThisThreadScheduling();
        std::thread([&] { inherited = ThisThreadScheduling(); }).join();
    }).join();
    std::thread([&] {
        EXPECT_FALSE(ThisThreadIsIdle());
        EXPECT_TRUE(LowerThisThreadToIdle());
        EXPECT_TRUE(ThisThreadIsIdle());
        idle = ThisThreadScheduling();
        EXPECT_TRUE(LowerThisThreadToBackground());
        idleThenBackground = ThisThreadScheduling();
    }).join();

    EXPECT_EQ(background.nice, 19);
    EXPECT_FALSE(background.idle);
    // A kernel that takes no time slice keeps its own.
    EXPECT_TRUE(background.sliceNs == kBackgroundSliceNs || background.sliceNs == 0) << background.sliceNs;
    EXPECT_EQ(inherited.nice, 19);
    EXPECT_EQ(inherited.sliceNs, background.sliceNs);
    EXPECT_TRUE(idle.idle);
    EXPECT_TRUE(idleThenBackground.idle); // never back up
    const ThreadScheduling after = ThisThreadScheduling();
    EXPECT_EQ(after.nice, before.nice);
    EXPECT_FALSE(after.idle);
}

TEST(Scheduling, UsableProcessorsAtLeastOne)
{
    EXPECT_GE(UsableProcessors(), 1u);
}

} // namespace
