// How the scheduler treats the calling thread, and how many processors the
// process may run on.
#pragma once

#include <cstddef>

// Moves the calling thread into the scheduler's idle class: it runs only on
// a processor that no thread of normal priority wants, and a thread of
// normal priority that wakes takes the processor from it at once. Only the
// calling thread moves, and the threads it starts inherit its class. An
// unprivileged thread cannot come back, so only a thread that does nothing
// else may call this. False (last error set) when the scheduler refused.
bool LowerThisThreadToIdle();

struct ThreadScheduling {
    int nice = 0;
    bool idle = false; // in the idle class
};
// The calling thread's place.
ThreadScheduling ThisThreadScheduling();

// The processors the calling thread may run on (the affinity mask that
// taskset leaves and new threads inherit), at least 1.
size_t UsableProcessors();
