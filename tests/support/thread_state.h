// What another thread of this process is doing, read from /proc: a test
// that must act only once a thread waits asks here instead of sleeping.
#pragma once

#include <sys/syscall.h>

#include <cstdint>
#include <fstream>
#include <string>

// The system call the thread (its kernel id) is in; -1 while it runs in
// none (the file then reads "running") or when there is no such thread.
inline long CurrentSystemCall(uint32_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return f >> number ? number : -1;
}

// True while the thread is inside poll, where every socket wait blocks.
inline bool BlockedInPoll(uint32_t tid)
{
    const long call = CurrentSystemCall(tid);
#ifdef SYS_poll
    if (call == SYS_poll)
        return true;
#endif
    return call == SYS_ppoll;
}

// True while the thread waits for a mutex, a condition or a join.
inline bool BlockedInFutex(uint32_t tid)
{
    return CurrentSystemCall(tid) == SYS_futex;
}
