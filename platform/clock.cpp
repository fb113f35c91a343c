/*
 * Reads the POSIX clocks into plain integers, sleeps, and formats local time. The functions share
 * no state; monotonic readings suit durations, since the wall clock can be set.
 */
#include "platform/clock.h"

#include <cerrno>
#include <time.h>

uint32_t GetTickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    // Unsigned subtraction of two counts survives the wrap: from 4294967290 to 4 gives 10.
    return uint32_t(ms);
}

uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void Sleep(uint32_t ms)
{
    timespec req{time_t(ms / 1000u), long(ms % 1000u) * 1000000L};
    timespec rem{};
    // A handled signal cuts nanosleep short; going on with rem keeps the total length.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

uint64_t SystemTime100ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u;
}

std::string FormatLocalTime(int64_t seconds, const char* format, size_t maxLen)
{
    time_t t = time_t(seconds);
    struct tm tmv{};
    if (!localtime_r(&t, &tmv))
        return {};
    // strftime needs room for its terminating zero, and returns 0 when the text does not fit,
    // which leaves buf empty.
    std::string buf(maxLen + 1, '\0');
    size_t n = strftime(buf.data(), buf.size(), format, &tmv);
    buf.resize(n);
    return buf;
}
