// Events (manual and auto reset) and waits on one or several of them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

class Event
{
public:
    explicit Event(bool manualReset = true, bool initialState = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    bool IsManualReset() const { return m_manualReset; }

private:
    friend uint32_t WaitForEvents(std::span<Event* const> events, uint32_t timeoutMs);
    bool m_manualReset;
    bool m_state; // guarded by the events' shared mutex
};

// Waits until one of the events is set, the first in list order winning.
// Returns WAIT_OBJECT_0 + index (an auto-reset event is reset by the wait),
// WAIT_TIMEOUT, or WAIT_FAILED with last error 6 when an event is null or the
// list is empty. INFINITE waits without a limit.
uint32_t WaitForEvents(std::span<Event* const> events, uint32_t timeoutMs);
uint32_t WaitForEvents(std::initializer_list<Event*> events, uint32_t timeoutMs);
uint32_t WaitForEvent(Event& event, uint32_t timeoutMs);
