/*
 * Builds a recursive mutex from a ticket queue: lock() draws a ticket and sleeps until the mutex
 * is free and that ticket is next, and the last unlock() wakes the waiters. m_guard protects the
 * owner, the depth and both ticket counters; it is held only while they are read or changed, not
 * for the length of a hold. The sanitizer calls bracket these steps from outside the guard.
 */
#include "core/hand_over_mutex.h"

#include "core/tsan_annotations.h"
#include "platform/thread_id.h"

#include <stdexcept>

namespace {

// ThreadSanitizer sees one recursive mutex, not the guard and condition
// variable it is made of, so that its lock-order checks keep covering it.
#if defined(TOVRIN_TSAN_ANNOTATIONS)
void PreLock(void* m, bool tried) { __tsan_mutex_pre_lock(m, tried ? __tsan_mutex_try_lock : 0); }
void PostLock(void* m, bool tried, bool got)
{
    unsigned flags = tried ? __tsan_mutex_try_lock : 0;
    if (!got)
        flags |= __tsan_mutex_try_lock_failed;
    __tsan_mutex_post_lock(m, flags, 0);
}
void PreUnlock(void* m) { __tsan_mutex_pre_unlock(m, 0); }
void PostUnlock(void* m) { __tsan_mutex_post_unlock(m, 0); }
void Create(void* m) { __tsan_mutex_create(m, __tsan_mutex_write_reentrant | __tsan_mutex_not_static); }
void Destroy(void* m) { __tsan_mutex_destroy(m, __tsan_mutex_not_static); }
#else
void PreLock(void*, bool) {}
void PostLock(void*, bool, bool) {}
void PreUnlock(void*) {}
void PostUnlock(void*) {}
void Create(void*) {}
void Destroy(void*) {}
#endif

} // namespace

HandOverMutex::HandOverMutex() { Create(this); }

HandOverMutex::~HandOverMutex() { Destroy(this); }

void HandOverMutex::lock()
{
    PreLock(this, false);
    {
        std::unique_lock g(m_guard);
        const uint32_t me = GetCurrentThreadId();
        // The holder must not draw a ticket: it would wait for its own release.
        if (m_depth != 0 && m_owner == me) {
            ++m_depth;
        } else {
            const uint64_t ticket = m_nextTicket++;
            // m_serving moves on when a ticket acquires, not at the release, so the next ticket
            // already matches during a hold; the depth test keeps it waiting.
            m_released.wait(g, [&] { return m_depth == 0 && m_serving == ticket; });
            ++m_serving;
            m_owner = me;
            m_depth = 1;
        }
    }
    PostLock(this, false, true);
}

bool HandOverMutex::try_lock()
{
    PreLock(this, true);
    bool got = false;
    {
        std::lock_guard g(m_guard);
        const uint32_t me = GetCurrentThreadId();
        if (m_depth != 0 && m_owner == me) {
            ++m_depth;
            got = true;
        } else if (m_depth == 0 && m_serving == m_nextTicket) {
            // Both counters advance, as if a ticket were drawn and served at once, so the count of
            // waiters stays 0.
            ++m_nextTicket;
            ++m_serving;
            m_owner = me;
            m_depth = 1;
            got = true;
        }
    }
    PostLock(this, true, got);
    return got;
}

void HandOverMutex::unlock()
{
    {
        // Only the holder changes the owner away from itself.
        std::lock_guard g(m_guard);
        // The check comes before PreUnlock, so the sanitizer is not told of an unlock that is
        // refused.
        if (m_depth == 0 || m_owner != GetCurrentThreadId())
            throw std::logic_error("HandOverMutex: unlock by a thread that does not hold it");
    }
    PreUnlock(this);
    bool wake = false;
    {
        std::lock_guard g(m_guard);
        if (--m_depth == 0) {
            m_owner = 0;
            // Unequal counters mean tickets are waiting. Waking just one thread could pick a later
            // ticket, which would sleep again while the next one slept on.
            wake = m_serving != m_nextTicket;
        }
    }
    // Every waiter looks; only the next ticket goes on.
    if (wake)
        m_released.notify_all();
    PostUnlock(this);
}

uint32_t HandOverMutex::Waiting()
{
    std::lock_guard g(m_guard);
    // With m_serving 5 and m_nextTicket 7, tickets 5 and 6 are waiting.
    return uint32_t(m_nextTicket - m_serving);
}
