#include "core/bounded_jobs.h"

#include "tests/support/hold_gate.h"
#include "tests/support/log_tail.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Work that does not return: its caller is answered at the bound (not far
// past it), and from then on its commit refuses; work queued behind it is
// given up on at its own caller's bound and never runs, even once the first
// returns.
TEST(BoundedJobs, ACallerWaitsNoLongerThanTheBound)
{
    // Long enough that a loaded machine's late wake-up is small beside it.
    constexpr auto kBound = 1000ms;
    BoundedJobs jobs;
    jobs.SetBound(kBound);
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    jobs.SetGate(gate->Pass());
    gate->Close();
    std::atomic<int> commits{0};
    std::atomic<int> refused{0};
    std::atomic<int> ran{0};
    const auto start = BoundedJobs::Clock::now();
    std::future<bool> run = std::async(std::launch::async, [&] {
        return jobs.Run([&](const BoundedJobs::Commit& commit) {
            ++ran;
            ++(commit() ? commits : refused);
        });
    });
    // Declared after the wait: a caller that waits on lets the test end.
    const GateOpener opener(gate);
    ASSERT_EQ(run.wait_for(3 * kBound), std::future_status::ready) << "the caller waits past three times the bound";
    EXPECT_FALSE(run.get());
    EXPECT_GE(BoundedJobs::Clock::now() - start, kBound);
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

// Work held after its commit said yes, before its result is visible (a
// rename the disk holds): its caller is answered at the bound all the same,
// and once the result lands the log says so, with its name; a result that
// lands while its caller waits, or work whose commit refused, is not
// logged.
TEST(BoundedJobs, AResultThatLandsAfterItsCallerGaveUpIsLogged)
{
    LogTail log;
    BoundedJobs jobs;
    jobs.SetBound(100ms);
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    const GateOpener opener(gate);
    jobs.SetCommitGate(gate->Pass());
    const auto land = [](const BoundedJobs::Commit& commit) {
        if (commit())
            commit.Landed();
    };
    const auto run = [&](const wchar_t* what) {
        return jobs.Wait(jobs.Give(land, what), BoundedJobs::Clock::now() + jobs.Bound());
    };
    EXPECT_TRUE(run(L"File on time"));
    gate->Close();
    EXPECT_FALSE(run(L"File late"));
    ASSERT_TRUE(gate->WaitHeld());
    EXPECT_FALSE(log.Contains("written after all"));
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("WARNING File late written after all, "); })) << log.Text();
    EXPECT_TRUE(log.Contains(" s late\n"));

    // Given up on before its commit: refused, nothing lands.
    jobs.SetGate(gate->Pass());
    gate->Close();
    EXPECT_FALSE(run(L"File refused"));
    gate->Open();
    jobs.SetBound(10min);
    EXPECT_TRUE(jobs.Run([](const BoundedJobs::Commit&) {}));
    const std::string text = log.Text();
    EXPECT_EQ(text.find("written after all"), text.rfind("written after all")) << text;
    EXPECT_FALSE(log.Contains("on time written")) << text;
}

// Destroyed while a piece is held past its commit: the log says its result
// may yet land (no caller is left to hear when it does).
TEST(BoundedJobs, ARunnerDestroyedPastACommitSaysTheResultMayYetLand)
{
    LogTail log;
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    {
        BoundedJobs jobs;
        jobs.SetCommitGate(gate->Pass());
        gate->Close();
        jobs.Give(
            [](const BoundedJobs::Commit& commit) {
                if (commit())
                    commit.Landed();
            },
            L"File under way");
        ASSERT_TRUE(gate->WaitHeld());
    }
    EXPECT_TRUE(log.Contains("WARNING File under way still being written at the end: it may yet land\n"))
        << log.Text();
    gate->Open();
    ASSERT_TRUE(gate->WaitNoneHeld());
    EXPECT_FALSE(log.Contains("written after all"));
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
