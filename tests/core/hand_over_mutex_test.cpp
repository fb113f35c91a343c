#include "core/hand_over_mutex.h"

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(HandOverMutex, RecursiveForItsHolderAndTriedAtOnceByOthers)
{
    HandOverMutex m;
    m.lock();
    EXPECT_TRUE(m.try_lock());
    m.lock();
    bool other = true;
    std::thread([&] { other = m.try_lock(); }).join();
    EXPECT_FALSE(other);
    m.unlock();
    m.unlock();
    std::thread([&] { other = m.try_lock(); }).join();
    EXPECT_FALSE(other); // still held once
    m.unlock();
    std::thread([&] {
        other = m.try_lock();
        if (other)
            m.unlock();
    }).join();
    EXPECT_TRUE(other);
}

TEST(HandOverMutex, OnlyItsHolderLetsItGo)
{
    HandOverMutex m;
    EXPECT_THROW(m.unlock(), std::logic_error);
    m.lock();
    std::thread([&] { EXPECT_THROW(m.unlock(), std::logic_error); }).join();
    m.unlock();
}

// A holder that lets it go and asks again at once comes after those that
// were waiting, in the order they asked: the acquisition thread, which
// takes it back to back, cannot keep a command from it.
TEST(HandOverMutex, HandedOverInTheOrderAskedFor)
{
    HandOverMutex m;
    std::mutex orderLock;
    std::vector<int> order;
    auto note = [&](int who) {
        std::lock_guard hold(orderLock);
        order.push_back(who);
    };
    m.lock();
    std::vector<std::thread> waiters;
    for (int i = 1; i <= 3; ++i) {
        waiters.emplace_back([&, i] {
            std::lock_guard hold(m);
            note(i);
        });
        // Not an ASSERT: the waiters must be let go and joined.
        EXPECT_TRUE(WaitUntil([&] { return m.Waiting() == uint32_t(i); }));
    }
    m.unlock();
    m.lock();
    note(0);
    m.unlock();
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(m.Waiting(), 0u);
}

// Many threads taking it back to back: one holder at a time, and each is
// served.
TEST(HandOverMutex, OneHolderAtATime)
{
    HandOverMutex m;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                std::lock_guard hold(m);
                if (++inside != 1)
                    overlapped = true;
                ++counter;
                --inside;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, 8 * 2000);
}

} // namespace
