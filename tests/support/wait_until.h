// Polls a condition for tests that wait for another thread to reach a state.
#pragma once

#include "platform/clock.h"

#include <cstdint>
#include <functional>

// Polls cond every few ms until it holds or timeoutMs passed. The default
// leaves a loaded machine running a sanitizer build ample time; it costs
// nothing while the condition comes.
inline bool WaitUntil(const std::function<bool()>& cond, uint32_t timeoutMs = 30000)
{
    uint32_t start = GetTickCount();
    while (!cond()) {
        if (GetTickCount() - start > timeoutMs)
            return false;
        Sleep(1);
    }
    return true;
}
