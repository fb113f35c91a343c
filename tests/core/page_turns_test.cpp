#include "core/page_turns.h"

#include "platform/clock.h"
#include "platform/scheduling.h"

#include "tests/support/cpu_work.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Enough time that no test below waits for it.
constexpr double kAllTheTime = 1e6;

TEST(PageTurns, AQuarterOfTheProcessorsAtLeastOneForATwentiethOfTheirTime)
{
    EXPECT_EQ(PageShare(), std::max<size_t>(1, UsableProcessors() / 4));
    EXPECT_DOUBLE_EQ(PageTime(), double(UsableProcessors()) * 0.05);
    EXPECT_EQ(ThePageTurns().Turns(), PageShare());
    EXPECT_EQ(PageTurns(0, kAllTheTime).Turns(), 1u);
}

// Every turn held at once; the next asker waits until one is given back.
TEST(PageTurns, NoMoreHoldersThanTurns)
{
    for (size_t turns : {1u, 3u}) {
        PageTurns gate(turns, kAllTheTime);
        std::latch holding{std::ptrdiff_t(turns + 1)};
        std::latch release{1};
        std::vector<std::thread> holders;
        for (size_t i = 0; i < turns; ++i)
            holders.emplace_back([&] {
                const PageTurns::Turn turn(gate);
                holding.count_down();
                release.wait();
            });
        holding.count_down();
        holding.wait(); // all turns held at once
        std::atomic<bool> got{false};
        std::thread late([&] {
            const PageTurns::Turn turn(gate);
            got = true;
        });
        ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
        EXPECT_FALSE(got.load());
        release.count_down();
        late.join();
        EXPECT_TRUE(got.load());
        for (std::thread& t : holders)
            t.join();
        EXPECT_EQ(gate.Waiting(), 0u);
    }
}

// Turns are given in the order asked for: no asker is passed over.
TEST(PageTurns, GivenInTheOrderAskedFor)
{
    PageTurns gate(1, kAllTheTime);
    std::optional<PageTurns::Turn> first(std::in_place, gate);
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> askers;
    for (int i = 0; i < 8; ++i) {
        askers.emplace_back([&, i] {
            const PageTurns::Turn turn(gate);
            std::lock_guard hold(m);
            order.push_back(i);
        });
        // Each asks only once the one before waits.
        ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == size_t(i + 1); }));
    }
    first.reset();
    for (std::thread& t : askers)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Many askers, each turn short: never more holders than turns, and every
// asker served.
TEST(PageTurns, ManyAskersKeepToTheTurns)
{
    constexpr size_t kTurns = 2;
    PageTurns gate(kTurns, kAllTheTime);
    std::atomic<size_t> holders{0}, most{0}, served{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 16; ++i)
        askers.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                const PageTurns::Turn turn(gate);
                const size_t now = ++holders;
                size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --holders;
                ++served;
            }
        });
    for (std::thread& t : askers)
        t.join();
    EXPECT_LE(most.load(), kTurns);
    EXPECT_EQ(served.load(), 16u * 200u);
}

// Turns taken back to back take no more processor time than their share:
// a quarter of one processor's here. Each turn works for a while as a
// request's drawing would; a slow machine only makes the turns longer.
TEST(PageTurns, TakeTogetherNoMoreThanTheirShareOfTheProcessors)
{
    constexpr double kShare = 0.25;
    PageTurns gate(2, kShare);
    std::atomic<int64_t> heldNs{0};
    std::atomic<int64_t> longestNs{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i)
        askers.emplace_back([&] {
            for (int k = 0; k < 10; ++k) {
                const PageTurns::Turn turn(gate);
                const uint64_t from = ThreadCpuNs();
                WorkFor(std::chrono::milliseconds(4));
                const int64_t ns = int64_t(ThreadCpuNs() - from);
                heldNs += ns;
                int64_t longest = longestNs.load();
                while (ns > longest && !longestNs.compare_exchange_weak(longest, ns)) {
                }
            }
        });
    for (std::thread& t : askers)
        t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double held = double(heldNs.load()) * 1e-9;
    // 40 turns of 4 ms or more: 160 ms of work, of which 20 ms may come at
    // once; the rest takes at least 560 ms. Twice the share is missed by far.
    // The turns still held at the end (two at most) are paid for by no
    // later wait.
    const double longest = double(longestNs.load()) * 1e-9;
    EXPECT_GE(held, 0.16);
    EXPECT_LE(held, 2 * kShare * elapsed + 0.02 + 2 * longest) << elapsed << " s, longest turn " << longest;
}

// A turn costs what its holder worked, not how long it held the turn: one
// that a busy machine keeps off the processors, or that waits, leaves the
// next asker its turn at once.
TEST(PageTurns, ATurnStretchedByWaitingCostsOnlyItsWork)
{
    PageTurns gate(1, 1e-6);
    {
        const PageTurns::Turn turn(gate);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    // The next asker has its turn at once.
    ASSERT_GT(gate.Credit().count(), 0.0);
    const PageTurns::Turn next(gate);
}

// Work that other threads did for the holder (the drawing threads on its
// draw) is charged to its turn, and only to its turn.
TEST(PageTurns, WorkChargedToTheHolderIsPaidByTheTurns)
{
    const auto noWork = [] { return std::chrono::nanoseconds(0); };
    PageTurns gate(1, 1e-6, noWork);
    PageTurns::ChargeThisThread(std::chrono::seconds(5)); // before any turn
    EXPECT_GT(gate.Credit().count(), 0.0);
    {
        const PageTurns::Turn turn(gate);
        PageTurns::ChargeThisThread(std::chrono::milliseconds(50));
    }
    EXPECT_NEAR(gate.Credit().count(), 0.020 - 0.050, 0.001);
}

} // namespace
