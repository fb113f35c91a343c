#include "platform/scheduling.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace {

TEST(Scheduling, UsableProcessorsAtLeastOne)
{
    EXPECT_GE(UsableProcessors(), 1u);
}

// What taskset leaves, counted on the thread that asks.
TEST(Scheduling, UsableProcessorsFollowTheAffinityMask)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    size_t one = 0;
    std::thread([&] {
        cpu_set_t single;
        CPU_ZERO(&single);
        CPU_SET(first, &single);
        ASSERT_EQ(sched_setaffinity(0, sizeof single, &single), 0);
        one = UsableProcessors();
    }).join();
    EXPECT_EQ(one, 1u);
    EXPECT_EQ(UsableProcessors(), size_t(CPU_COUNT(&all)));
}

// Only the calling thread moves, and it keeps its nice value: its share of
// the processors is that of every other thread of the process.
TEST(Scheduling, AThreadMovesItselfAloneIntoTheBatchPolicy)
{
    const int niceBefore = getpriority(PRIO_PROCESS, id_t(gettid()));
    int policy = -1;
    int nice = 0;
    std::thread([&] {
        ASSERT_TRUE(WakeThisThreadWithoutPreempting());
        policy = sched_getscheduler(0);
        nice = getpriority(PRIO_PROCESS, id_t(gettid()));
    }).join();
    EXPECT_EQ(policy, SCHED_BATCH);
    EXPECT_EQ(nice, niceBefore);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

} // namespace
