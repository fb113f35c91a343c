#include "platform/scheduling.h"

#include "platform/lasterror.h"

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kLowestPriorityNice = 19;

thread_local bool idleclass = false;

// On Linux the nice value and the scheduling class belong to each thread:
// calls with a thread's id change that thread alone.
pid_t ThisThread()
{
    return gettid();
}

// The kernel's struct sched_attr, which the C library does not declare.
struct SchedAttr {
    uint32_t size = sizeof(SchedAttr);
    uint32_t policy = 0;
    uint64_t flags = 0;
    int32_t nice = 0;
    uint32_t priority = 0;
    uint64_t runtime = 0; // for the normal class: the time slice asked for
    uint64_t deadline = 0;
    uint64_t period = 0;
};

bool GetAttr(SchedAttr& attr)
{
    return syscall(SYS_sched_getattr, ThisThread(), &attr, sizeof attr, 0) == 0;
}

bool Failed()
{
    SetLastError(Win32FromErrno(errno));
    return false;
}

} // namespace

bool LowerThisThreadToBackground()
{
    SchedAttr now;
    if (!GetAttr(now))
        return Failed();
    if (now.policy == SCHED_IDLE)
        return true; // lower already
    SchedAttr attr;
    attr.policy = SCHED_OTHER;
    attr.nice = kLowestPriorityNice;
    attr.runtime = kBackgroundSliceNs;
    if (syscall(SYS_sched_setattr, ThisThread(), &attr, 0) == 0)
        return true;
    // A kernel that takes no time slice: the nice value alone.
    if (setpriority(PRIO_PROCESS, id_t(ThisThread()), kLowestPriorityNice) != 0)
        return Failed();
    return true;
}

bool LowerThisThreadToIdle()
{
    sched_param p{};
    if (sched_setscheduler(ThisThread(), SCHED_IDLE, &p) != 0)
        return Failed();
    idleclass = true;
    return true;
}

bool ThisThreadIsIdle()
{
    return idleclass;
}

ThreadScheduling ThisThreadScheduling()
{
    ThreadScheduling s;
    s.nice = getpriority(PRIO_PROCESS, id_t(ThisThread()));
    SchedAttr attr;
    if (GetAttr(attr)) {
        s.idle = attr.policy == SCHED_IDLE;
        s.sliceNs = attr.policy == SCHED_IDLE ? 0 : attr.runtime;
    }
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
