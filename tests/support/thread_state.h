// What another thread of this process is doing, read from /proc: a test
// that must act only once a thread waits asks here instead of sleeping.
#pragma once

#include <sys/syscall.h>

#include <cstdint>
#include <fstream>
#include <string>

// True while the thread (its kernel id) is inside poll, where every socket
// wait blocks. The file reads "running" while the thread is in no call.
inline bool BlockedInPoll(uint32_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(f >> number))
        return false;
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}
