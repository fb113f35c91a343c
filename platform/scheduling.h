// How many processors the process may run on.
#pragma once

#include <cstddef>

// The processors the calling thread may run on (the affinity mask that
// taskset leaves and new threads inherit), at least 1.
size_t UsableProcessors();
