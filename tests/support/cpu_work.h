// Busy work measured in the calling thread's processor time, for tests of
// what is charged for work.
#pragma once

#include "platform/clock.h"

#include <chrono>
#include <cstdint>

inline void WorkFor(std::chrono::nanoseconds cpu)
{
    const uint64_t start = ThreadCpuNs();
    while (ThreadCpuNs() - start < uint64_t(cpu.count())) {
    }
}
