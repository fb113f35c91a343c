// Holds back a log message that can come hundreds of times a second: the
// first goes to the log at once, then at most one per interval, each with
// the number held back since the one before. One user at a time.
#pragma once

#include <cstdint>

class LogThrottle {
public:
    static constexpr uint64_t kSecondNs = 1000000000;

    explicit LogThrottle(uint64_t intervalNs = kSecondNs) : m_interval(intervalNs) {}

    // Whether the message of time nowNs (a monotonic clock) is logged; when
    // it is, leftOut holds how many were held back since the last one.
    bool Pass(uint64_t nowNs, uint64_t& leftOut);
    // The next message is logged at once.
    void Reset();

private:
    uint64_t m_interval;
    bool m_passed = false;
    uint64_t m_lastNs = 0;
    uint64_t m_held = 0;
};
