#include "core/shared_recursive_mutex.h"

#include "core/log.h"
#include "core/tsan_annotations.h"
#include "platform/thread_id.h"

#include <stdexcept>

namespace lib {

namespace {

[[noreturn]] void Fail(const wchar_t* logLine, const char* what)
{
    LogPrintf(logLine);
    throw std::runtime_error(what);
}

// ThreadSanitizer sees the lock as a reader/writer lock, not as the guard
// mutex and condition variable it is made of: the guard's own hand-overs
// would order every holder after every earlier one, readers included, and
// hide races between readers. The exclusive owner's shared holds ride on its
// exclusive hold; they become read holds when the exclusive hold ends first.
// Without the sanitizer every call below is empty.
#if defined(TOVRIN_TSAN_ANNOTATIONS)
constexpr unsigned kCreate = __tsan_mutex_write_reentrant | __tsan_mutex_read_reentrant |
                             __tsan_mutex_not_static;
constexpr unsigned kRead = __tsan_mutex_read_lock;
constexpr unsigned kTry = __tsan_mutex_try_lock;
constexpr unsigned kFailed = __tsan_mutex_try_lock_failed;
// A try lock that fails at once: brackets code the sanitizer must not see.
constexpr unsigned kQuiet = kTry;

// One lock operation: announced before it may wait, acquired (or failed)
// when the scope ends, after the guard mutex is released.
class LockAnnouncement {
public:
    LockAnnouncement(void* m, unsigned flags) : m_m(m), m_flags(flags)
    {
        __tsan_mutex_pre_lock(m_m, m_flags);
    }
    ~LockAnnouncement()
    {
        __tsan_mutex_post_lock(m_m, m_acquired ? m_flags : (m_flags | kFailed), 0);
    }
    void Acquired() { m_acquired = true; }

private:
    void* m_m;
    unsigned m_flags;
    bool m_acquired = false;
};

// One unlock operation: quiet while it checks, the release announced before
// the guard lets another thread in; shared holds of a downgrade announced
// when the scope ends, after the guard mutex is released.
class UnlockAnnouncement {
public:
    explicit UnlockAnnouncement(void* m) : m_m(m) { __tsan_mutex_pre_lock(m_m, kQuiet); }
    ~UnlockAnnouncement()
    {
        if (m_released)
            __tsan_mutex_post_unlock(m_m, m_flags);
        else
            __tsan_mutex_post_lock(m_m, kQuiet | kFailed, 0);
        for (uint32_t i = 0; i < m_readsAfter; ++i) {
            __tsan_mutex_pre_lock(m_m, kRead);
            __tsan_mutex_post_lock(m_m, kRead, 0);
        }
    }
    void Released(bool shared)
    {
        __tsan_mutex_post_lock(m_m, kQuiet | kFailed, 0);
        m_flags = shared ? kRead : 0;
        __tsan_mutex_pre_unlock(m_m, m_flags);
        m_released = true;
    }
    void SharedHoldsRemain(uint32_t n) { m_readsAfter = n; }

private:
    void* m_m;
    unsigned m_flags = 0;
    bool m_released = false;
    uint32_t m_readsAfter = 0;
};

// A shared hold taken again by a thread that already holds the lock never
// waits, so it orders nothing: announced as a try lock, it adds no edge to
// the sanitizer's lock-order graph (a plot holds its series' locks and takes
// each again while it draws). The look is made inside a quiet bracket.
template <class Holds>
unsigned ReentryFlag(void* m, Holds holds)
{
    __tsan_mutex_pre_lock(m, kQuiet);
    const bool again = holds();
    __tsan_mutex_post_lock(m, kQuiet | kFailed, 0);
    return again ? kTry : 0;
}

void AnnounceCreate(void* m) { __tsan_mutex_create(m, kCreate); }
void AnnounceDestroy(void* m) { __tsan_mutex_destroy(m, __tsan_mutex_not_static); }
#else
constexpr unsigned kRead = 0;
constexpr unsigned kTry = 0;

class LockAnnouncement {
public:
    LockAnnouncement(void*, unsigned) {}
    void Acquired() {}
};

class UnlockAnnouncement {
public:
    explicit UnlockAnnouncement(void*) {}
    void Released(bool) {}
    void SharedHoldsRemain(uint32_t) {}
};

template <class Holds>
unsigned ReentryFlag(void*, Holds)
{
    return 0;
}

void AnnounceCreate(void*) {}
void AnnounceDestroy(void*) {}
#endif

} // namespace

shared_recursive_mutex::shared_recursive_mutex(preference p) : m_preference(p) { AnnounceCreate(this); }

shared_recursive_mutex::~shared_recursive_mutex() { AnnounceDestroy(this); }

void shared_recursive_mutex::lock()
{
    LockAnnouncement announce(this, 0);
    std::unique_lock<std::mutex> g(guard);
    const uint32_t me = GetCurrentThreadId();
    if (readers.count(me))
        Fail(L"unique_lock error already in shared_lock from some id\n",
             "unique_lock error already in shared_lock from some id");
    auto free = [&] { return (exclusive_count == 0 || owner == me) && readers.empty(); };
    if (!free()) {
        ++waiting_writers;
        changed.wait(g, free);
        --waiting_writers;
    }
    ++exclusive_count;
    owner = me;
    announce.Acquired();
}

bool shared_recursive_mutex::try_lock()
{
    LockAnnouncement announce(this, kTry);
    std::lock_guard<std::mutex> g(guard);
    const uint32_t me = GetCurrentThreadId();
    if (readers.count(me))
        Fail(L"unique_lock error already in shared_lock from some id\n",
             "unique_lock error already in shared_lock from some id");
    if ((exclusive_count != 0 && owner != me) || !readers.empty())
        return false;
    ++exclusive_count;
    owner = me;
    announce.Acquired();
    return true;
}

void shared_recursive_mutex::unlock()
{
    UnlockAnnouncement announce(this);
    std::unique_lock<std::mutex> g(guard);
    const uint32_t me = GetCurrentThreadId();
    if (exclusive_count == 0)
        Fail(L"unique_unlock error count=0\n", "unique_unlock error count=0");
    if (owner != me)
        Fail(L"unique_unlock error id\n", "unique_unlock error id");
    announce.Released(false);
    if (--exclusive_count == 0) {
        auto it = readers.find(me);
        if (it != readers.end())
            announce.SharedHoldsRemain(it->second);
    }
    changed.notify_all();
}

bool shared_recursive_mutex::mayshare(uint32_t me) const
{
    if (exclusive_count != 0)
        return owner == me;
    return m_preference == preference::none || waiting_writers == 0 || readers.count(me) != 0;
}

bool shared_recursive_mutex::holds(uint32_t me)
{
    std::lock_guard<std::mutex> g(guard);
    return readers.count(me) != 0 || (exclusive_count != 0 && owner == me);
}

void shared_recursive_mutex::lock_shared()
{
    LockAnnouncement announce(this, kRead | ReentryFlag(this, [this] { return holds(GetCurrentThreadId()); }));
    std::unique_lock<std::mutex> g(guard);
    const uint32_t me = GetCurrentThreadId();
    if (!mayshare(me)) {
        ++waiting_readers;
        changed.wait(g, [&] { return mayshare(me); });
        --waiting_readers;
    }
    ++readers[me];
    if (exclusive_count == 0)
        announce.Acquired();
}

bool shared_recursive_mutex::try_lock_shared()
{
    LockAnnouncement announce(this, kRead | kTry);
    std::lock_guard<std::mutex> g(guard);
    const uint32_t me = GetCurrentThreadId();
    // A waiting writer does not refuse a try: only a holder does.
    if (exclusive_count != 0 && owner != me)
        return false;
    ++readers[me];
    if (exclusive_count == 0)
        announce.Acquired();
    return true;
}

void shared_recursive_mutex::unlock_shared()
{
    UnlockAnnouncement announce(this);
    std::unique_lock<std::mutex> g(guard);
    auto it = readers.find(GetCurrentThreadId());
    if (it == readers.end())
        Fail(L"shared_unlock error id\n", "shared_unlock error id");
    if (it->second == 0)
        Fail(L"shared_unlock error count=0\n", "shared_unlock error count=0");
    if (exclusive_count == 0)
        announce.Released(true);
    if (--it->second == 0)
        readers.erase(it);
    changed.notify_all();
}
unique_lock::unique_lock(shared_recursive_mutex& mutex) : m(&mutex)
{
    m->lock();
    m_own = 1;
}

unique_lock::~unique_lock()
{
    if (m_own != 0) {
        m->unlock();
        if (--m_own != 0)
            LogPrintf(L"~unique_lock error m_own!=0\n");
    }
}

unique_lock::unique_lock(shared_recursive_mutex& mutex, std::try_to_lock_t) : m(&mutex)
{
    if (m->try_lock())
        m_own = 1;
}

shared_lock::shared_lock(shared_recursive_mutex& mutex) : m(&mutex)
{
    m->lock_shared();
    m_own = 1;
}

shared_lock::shared_lock(shared_recursive_mutex& mutex, std::try_to_lock_t) : m(&mutex)
{
    if (m->try_lock_shared())
        m_own = 1;
}

shared_lock::~shared_lock()
{
    if (m_own != 0) {
        m->unlock_shared();
        if (--m_own != 0)
            LogPrintf(L"~shared_lock error m_own!=0\n");
    }
}

} // namespace lib
