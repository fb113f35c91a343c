#include "platform/scheduling.h"

#include "platform/lasterror.h"

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// On Linux the nice value and the scheduling class belong to each thread:
// calls with a thread's id change that thread alone.
pid_t ThisThread()
{
    return gettid();
}

} // namespace

bool LowerThisThreadToIdle()
{
    sched_param p{};
    if (sched_setscheduler(ThisThread(), SCHED_IDLE, &p) != 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    return true;
}

ThreadScheduling ThisThreadScheduling()
{
    ThreadScheduling s;
    s.nice = getpriority(PRIO_PROCESS, id_t(ThisThread()));
    s.idle = sched_getscheduler(ThisThread()) == SCHED_IDLE;
    return s;
}

size_t UsableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return size_t(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}
