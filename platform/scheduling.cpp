#include "platform/scheduling.h"

#include "platform/lasterror.h"

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <thread>
#include <unistd.h>

size_t UsableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return size_t(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

bool WakeThisThreadWithoutPreempting()
{
    // The policy belongs to each thread: the call with its id moves it alone.
    sched_param p{};
    if (sched_setscheduler(gettid(), SCHED_BATCH, &p) != 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    return true;
}
