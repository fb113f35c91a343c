// How the scheduler treats the calling thread: its nice value, and how many
// processors the process may run on.
#pragma once

#include <cstddef>

// Raises the calling thread's nice value to at least nice (19 at most): only
// this thread runs at the lower priority. An unprivileged thread cannot take
// it back, so only threads that do nothing else may call this. False (last
// error set) when the scheduler refused.
bool LowerThisThreadPriority(int nice);

// The calling thread's nice value.
int ThisThreadNice();

// The processors the calling thread may run on (the affinity mask that
// taskset leaves and new threads inherit), at least 1.
size_t UsableProcessors();
