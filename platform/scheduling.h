// How many processors the process may run on, and how the scheduler wakes
// a thread.
#pragma once

#include <cstddef>

// The processors the calling thread may run on (the affinity mask that
// taskset leaves and new threads inherit), at least 1.
size_t UsableProcessors();

// Puts the calling thread in the scheduler's batch policy: the same share of
// the processors as any thread of the process's priority, but a wake-up of
// it takes no processor from a thread that runs. False (last error set)
// when the scheduler refused.
bool WakeThisThreadWithoutPreempting();
