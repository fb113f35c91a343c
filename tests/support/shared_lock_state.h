// What a shared recursive mutex holds that its interface does not tell, for
// tests that must act once a writer waits for it, or that hold its guard as
// a thread does in the middle of an operation.
#pragma once

#include "core/shared_recursive_mutex.h"
#include "platform/thread_id.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

namespace lib {

struct SharedRecursiveMutexState {
    static std::mutex& Guard(shared_recursive_mutex& m) { return m.guard; }

    // Threads inside lock, waiting for the holders to let go.
    static uint32_t WritersWaiting(shared_recursive_mutex& m)
    {
        std::lock_guard<std::mutex> hold(m.guard);
        return m.waiting_writers;
    }

    // Threads inside lock_shared, waiting to be let in.
    static uint32_t ReadersWaiting(shared_recursive_mutex& m)
    {
        std::lock_guard<std::mutex> hold(m.guard);
        return m.waiting_readers;
    }
};

} // namespace lib

// True once a thread waits in m.lock().
inline bool AWriterWaits(lib::shared_recursive_mutex& m)
{
    return lib::SharedRecursiveMutexState::WritersWaiting(m) > 0;
}

// Holds m shared on a thread of its own, as a command does, until Release
// (or its end).
class SharedHolder {
public:
    explicit SharedHolder(lib::shared_recursive_mutex& m)
        : m_thread([&m, this] {
              m.lock_shared();
              m_held.set_value();
              m_release.get_future().wait();
              m.unlock_shared();
          })
    {
        m_held.get_future().wait();
    }
    ~SharedHolder() { Release(); }
    SharedHolder(const SharedHolder&) = delete;
    SharedHolder& operator=(const SharedHolder&) = delete;

    void Release()
    {
        if (!m_thread.joinable())
            return;
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_held, m_release;
    std::thread m_thread;
};

// Whether a thread waiting for m exclusively holds back a thread that asks
// for it shared: m is held shared, a writer comes, then a new reader. All
// have let m go when it returns.
inline bool HoldsNewReadersBack(lib::shared_recursive_mutex& m)
{
    SharedHolder holder(m);
    std::thread writer([&] {
        m.lock();
        m.unlock();
    });
    EXPECT_TRUE(WaitUntil([&] { return AWriterWaits(m); }));
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        m.lock_shared();
        readerIn = true;
        m.unlock_shared();
    });
    EXPECT_TRUE(WaitUntil([&] { return readerIn || lib::SharedRecursiveMutexState::ReadersWaiting(m) > 0; }));
    const bool heldBack = !readerIn;
    holder.Release();
    writer.join();
    reader.join();
    return heldBack;
}
