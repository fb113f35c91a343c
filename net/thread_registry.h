// The process-wide registry of the threads ports start: {handle, id} in
// creation order under one lock.
#pragma once

#include "platform/thread.h"

#include <cstdint>
#include <memory>

inline constexpr uint32_t THREAD_ID_NONE = 0xFFFFFFFF;

// Starts routine(arg) and records it; its id, or THREAD_ID_NONE.
uint32_t ThreadCreate(Thread::Routine routine, void* arg);
// The recorded thread with that id, or null.
std::shared_ptr<Thread> ThreadGetHandle(uint32_t id);
// The number of recorded threads.
size_t ThreadRegistrySize();

namespace lib {
// Forgets the recorded thread, waits for it and stores its exit code (when
// exitCode is not null). Always 0; an id that is not recorded is logged.
int pthread_join(uint32_t id, uint32_t* exitCode);
} // namespace lib
