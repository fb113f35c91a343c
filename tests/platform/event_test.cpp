/*
 * Tests manual-reset and auto-reset events through single and multiple waits. A timeout of 0 polls
 * the state without blocking; another thread sets an event for the wake-up test.
 */
#include "platform/event.h"

#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/thread_id.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Event, ManualResetStaysSetUntilReset)
{
    Event e(true, false);
    EXPECT_EQ(WaitForEvent(e, 0), WAIT_TIMEOUT);
    e.Set();
    EXPECT_EQ(WaitForEvent(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForEvent(e, 0), WAIT_OBJECT_0);
    e.Reset();
    EXPECT_FALSE(e.IsSet());
}

TEST(Event, AutoResetIsTakenByOneWait)
{
    Event e(false, true);
    EXPECT_EQ(WaitForEvent(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForEvent(e, 0), WAIT_TIMEOUT);
}

TEST(Event, WaitForAnyReportsFirstSetInListOrder)
{
    Event a, b, c;
    b.Set();
    c.Set();
    // b and c are both set; b comes first in the list at index 1, so the result is WAIT_OBJECT_0 +
    // 1.
    EXPECT_EQ(WaitForEvents({&a, &b, &c}, 0), WAIT_OBJECT_0 + 1);
}

TEST(Event, WaitWakesWhenAnotherThreadSets)
{
    Event a, b;
    const uint32_t waiter = GetCurrentThreadId();
    std::thread t([&] {
        // Setting b only after the main thread sleeps in the futex makes this a real wake-up, not
        // a wait that finds b already set.
        WaitUntil([&] { return BlockedInFutex(waiter); });
        b.Set();
    });
    EXPECT_EQ(WaitForEvents({&a, &b}, INFINITE), WAIT_OBJECT_0 + 1);
    t.join();
}

TEST(Event, TimeoutIsHonoured)
{
    Event a;
    uint32_t start = GetTickCount();
    EXPECT_EQ(WaitForEvent(a, 50), WAIT_TIMEOUT);
    // 5 ms of slack for coarse ticks.
    EXPECT_GE(GetTickCount() - start, 45u);
}

TEST(Event, NullEventFails)
{
    Event a;
    SetLastError(0);
    EXPECT_EQ(WaitForEvents({&a, nullptr}, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
