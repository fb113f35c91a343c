#include "core/shared_recursive_mutex.h"

#include "platform/thread_id.h"
#include "tests/support/log_tail.h"
#include "tests/support/shared_lock_state.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

// Runs f on another thread and returns its result.
template <class F>
auto OnOtherThread(F f)
{
    return std::async(std::launch::async, f).get();
}

void ExpectRuntimeError(const std::function<void()>& f, const std::string& text)
{
    try {
        f();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

} // namespace

TEST(SharedRecursiveMutex, ExclusiveOwnerTakesItAgainBothWays)
{
    lib::shared_recursive_mutex m;
    m.lock();
    m.lock();
    m.lock_shared();
    EXPECT_TRUE(m.try_lock_shared());
    EXPECT_FALSE(OnOtherThread([&] { return m.try_lock_shared(); }));
    m.unlock_shared();
    m.unlock_shared();
    m.unlock();
    EXPECT_FALSE(OnOtherThread([&] { return m.try_lock_shared(); }));
    m.unlock();
    // Every hold released: another thread gets it exclusively.
    OnOtherThread([&] {
        m.lock();
        m.unlock();
        return 0;
    });
}

TEST(SharedRecursiveMutex, SharedHolderAskingExclusiveGetsTheError)
{
    const std::string text = "unique_lock error already in shared_lock from some id";
    lib::shared_recursive_mutex m;
    LogTail log;
    m.lock_shared();
    ExpectRuntimeError([&] { m.lock(); }, text);
    m.unlock_shared();
    EXPECT_TRUE(log.Contains(text + "\n"));

    // Also the exclusive owner once it holds it shared too.
    m.lock();
    m.lock_shared();
    ExpectRuntimeError([&] { m.lock(); }, text);
    m.unlock_shared();
    m.lock(); // no shared hold any more
    m.unlock();
    m.unlock();
}

TEST(SharedRecursiveMutex, TryLockShared)
{
    lib::shared_recursive_mutex m;
    std::promise<void> locked, release;
    std::thread writer([&] {
        m.lock();
        locked.set_value();
        release.get_future().wait();
        m.unlock();
    });
    locked.get_future().wait();
    EXPECT_FALSE(m.try_lock_shared());
    release.set_value();
    writer.join();

    // Other threads hold it shared: still true.
    std::promise<void> shared1, done1;
    std::thread reader([&] {
        m.lock_shared();
        shared1.set_value();
        done1.get_future().wait();
        m.unlock_shared();
    });
    shared1.get_future().wait();
    EXPECT_TRUE(m.try_lock_shared());
    m.unlock_shared();
    done1.set_value();
    reader.join();
}

namespace {

// Runs a shared try of m on another thread; whether it got the lock (let go
// again).
bool TryOnOtherThread(lib::shared_recursive_mutex& m)
{
    return OnOtherThread([&] {
        const bool got = m.try_lock_shared();
        if (got)
            m.unlock_shared();
        return got;
    });
}

} // namespace

// By default a thread waiting for the lock exclusively holds no new reader
// back; on the plot lock's kind (writers first) it holds back every thread
// that does not hold the lock yet.
TEST(SharedRecursiveMutex, AWaitingWriterHoldsNewReadersBackOnlyWhenWritersGoFirst)
{
    lib::shared_recursive_mutex plain;
    EXPECT_FALSE(HoldsNewReadersBack(plain));
    lib::shared_recursive_mutex first(lib::shared_recursive_mutex::preference::writers_first);
    EXPECT_TRUE(HoldsNewReadersBack(first));
}

// Whatever the preference, a waiting writer stops neither a try nor a
// thread that holds the lock already; it enters once every hold is gone.
TEST(SharedRecursiveMutex, AWaitingWriterStopsNoTryNorAHolder)
{
    for (const auto kind : {lib::shared_recursive_mutex::preference::none,
                            lib::shared_recursive_mutex::preference::writers_first}) {
        SCOPED_TRACE(kind == lib::shared_recursive_mutex::preference::none ? "no preference" : "writers first");
        lib::shared_recursive_mutex m(kind);
        std::atomic<bool> writerIn{false};
        m.lock_shared();
        std::thread writer([&] {
            m.lock();
            writerIn = true;
            m.unlock();
        });
        ASSERT_TRUE(WaitUntil([&] { return AWriterWaits(m); }));
        m.lock_shared();
        EXPECT_TRUE(m.try_lock_shared());
        m.unlock_shared();
        m.unlock_shared();
        EXPECT_TRUE(TryOnOtherThread(m));
        EXPECT_FALSE(writerIn);
        m.unlock_shared();
        writer.join();
        EXPECT_TRUE(writerIn);
    }
}

// A try fails while another thread holds the lock, and takes it when
// nobody does; a failed try leaves the lock as it was.
TEST(SharedRecursiveMutex, TryLockTakesItOnlyWhenFree)
{
    lib::shared_recursive_mutex m;
    EXPECT_TRUE(m.try_lock());
    EXPECT_TRUE(m.try_lock()); // recursive
    m.unlock();
    m.unlock();

    std::promise<void> held, release;
    std::thread reader([&] {
        m.lock_shared();
        held.set_value();
        release.get_future().wait();
        m.unlock_shared();
    });
    held.get_future().wait();
    EXPECT_FALSE(m.try_lock());
    EXPECT_TRUE(OnOtherThread([&] {
        const bool got = m.try_lock_shared();
        if (got)
            m.unlock_shared();
        return got;
    })) << "a failed try keeps nobody out";
    release.set_value();
    reader.join();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    ExpectRuntimeError([&] {
        lib::shared_lock shared(m);
        m.try_lock();
    }, "unique_lock error already in shared_lock from some id");
}

// A try waits for the lock's guard as any operation does, and fails only
// for what the holders of the lock say: a try that meets the guard held by
// a thread in the middle of an operation gets the lock once it is let go.
TEST(SharedRecursiveMutex, ATryFailsOnlyForTheLocksHolders)
{
    struct Case {
        const char* name;
        bool (*attempt)(lib::shared_recursive_mutex&);
        void (*undo)(lib::shared_recursive_mutex&);
    };
    const Case cases[] = {
        {"try_lock", [](lib::shared_recursive_mutex& m) { return m.try_lock(); },
         [](lib::shared_recursive_mutex& m) { m.unlock(); }},
        {"try_lock_shared", [](lib::shared_recursive_mutex& m) { return m.try_lock_shared(); },
         [](lib::shared_recursive_mutex& m) { m.unlock_shared(); }},
    };
    for (const auto kind : {lib::shared_recursive_mutex::preference::none,
                            lib::shared_recursive_mutex::preference::writers_first}) {
        SCOPED_TRACE(kind == lib::shared_recursive_mutex::preference::none ? "no preference" : "writers first");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            lib::shared_recursive_mutex m(kind);
            std::mutex& guard = lib::SharedRecursiveMutexState::Guard(m);
            guard.lock();
            std::atomic<uint32_t> trier{0};
            std::atomic<bool> returned{false};
            auto tried = std::async(std::launch::async, [&] {
                trier = GetCurrentThreadId();
                const bool got = c.attempt(m);
                returned = true;
                if (got)
                    c.undo(m);
                return got;
            });
            // Let go once the try waits for the guard (or has given up).
            const bool came = WaitUntil([&] { return returned || (trier && BlockedInFutex(trier)); });
            guard.unlock();
            EXPECT_TRUE(came);
            EXPECT_TRUE(tried.get()) << "failed while nobody held the lock";
            EXPECT_TRUE(c.attempt(m)) << "released";
            c.undo(m);
        }
    }
}

