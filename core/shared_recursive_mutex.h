// Reader/writer lock, recursive on both sides.
//
// Shared holds are counted per thread; the exclusive owner may also take it
// shared; a shared holder asking for it exclusively gets an error instead of
// a deadlock. By default there is no preference for writers: readers keep
// entering while a thread waits for the lock exclusively, and that thread
// enters once no thread holds it shared. On a lock made writers_first, while
// a writer waits, a thread that holds the lock neither shared nor
// exclusively waits in lock_shared, so a stream of readers cannot keep the
// writer out; a thread that holds it shared enters again at once. A holder
// of such a lock must therefore never wait for another thread that asks for
// it shared.
//
// The tries never wait for another holder, and only the holders decide,
// whatever the preference: try_lock_shared fails only while another thread
// holds the lock exclusively, try_lock only while another thread holds it.
// Every operation takes the lock's guard mutex, held only for the few steps
// of one operation, so a try fails only for what the lock's state says.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace lib {

class shared_recursive_mutex {
public:
    // Whether a thread waiting for the lock exclusively holds new readers back.
    enum class preference { none, writers_first };

    explicit shared_recursive_mutex(preference p = preference::none);
    ~shared_recursive_mutex();
    shared_recursive_mutex(const shared_recursive_mutex&) = delete;
    shared_recursive_mutex& operator=(const shared_recursive_mutex&) = delete;

    void lock();
    // The lock exclusively when no other thread holds it, else false. A
    // shared holder asking gets an error, as from lock.
    bool try_lock();
    void unlock();
    // Waits while another thread holds it exclusively; writers first, also
    // while another thread waits for it exclusively, unless this one holds
    // it already.
    void lock_shared();
    // The shared lock unless another thread holds it exclusively, else
    // false at once.
    bool try_lock_shared();
    void unlock_shared();

private:
    std::condition_variable changed;
    std::mutex guard;
    uint32_t exclusive_count = 0;
    uint32_t owner = 0;
    std::map<uint32_t, uint32_t> readers;
    uint32_t waiting_writers = 0;
    uint32_t waiting_readers = 0;
    const preference m_preference;

    friend struct SharedRecursiveMutexState; // looks into the state in tests

    // Whether thread me may take the lock shared now without waiting.
    bool mayshare(uint32_t me) const;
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
