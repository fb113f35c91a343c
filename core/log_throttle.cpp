/*
 * Measures the interval from the last message passed, so held ones never postpone the next pass.
 */
#include "core/log_throttle.h"

bool LogThrottle::Pass(uint64_t nowNs, uint64_t& leftOut)
{
    if (m_passed && nowNs - m_lastNs < m_interval) {
        ++m_held;
        return false;
    }
    leftOut = m_held;
    m_passed = true;
    m_lastNs = nowNs;
    m_held = 0;
    return true;
}

void LogThrottle::Reset()
{
    m_passed = false;
    m_held = 0;
}