TEST(SharedRecursiveMutex, WriterWaitsForEveryReader)
{
    lib::shared_recursive_mutex m;
    std::atomic<bool> writerIn{false};
    std::atomic<uint32_t> writerId{0};
    m.lock_shared();
    m.lock_shared();
    std::thread writer([&] {
        writerId = GetCurrentThreadId();
        m.lock();
        writerIn = true;
        m.unlock();
    });
    m.unlock_shared();
    EXPECT_TRUE(WaitUntil([&] { return writerIn || BlockedInFutex(writerId); })) << "the writer came";
    EXPECT_FALSE(writerIn);
    m.unlock_shared();
    writer.join();
    EXPECT_TRUE(writerIn);
}

TEST(SharedRecursiveMutex, ReleaseErrors)
{
    lib::shared_recursive_mutex m;
    LogTail log;
    ExpectRuntimeError([&] { m.unlock_shared(); }, "shared_unlock error id");
    ExpectRuntimeError([&] { m.unlock(); }, "unique_unlock error count=0");

    m.lock();
    OnOtherThread([&] {
        ExpectRuntimeError([&] { m.unlock(); }, "unique_unlock error id");
        ExpectRuntimeError([&] { m.unlock_shared(); }, "shared_unlock error id");
        return 0;
    });
    m.unlock();

    EXPECT_TRUE(log.Contains("shared_unlock error id\n"));
    EXPECT_TRUE(log.Contains("unique_unlock error count=0\n"));
    EXPECT_TRUE(log.Contains("unique_unlock error id\n"));
}

