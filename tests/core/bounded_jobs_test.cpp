#include "core/bounded_jobs.h"

#include "tests/support/hold_gate.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(BoundedJobs, WorkRunsOnAThreadOfItsOwnInTheOrderGiven)
{
    BoundedJobs jobs;
    std::vector<int> order;
    std::thread::id worker;
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(jobs.Run([&, i](const BoundedJobs::Commit& commit) {
            EXPECT_TRUE(commit());
            order.push_back(i);
            worker = std::this_thread::get_id();
        }));
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_NE(worker, std::this_thread::get_id());

    EXPECT_EQ(jobs.Result([](const BoundedJobs::Commit&) { return std::string("made"); }), "made");
    EXPECT_THROW(jobs.Run([](const BoundedJobs::Commit&) { throw std::runtime_error("failed"); }),
                 std::runtime_error);
    EXPECT_TRUE(jobs.Run([](const BoundedJobs::Commit&) {}));
}

// Work that does not return: its caller is answered at the bound, and from
// then on its commit refuses; work queued behind it is given up on at its
// own caller's bound and never runs, even once the first returns.
TEST(BoundedJobs, ACallerWaitsNoLongerThanTheBound)
{
    BoundedJobs jobs;
    jobs.SetBound(100ms);
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    const GateOpener opener(gate);
    jobs.SetGate(gate->Pass());
    gate->Close();
    std::atomic<int> commits{0};
    std::atomic<int> refused{0};
    std::atomic<int> ran{0};
    const auto start = BoundedJobs::Clock::now();
    EXPECT_FALSE(jobs.Run([&](const BoundedJobs::Commit& commit) {
        ++ran;
        ++(commit() ? commits : refused);
    }));
    EXPECT_GE(BoundedJobs::Clock::now() - start, 100ms);
    ASSERT_TRUE(gate->WaitHeld());
    EXPECT_FALSE(jobs.Result([&](const BoundedJobs::Commit&) { return ++ran; }));

    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return refused == 1; }));
    EXPECT_EQ(commits, 0);
    EXPECT_TRUE(jobs.Run([&](const BoundedJobs::Commit& commit) {
        ++ran;
        ++(commit() ? commits : refused);
    }));
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(commits, 1);
}

// With two threads, a piece that does not return holds only its own.
TEST(BoundedJobs, PiecesRunBesideOneThatDoesNotReturn)
{
    BoundedJobs jobs(2);
    jobs.SetBound(30s);
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    const GateOpener opener(gate);
    std::atomic<bool> first{true};
    jobs.SetGate([&, gate] {
        if (first.exchange(false))
            gate->Through("stuck");
    });
    gate->Close();
    const BoundedJobs::Ticket stuck = jobs.Give([](const BoundedJobs::Commit&) {});
    ASSERT_TRUE(gate->WaitHeld());
    const auto start = BoundedJobs::Clock::now();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(jobs.Result([i](const BoundedJobs::Commit&) { return i; }), i);
    EXPECT_LT(BoundedJobs::Clock::now() - start, 20s);
    EXPECT_FALSE(jobs.Wait(stuck, BoundedJobs::Clock::now()));
}

// Destroyed while a piece does not return: the destruction does not wait for
// it, what was queued never runs, and the piece, when it returns at last,
// may not commit.
TEST(BoundedJobs, ARunnerDestroyedDuringAPieceThatDoesNotReturnLeavesItBehind)
{
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    auto committed = std::make_shared<std::atomic<int>>(-1);
    auto queued = std::make_shared<std::atomic<bool>>(false);
    {
        BoundedJobs jobs;
        jobs.SetGate(gate->Pass());
        gate->Close();
        jobs.Give([committed](const BoundedJobs::Commit& commit) { *committed = commit() ? 1 : 0; });
        ASSERT_TRUE(gate->WaitHeld());
        jobs.Give([queued](const BoundedJobs::Commit&) { *queued = true; });
        // Its end comes with the gate still closed.
    }
    gate->Open();
    ASSERT_TRUE(gate->WaitNoneHeld());
    ASSERT_TRUE(WaitUntil([&] { return committed.use_count() == 1; }));
    EXPECT_EQ(*committed, 0);
    EXPECT_FALSE(*queued);
    EXPECT_EQ(gate->Labels().size(), 1u);
}

} // namespace
