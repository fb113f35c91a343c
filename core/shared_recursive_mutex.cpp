#include "core/shared_recursive_mutex.h"

#include "core/log.h"
#include "platform/thread_id.h"

#include <stdexcept>

namespace lib {

namespace {

[[noreturn]] void Fail(const wchar_t* logLine, const char* what)
{
    LogPrintf(logLine);
    throw std::runtime_error(what);
}

} // namespace

void shared_recursive_mutex::lock()
{
    std::unique_lock<std::mutex> g(guard);
    const uint32_t me = GetCurrentThreadId();
    if (readers.count(me))
        Fail(L"unique_lock error already in shared_lock from some id\n",
             "unique_lock error already in shared_lock from some id");
    changed.wait(g, [&] { return (exclusive_count == 0 || owner == me) && readers.empty(); });
    ++exclusive_count;
    owner = me;
}

void shared_recursive_mutex::unlock()
{
    std::unique_lock<std::mutex> g(guard);
    if (exclusive_count == 0)
        Fail(L"unique_unlock error count=0\n", "unique_unlock error count=0");
    if (owner != GetCurrentThreadId())
        Fail(L"unique_unlock error id\n", "unique_unlock error id");
    --exclusive_count;
    changed.notify_all();
}

void shared_recursive_mutex::lock_shared()
{
    std::unique_lock<std::mutex> g(guard);
    const uint32_t me = GetCurrentThreadId();
    changed.wait(g, [&] { return exclusive_count == 0 || owner == me; });
    ++readers[me];
}

bool shared_recursive_mutex::try_lock_shared()
{
    std::unique_lock<std::mutex> g(guard);
    const uint32_t me = GetCurrentThreadId();
    if (exclusive_count != 0 && owner != me)
        return false;
    ++readers[me];
    return true;
}

void shared_recursive_mutex::unlock_shared()
{
    std::unique_lock<std::mutex> g(guard);
    auto it = readers.find(GetCurrentThreadId());
    if (it == readers.end())
        Fail(L"shared_unlock error id\n", "shared_unlock error id");
    if (it->second == 0)
        Fail(L"shared_unlock error count=0\n", "shared_unlock error count=0");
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
            LogPrintf(L"~unique_lock error m_own!=0");
    }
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
            LogPrintf(L"~shared_lock error m_own!=0");
    }
}

} // namespace lib
