// Reader/writer lock, recursive on both sides.
//
// Shared holds are counted per thread; the exclusive owner may also take it
// shared; a shared holder asking for it exclusively gets an error instead of
// a deadlock. Writers go first: while a writer waits, a thread that holds
// the lock neither shared nor exclusively cannot take it shared, so a stream
// of readers cannot keep the writer out; a thread that holds it shared
// enters again at once. A holder must therefore never wait for another
// thread that asks for the lock shared.
#pragma once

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

    // How long a failed try_lock keeps new readers out.
    static constexpr std::chrono::milliseconds kClaim{20};

    void lock();
    // The lock exclusively when lock would not wait, else false at once,
    // and the lock claimed (above). A shared holder asking gets an error, as
    // from lock.
    bool try_lock();
    void unlock();
    // Waits while another thread holds it exclusively, and while another
    // thread waits for it exclusively unless this one holds it already.
    void lock_shared();
    // The shared lock when lock_shared would not wait, else false at once:
    // so also false while another thread waits for it exclusively.
    bool try_lock_shared();
    void unlock_shared();

private:
    std::condition_variable changed;
    std::mutex guard;
    uint32_t exclusive_count = 0;
    uint32_t owner = 0;
    std::map<uint32_t, uint32_t> readers;
    uint32_t waiting_writers = 0;
    std::chrono::steady_clock::time_point claimed_until{};

    // Whether thread me may take the lock shared now; a claim that keeps it
    // out leaves its end in until.
    bool mayshare(uint32_t me, std::chrono::steady_clock::time_point& until) const;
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
