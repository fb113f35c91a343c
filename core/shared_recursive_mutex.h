// Reader/writer lock, recursive on both sides.
//
// Shared holds are counted per thread; the exclusive owner may also take it
// shared; a shared holder asking for it exclusively gets an error instead of
// a deadlock. Writers go first: while a writer waits, a thread that holds
// the lock neither shared nor exclusively cannot take it shared, so a stream
// of readers cannot keep the writer out; a thread that holds it shared
// enters again at once. A holder must therefore never wait for another
// thread that asks for the lock shared. The tries never wait, not even for
// the lock's own state: a thread that holds the lock cannot make a try wait
// by being taken off its processor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace lib {

class shared_recursive_mutex {
public:
    shared_recursive_mutex();
    ~shared_recursive_mutex();
    shared_recursive_mutex(const shared_recursive_mutex&) = delete;
    shared_recursive_mutex& operator=(const shared_recursive_mutex&) = delete;

    // How long a try lets a holder of the lock's state that is not running
    // go on before it gives up: far beyond what a running holder takes.
    static constexpr std::chrono::milliseconds kGuardBound{20};

    void lock();
    // The lock exclusively when lock would not wait, else false: so also
    // false while another thread changes the lock's state and does not give
    // it back within kGuardBound. A shared holder asking gets an error, as
    // from lock.
    bool try_lock();
    void unlock();
    // Waits while another thread holds it exclusively, and while another
    // thread waits for it exclusively unless this one holds it already.
    void lock_shared();
    // The shared lock when lock_shared would not wait, else false at once:
    // so also false while another thread waits for it exclusively, and
    // while another changes its state (as try_lock).
    bool try_lock_shared();
    void unlock_shared();

private:
    std::condition_variable changed;
    std::mutex guard;
    uint32_t exclusive_count = 0;
    uint32_t owner = 0;
    std::map<uint32_t, uint32_t> readers;
    uint32_t waiting_writers = 0;

    friend struct SharedRecursiveMutexState; // holds the guard in tests

    // Whether thread me may take the lock shared now.
    bool mayshare(uint32_t me) const;
    // The guard if it is free now or within kGuardBound, never waiting on
    // it for a holder the scheduler keeps off a processor.
    std::unique_lock<std::mutex> tryguard();
    // Whether the thread holds the lock, shared or exclusive (takes the guard).
    bool holds(uint32_t me);
};

// Holds the lock exclusively for its lifetime.
class unique_lock {
public:
    explicit unique_lock(shared_recursive_mutex& mutex);
    // Does not wait: owns_lock() tells whether it got the lock.
    unique_lock(shared_recursive_mutex& mutex, std::try_to_lock_t);
    ~unique_lock();
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    bool owns_lock() const { return m_own != 0; }

private:
    shared_recursive_mutex* m;
    uint32_t m_own = 0;
};

// Holds the lock shared for its lifetime. The try_to_lock form does not wait:
// owns_lock() tells whether it got the lock. Errors raised while a guard is
// destroyed end the process.
class shared_lock {
public:
    explicit shared_lock(shared_recursive_mutex& mutex);
    shared_lock(shared_recursive_mutex& mutex, std::try_to_lock_t);
    ~shared_lock();
    shared_lock(const shared_lock&) = delete;
    shared_lock& operator=(const shared_lock&) = delete;

    bool owns_lock() const { return m_own != 0; }

private:
    shared_recursive_mutex* m;
    uint32_t m_own = 0;
};

} // namespace lib