TEST(SharedRecursiveMutexGuards, HoldForTheirScope)
{
    lib::shared_recursive_mutex m;
    {
        lib::unique_lock exclusive(m);
        EXPECT_FALSE(OnOtherThread([&] { return m.try_lock_shared(); }));
        lib::shared_lock alsoShared(m);
    }
    {
        lib::shared_lock shared(m);
        EXPECT_TRUE(shared.owns_lock());
        ExpectRuntimeError([&] { m.lock(); }, "unique_lock error already in shared_lock from some id");
    }
    // Released: the exclusive lock can be had again.
    lib::unique_lock again(m);
}

TEST(SharedRecursiveMutexGuards, TryToLockOwnsOnlyOnSuccess)
{
    lib::shared_recursive_mutex a, b;
    std::promise<void> locked, release;
    std::thread writer([&] {
        lib::unique_lock hold(b);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    {
        std::list<lib::shared_lock> guards;
        guards.emplace_back(a, std::try_to_lock);
        guards.emplace_back(b, std::try_to_lock);
        EXPECT_TRUE(guards.front().owns_lock());
        EXPECT_FALSE(guards.back().owns_lock());
    }
    release.set_value();
    writer.join();
    // Both released (a) or never taken (b).
    lib::unique_lock ua(a);
    lib::unique_lock ub(b);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer knows the lock as a reader/writer lock: a hold orders what
// came before the last writer's release, never what another reader did.
namespace {

enum class Hold { shared, exclusive, exclusiveThenShared };

void Take(lib::shared_recursive_mutex& m, Hold h)
{
    if (h == Hold::shared)
        m.lock_shared();
    else
        m.lock();
    if (h == Hold::exclusiveThenShared)
        m.lock_shared();
}

// The first thread writes under its hold and, for exclusiveThenShared, once
// more after its exclusive hold ended; the second reads under its hold. A
// relaxed flag, which orders nothing for the sanitizer, starts the second
// once the first has released. Exits the process: 66 after a report.
[[noreturn]] void WriteThenRead(Hold first, Hold second)
{
    // On the heap, as the plot lock is: the sanitizer may keep the state of
    // an older lock at a reused stack address and miss the race.
    auto held = std::make_unique<lib::shared_recursive_mutex>();
    lib::shared_recursive_mutex& m = *held;
    int value = 0;
    std::atomic<bool> firstDone{false};
    std::thread a([&] {
        Take(m, first);
        value = 1;
        if (first == Hold::exclusiveThenShared) {
            m.unlock();
            value = 2; // under the shared hold that remains
            m.unlock_shared();
        } else if (first == Hold::shared) {
            m.unlock_shared();
        } else {
            m.unlock();
        }
        firstDone.store(true, std::memory_order_relaxed);
    });
    std::thread b([&] {
        while (!firstDone.load(std::memory_order_relaxed))
            std::this_thread::yield();
        Take(m, second);
        volatile int seen = value;
        (void)seen;
        if (second == Hold::shared)
            m.unlock_shared();
        else
            m.unlock();
    });
    a.join();
    b.join();
    std::exit(0);
}

// One thread takes a and b shared, then a again (a plot holding its series'
// locks and reading one of them), or later takes b before a. Exits the
// process: 66 after a report.
[[noreturn]] void TakeTwo(bool reverseLater)
{
    auto a = std::make_unique<lib::shared_recursive_mutex>();
    auto b = std::make_unique<lib::shared_recursive_mutex>();
    std::thread t([&] {
        a->lock_shared();
        b->lock_shared();
        a->lock_shared();
        a->unlock_shared();
        b->unlock_shared();
        a->unlock_shared();
        if (reverseLater) {
            b->lock_shared();
            a->lock_shared();
            a->unlock_shared();
            b->unlock_shared();
        }
    });
    t.join();
    std::exit(0);
}

} // namespace

TEST(SharedRecursiveMutexSanitizer, ASharedHoldTakenAgainOrdersNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TakeTwo(false), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(TakeTwo(true), testing::ExitedWithCode(66), "lock-order-inversion");
}

TEST(SharedRecursiveMutexSanitizer, OrdersHoldsAsAReaderWriterLock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        Hold first, second;
        int exitCode; // 66: the sanitizer reported the race
    };
    const Case cases[] = {
        {Hold::shared, Hold::shared, 66},
        {Hold::exclusiveThenShared, Hold::shared, 66}, // written under a shared hold
        {Hold::exclusive, Hold::shared, 0},
        {Hold::exclusive, Hold::exclusive, 0},
        {Hold::shared, Hold::exclusive, 0},
        {Hold::exclusiveThenShared, Hold::exclusive, 0},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(WriteThenRead(c.first, c.second), testing::ExitedWithCode(c.exitCode),
                    c.exitCode ? "data race" : "")
            << int(c.first) << " then " << int(c.second);
}
#endif
