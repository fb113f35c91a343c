// The kernel's id of the calling thread.
#pragma once

#include <cstdint>

uint32_t GetCurrentThreadId();
