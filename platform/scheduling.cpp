#include "platform/scheduling.h"

#include "platform/lasterror.h"

#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kLowestPriorityNice = 19;

// On Linux the nice value belongs to each thread: PRIO_PROCESS with a
// thread's id changes that thread alone.
id_t ThisThread()
{
    return id_t(gettid());
}

} // namespace

bool LowerThisThreadPriority(int nice)
{
    nice = std::min(nice, kLowestPriorityNice);
    if (ThisThreadNice() >= nice)
        return true;
    if (setpriority(PRIO_PROCESS, ThisThread(), nice) != 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    return true;
}

int ThisThreadNice()
{
    return getpriority(PRIO_PROCESS, ThisThread());
}

size_t UsableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return size_t(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}
