#include "platform/event.h"

#include "platform/lasterror.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// All events share one mutex and one condition variable: a wait on several
// events then needs no registration with each of them. Never destroyed, so
// threads may use events during static destruction.
struct EventHub
{
    std::mutex mutex;
    std::condition_variable changed;
};

EventHub& Hub()
{
    static EventHub* hub = new EventHub;
    return *hub;
}

} // namespace

Event::Event(bool manualReset, bool initialState)
    : m_manualReset(manualReset), m_state(initialState)
{
}

void Event::Set()
{
    EventHub& hub = Hub();
    {
        std::lock_guard<std::mutex> lock(hub.mutex);
        m_state = true;
    }
    hub.changed.notify_all();
}

void Event::Reset()
{
    std::lock_guard<std::mutex> lock(Hub().mutex);
    m_state = false;
}

bool Event::IsSet() const
{
    std::lock_guard<std::mutex> lock(Hub().mutex);
    return m_state;
}

uint32_t WaitForEvents(std::span<Event* const> events, uint32_t timeoutMs)
{
    if (events.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    for (Event* e : events) {
        if (!e) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    EventHub& hub = Hub();
    // The first set event in list order; an auto-reset one is consumed.
    auto takeSignalled = [&]() -> uint32_t {
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i]->m_state) {
                if (!events[i]->m_manualReset)
                    events[i]->m_state = false;
                return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
            }
        }
        return WAIT_TIMEOUT;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(hub.mutex);
    for (;;) {
        uint32_t result = takeSignalled();
        if (result != WAIT_TIMEOUT)
            return result;
        if (timeoutMs == INFINITE)
            hub.changed.wait(lock);
        else if (hub.changed.wait_until(lock, deadline) == std::cv_status::timeout)
            return takeSignalled(); // a Set may have raced the time-out
    }
}

uint32_t WaitForEvents(std::initializer_list<Event*> events, uint32_t timeoutMs)
{
    return WaitForEvents(std::span<Event* const>(events.begin(), events.size()), timeoutMs);
}

uint32_t WaitForEvent(Event& event, uint32_t timeoutMs)
{
    Event* one[] = {&event};
    return WaitForEvents(std::span<Event* const>(one), timeoutMs);
}
