/*
 * Tests the tick count, sleeping, local and system time, and thread ids against the real clock and
 * real threads.
 */
#include "platform/clock.h"
#include "platform/thread_id.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Clock, SleepAdvancesTickCount)
{
    uint32_t t0 = GetTickCount();
    Sleep(20);
    // Unsigned subtraction stays right even if the counter wraps between the two readings.
    uint32_t elapsed = GetTickCount() - t0;
    EXPECT_GE(elapsed, 20u);
}

TEST(Clock, LocalTimeFormat)
{
    std::string s = FormatLocalTime(0, "%Y");
    ASSERT_EQ(s.size(), 4u);
    // Second zero is still 31 December 1969 in zones west of Greenwich.
    EXPECT_TRUE(s == "1970" || s == "1969");
    EXPECT_GT(SystemTime100ns(), uint64_t(1600000000) * 10000000u);
}

TEST(ThreadId, DiffersBetweenThreads)
{
    uint32_t mine = GetCurrentThreadId();
    uint32_t other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(mine, other);
    EXPECT_EQ(mine, GetCurrentThreadId());
}
