#include "core/normal_priority.h"

#include "platform/scheduling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A thread in the background has its jobs run at the process's priority.
TEST(NormalPriority, AJobOfALoweredThreadRunsAtTheProcessPriority)
{
    normalpriority::Prepare();
    const ThreadScheduling process = ThisThreadScheduling();
    ThreadScheduling caller, job;
    std::thread([&] {
        ASSERT_TRUE(LowerThisThreadToIdle());
        normalpriority::Run([&] { job = ThisThreadScheduling(); });
        caller = ThisThreadScheduling();
    }).join();
    EXPECT_TRUE(caller.idle);
    EXPECT_FALSE(job.idle);
    EXPECT_EQ(job.nice, process.nice);
}

TEST(NormalPriority, WhatAJobThrowsReachesItsCaller)
{
    try {
        normalpriority::Run([] { throw std::runtime_error("refused"); });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refused");
    }
    bool ran = false;
    normalpriority::Run([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// A job that waits (a firmware update, a write on a slow disk) holds up no
// other caller's: each runs on a thread of its own.
TEST(NormalPriority, JobsOfSeveralCallersRunSideBySide)
{
    constexpr int kCallers = 6;
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&] {
            normalpriority::Run([&] {
                std::unique_lock hold(m);
                ++running;
                cv.notify_all();
                // Only when all run at once do they all end (else the
                // test's time-out ends it).
                cv.wait(hold, [&] { return running == kCallers; });
            });
        });
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(running, kCallers);
}

} // namespace
