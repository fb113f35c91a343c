// Monotonic tick count, sleeping, and the wall clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Milliseconds of the monotonic clock, wrapping at 2^32.
uint32_t GetTickCount();

// Nanoseconds of the monotonic clock.
uint64_t MonotonicNs();

// Nanoseconds of processor time the calling thread has used.
uint64_t ThreadCpuNs();

void Sleep(uint32_t ms);

// The wall clock in 100-nanosecond units since 1970-01-01 UTC.
uint64_t SystemTime100ns();

// Seconds since 1970 as local time through strftime; "" when it cannot be
// converted or does not fit in maxLen characters.
std::string FormatLocalTime(int64_t seconds, const char* format, size_t maxLen = 255);
