/*
 * Starts small routines on Thread and checks the exit code, id and ended event, and that a handle
 * can be dropped without a join.
 */
#include "platform/thread.h"

#include "platform/thread_id.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

uint32_t ReturnsArg(void* arg)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
}

// Lives on the test's stack, so the routine has to be finished with it before the test returns.
struct Gate
{
    Event go;
    std::atomic<uint32_t> seenId{0};
};

uint32_t WaitsForGate(void* arg)
{
    auto* g = static_cast<Gate*>(arg);
    g->seenId = GetCurrentThreadId();
    WaitForEvent(g->go, INFINITE);
    return 7;
}

} // namespace

TEST(Thread, JoinGivesExitCode)
{
    auto t = Thread::Start(ReturnsArg, reinterpret_cast<void*>(uintptr_t(1234)));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Join(), 1234u);
    EXPECT_TRUE(t->HasEnded());
}

TEST(Thread, IdIsTheThreadsOwnAndEndedFollowsTheRoutine)
{
    Gate g;
    auto t = Thread::Start(WaitsForGate, &g);
    ASSERT_TRUE(t);
    EXPECT_NE(t->Id(), GetCurrentThreadId());
    // The routine is still blocked on the gate, so this short wait has to time out.
    EXPECT_EQ(WaitForEvent(t->Ended(), 30), WAIT_TIMEOUT);
    g.go.Set();
    EXPECT_EQ(WaitForEvent(t->Ended(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(t->ExitCode(), 7u);
    EXPECT_EQ(g.seenId.load(), t->Id());
    EXPECT_EQ(t->Join(), 7u);
}

TEST(Thread, HandleDroppedWithoutJoinLetsThreadGo)
{
    Gate g;
    // Opened beforehand so the routine ends by itself.
    g.go.Set();
    {
        auto t = Thread::Start(WaitsForGate, &g);
        ASSERT_TRUE(t);
        WaitForEvent(t->Ended(), 5000);
    } // detached: must neither block nor abort
    SUCCEED();
}
