/*
 * Keeps a locked list of started threads so that other code can refer to them by id. ThreadCreate
 * adds an entry, ThreadGetHandle shares its handle, and pthread_join takes the entry out before
 * waiting. An ended thread therefore stays listed until it is joined.
 */
#include "net/thread_registry.h"

#include "core/log.h"

#include <mutex>
#include <vector>

namespace {

struct RegistryEntry
{
    std::shared_ptr<Thread> handle;
    uint32_t id;
};

struct Registry
{
    std::recursive_mutex lock;
    std::vector<RegistryEntry> entries;
};

// Never destroyed: threads may still be joined after main returns.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

} // namespace

uint32_t ThreadCreate(Thread::Routine routine, void* arg)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    // Started under the lock, so a new thread that looks up its own id waits until its entry
    // exists.
    std::shared_ptr<Thread> handle = Thread::Start(routine, arg);
    if (!handle)
        return THREAD_ID_NONE;
    r.entries.push_back({handle, handle->Id()});
    return handle->Id();
}

std::shared_ptr<Thread> ThreadGetHandle(uint32_t id)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    for (const RegistryEntry& e : r.entries)
        if (e.id == id)
            return e.handle;
    return nullptr;
}

size_t ThreadRegistrySize()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::recursive_mutex> lock(r.lock);
    return r.entries.size();
}

int lib::pthread_join(uint32_t id, uint32_t* exitCode)
{
    std::shared_ptr<Thread> handle;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::recursive_mutex> lock(r.lock);
        for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
            if (it->id == id) {
                handle = std::move(it->handle);
                r.entries.erase(it);
                break;
            }
        }
    }
    if (!handle) {
        LogPrintf(L"pthread_join INVALID_HANDLE_VALUE\n");
        return 0;
    }
    // Joined after the lock is released; otherwise a thread using the registry on its way out
    // would deadlock with this wait.
    uint32_t code = handle->Join();
    if (exitCode)
        *exitCode = code;
    return 0;
}
