#include "core/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Every job of one worker runs on the same thread, in the order given,
// whether the thread spins for the next job or sleeps.
TEST(WorkerThread, JobsRunInOrderOnOneThreadThatLivesOn)
{
    for (const auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(50)}) {
        SCOPED_TRACE(spin.count());
        WorkerThread worker(spin);
        std::vector<int> order;
        std::vector<std::thread::id> ids;
        std::vector<std::future<bool>> results;
        for (int i = 0; i < 200; ++i)
            results.push_back(worker.Run(WorkerThread::Job([&, i] {
                order.push_back(i);
                ids.push_back(std::this_thread::get_id());
                return i % 2 == 0;
            })));
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(results[i].get(), i % 2 == 0);
        ASSERT_EQ(order.size(), 200u);
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(order[i], i);
            EXPECT_EQ(ids[i], ids[0]);
        }
        EXPECT_NE(ids[0], std::this_thread::get_id());
    }
}

TEST(WorkerThread, AJobsExceptionReachesItsFutureAndTheWorkerGoesOn)
{
    WorkerThread worker;
    auto failed = worker.Run(WorkerThread::Job([]() -> bool { throw std::runtime_error("board gone"); }));
    auto next = worker.Run(WorkerThread::Job([] { return true; }));
    try {
        failed.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "board gone");
    }
    EXPECT_TRUE(next.get());
}

// The destructor runs every job given before it ends the thread.
TEST(WorkerThread, EndingRunsTheJobsStillGiven)
{
    std::atomic<int> ran{0};
    std::vector<std::future<bool>> results;
    {
        WorkerThread worker(std::chrono::microseconds(20));
        for (int i = 0; i < 50; ++i)
            results.push_back(worker.Run(WorkerThread::Job([&] {
                ++ran;
                return true;
            })));
    }
    EXPECT_EQ(ran, 50);
    for (auto& r : results)
        EXPECT_TRUE(r.get());
    // A worker never given a job starts no thread and ends at once.
    WorkerThread idle;
}

} // namespace
