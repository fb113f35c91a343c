#include "core/line_queue_fork.h"

#include "platform/thread.h"

#include <array>
#include <atomic>
#include <mutex>

namespace {

// The log's queue and the console's.
constexpr size_t kQueues = 4;
// Kept for the life of the process: never destroyed.
std::array<std::shared_ptr<LineQueue>, kQueues>* g_queues = nullptr;
std::atomic<size_t> g_count{0};

void Prepare()
{
    // In the order they came: no thread takes two queues' locks.
    for (size_t i = 0; i < g_count.load(); ++i)
        (*g_queues)[i]->LockForFork();
}

void Parent()
{
    for (size_t i = g_count.load(); i-- > 0;)
        (*g_queues)[i]->UnlockInParent();
}

void Child()
{
    for (size_t i = g_count.load(); i-- > 0;)
        (*g_queues)[i]->ResetInChild();
}

} // namespace

void KeepAcrossFork(std::shared_ptr<LineQueue> queue)
{
    static std::mutex& lock = *new std::mutex;
    std::lock_guard hold(lock);
    if (!g_queues) {
        g_queues = new std::array<std::shared_ptr<LineQueue>, kQueues>;
        RegisterForkHandlers(Prepare, Parent, Child);
    }
    const size_t n = g_count.load();
    if (n == kQueues)
        return;
    (*g_queues)[n] = std::move(queue);
    g_count.store(n + 1);
}
