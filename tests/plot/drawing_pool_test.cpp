#include "plot/drawing_pool.h"
#include "plot/series_tasks.h"

#include "core/page_turns.h"
#include "platform/scheduling.h"
#include "platform/thread_id.h"
#include "tests/support/cpu_work.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The drawing threads and the caller draw side by side; the caller is none
// of them.
TEST(DrawingPool, TheCallerAndEveryDrawingThreadRunTasksAtOnce)
{
    const size_t n = libimg::drawingthreads();
    std::mutex m;
    std::set<uint32_t> onpool;
    std::latch started{std::ptrdiff_t(n + 1)};
    libimg::runtasks(n + 1, [&](size_t) {
        started.arrive_and_wait(); // on n + 1 threads at once
        if (libimg::ondrawingthread()) {
            std::lock_guard hold(m);
            onpool.insert(GetCurrentThreadId());
        }
    });
    EXPECT_EQ(onpool.size(), n);
    EXPECT_FALSE(libimg::ondrawingthread());
}

// Every drawing thread busy with a task of a redraw that starts a batch of
// its own (as callers on every thread at once do): each batch still ends.
TEST(DrawingPool, BatchesOnEveryDrawingThreadEndWithoutAFreeThread)
{
    const size_t n = libimg::drawingthreads();
    std::latch allbusy{std::ptrdiff_t(n)};
    std::atomic<size_t> series{0};
    std::vector<std::thread> clients;
    for (size_t k = 0; k < n; ++k)
        clients.emplace_back([&] {
            libimg::runtasks(2, [&](size_t i) {
                if (i == 0)
                    allbusy.arrive_and_wait();
                libimg::runtasks(16, [&](size_t) { ++series; });
            });
        });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(series.load(), 32 * n);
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
    const size_t n = libimg::drawingthreads() + 1;
    std::latch started{std::ptrdiff_t(n)};
    libimg::runtasks(n, [&](size_t) { started.arrive_and_wait(); });
}

// What every thread of a draw worked for it is the turn's cost: the drawing
// threads' processor time too, not only the caller's.
TEST(DrawingPool, EveryThreadsWorkOnADrawIsChargedToTheCallersTurn)
{
    if (libimg::drawingthreads() == 0)
        GTEST_SKIP() << "no drawing thread on " << UsableProcessors() << " processors";
    const size_t n = libimg::drawingthreads() + 1;
    constexpr auto kWork = std::chrono::milliseconds(5);
    PageTurns gate(1, 1e-6);
    {
        const PageTurns::Turn turn(gate);
        std::latch started{std::ptrdiff_t(n)};
        libimg::runtasks(n, [&](size_t) {
            started.arrive_and_wait(); // each task on a thread of its own
            WorkFor(kWork);
        });
    }
    const double worked = double(n) * std::chrono::duration<double>(kWork).count();
    EXPECT_LE(gate.Credit().count(), 0.020 - worked) << n << " threads";
}

// One fewer than the turns pages are given: a quarter of the processors,
// at least one.
TEST(DrawingPool, OneThreadFewerThanPageTurns)
{
    EXPECT_EQ(libimg::drawingthreads(), PageShare() - 1);
    EXPECT_EQ(libimg::drawingthreads() + 1, std::max<size_t>(1, UsableProcessors() / 4));
}

} // namespace
