// A recursive mutex handed over in the order it was asked for. The hardware
// lock is taken by the acquisition thread event after event and by commands
// now and then: with a plain mutex the acquisition thread, which lets it go
// and takes it again at once, keeps winning it from a command that was
// woken too late. Here a thread that lets it go and asks again queues behind
// those already waiting, so a waiting command has it as soon as the hold
// under way ends, whatever the event rate.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class HandOverMutex {
public:
    HandOverMutex();
    ~HandOverMutex();
    HandOverMutex(const HandOverMutex&) = delete;
    HandOverMutex& operator=(const HandOverMutex&) = delete;

    // Waits for the threads that asked before, then for the holder; at once
    // for the thread that holds it.
    void lock();
    // The lock when no thread holds it and none waits for it, or when the
    // calling thread holds it; never waits.
    bool try_lock();
    void unlock();

    // The threads waiting for the lock (for tests).
    uint32_t Waiting();

private:
    // The sanitizer knows the lock by its address: the first member is not
    // the guard, which it would take for the same mutex.
    std::condition_variable m_released;
    std::mutex m_guard;
    uint32_t m_owner = 0; // thread id while held
    uint32_t m_depth = 0; // holds of the owner; 0: free
    uint64_t m_nextTicket = 0;
    uint64_t m_serving = 0; // the ticket whose turn comes next
};
