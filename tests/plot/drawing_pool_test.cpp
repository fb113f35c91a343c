#include "plot/drawing_pool.h"
#include "plot/series_tasks.h"

#include "platform/scheduling.h"
#include "platform/thread_id.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(DrawingPool, RedrawAfterRedrawTheSeriesRunOnTheSameThreads)
{
    std::mutex m;
    std::set<uint32_t> threads;
    for (int redraw = 0; redraw < 50; ++redraw)
        libimg::runtasks(8, [&](size_t) {
            std::lock_guard hold(m);
            threads.insert(GetCurrentThreadId());
        });
    // The drawing threads and the caller, however many redraws.
    EXPECT_LE(threads.size(), libimg::drawingthreads() + 1);
}

TEST(DrawingPool, JobsDrawAtALowerPriorityAndTheCallerKeepsItsOwn)
{
    const int before = ThisThreadNice();
    int nice = before;
    bool drawing = false;
    uint32_t thread = 0;
    libimg::rundrawing([&] {
        nice = ThisThreadNice();
        drawing = libimg::ondrawingthread();
        thread = GetCurrentThreadId();
    });
    EXPECT_TRUE(drawing);
    EXPECT_NE(thread, GetCurrentThreadId());
    EXPECT_GE(nice, libimg::kDrawingNice);
    EXPECT_EQ(ThisThreadNice(), before);
    EXPECT_FALSE(libimg::ondrawingthread());
}

TEST(DrawingPool, AJobsExceptionReachesTheCaller)
{
    try {
        libimg::rundrawing([] { throw std::runtime_error("no room"); });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no room");
    }
    // The thread that threw draws the next job.
    bool ran = false;
    libimg::rundrawing([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(DrawingPool, AJobAskedForOnADrawingThreadRunsInPlace)
{
    uint32_t outer = 0, inner = 0;
    libimg::rundrawing([&] {
        outer = GetCurrentThreadId();
        libimg::rundrawing([&] { inner = GetCurrentThreadId(); });
    });
    EXPECT_NE(outer, 0u);
    EXPECT_EQ(inner, outer);
}

// Every drawing thread busy with a redraw of its own: no thread is free for
// their series, so each redraw runs its own.
TEST(DrawingPool, RedrawsOnEveryDrawingThreadEndWithoutAFreeThread)
{
    const size_t n = libimg::drawingthreads();
    std::latch allbusy{std::ptrdiff_t(n)};
    std::atomic<size_t> series{0};
    std::vector<std::thread> clients;
    for (size_t k = 0; k < n; ++k)
        clients.emplace_back([&] {
            libimg::rundrawing([&] {
                allbusy.arrive_and_wait();
                libimg::runtasks(16, [&](size_t) { ++series; });
            });
        });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(series.load(), 16 * n);
}

// Six tasks of which tasks first and second fail: what reached the caller,
// and how many tasks ran before it did.
std::pair<std::string, int> FirstFailureOfSix(size_t first, size_t second)
{
    std::atomic<int> ran{0};
    try {
        libimg::runtasks(6, [&](size_t i) {
            ++ran;
            if (i == first || i == second)
                throw std::runtime_error(std::to_string(i));
        });
    } catch (const std::runtime_error& e) {
        return {e.what(), ran.load()};
    }
    return {"no exception", ran.load()};
}

TEST(SeriesTasks, EveryTaskRunsAndTheFirstFailureWins)
{
    // Every task ends before the exception leaves.
    EXPECT_EQ(FirstFailureOfSix(2, 4), std::make_pair(std::string("2"), 6));
    EXPECT_EQ(FirstFailureOfSix(5, 0), std::make_pair(std::string("0"), 6));
}

TEST(SeriesTasks, RunInParallel)
{
    // Each task waits until all have started: only parallel tasks finish
    // (else the test's timeout ends it).
    std::latch started(4);
    libimg::runtasks(4, [&](size_t) { started.arrive_and_wait(); });
}

TEST(DrawingPool, ASeriesTaskOfARedrawOnADrawingThreadFailsToItsRedraw)
{
    std::pair<std::string, int> result;
    libimg::rundrawing([&] { result = FirstFailureOfSix(3, 5); });
    EXPECT_EQ(result, std::make_pair(std::string("3"), 6));
}

TEST(DrawingPool, AtLeastFourThreadsAndNoneFewerThanTheProcessors)
{
    EXPECT_GE(libimg::drawingthreads(), 4u);
    EXPECT_GE(libimg::drawingthreads(), UsableProcessors());
}

} // namespace
