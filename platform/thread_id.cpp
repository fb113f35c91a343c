/*
 * Asks the kernel once per thread and reuses the answer.
 */
#include "platform/thread_id.h"

#include <unistd.h>

uint32_t GetCurrentThreadId()
{
    thread_local uint32_t id = uint32_t(gettid());
    return id;
}
