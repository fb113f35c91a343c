// How the scheduler treats the calling thread, and how many processors the
// process may run on.
#pragma once

#include <cstddef>
#include <cstdint>

// The two places below the rest of the process where a thread may put
// itself. Only the calling thread moves, and the threads it starts inherit
// its place. An unprivileged thread cannot come back, so only a thread that
// does nothing else may call these. False (last error set) when the
// scheduler refused.
//
// Background: the lowest nice value (19) and the shortest time slice the
// scheduler takes, so a thread of normal priority that wakes takes the
// processor from it within that slice and it gets a small share of a
// processor that both want.
bool LowerThisThreadToBackground();
// Idle: the scheduler's idle class; it runs only on a processor that no
// thread of another class wants. Below background.
bool LowerThisThreadToIdle();

// Whether the calling thread put itself in the idle class (a thread it was
// started by may have, too): no system call.
bool ThisThreadIsIdle();

// The background time slice.
inline constexpr uint64_t kBackgroundSliceNs = 100000;

struct ThreadScheduling {
    int nice = 0;
    bool idle = false;     // in the idle class
    uint64_t sliceNs = 0;  // the time slice asked for; 0: the scheduler's own
};
// The calling thread's place.
ThreadScheduling ThisThreadScheduling();

// The processors the calling thread may run on (the affinity mask that
// taskset leaves and new threads inherit), at least 1.
size_t UsableProcessors();
