#include "plot/drawing_pool.h"

#include "core/log.h"
#include "core/page_turns.h"
#include "platform/clock.h"
#include "platform/scheduling.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace libimg {

namespace {

thread_local bool drawingthread = false;

class drawingpool {
public:
    static drawingpool& get()
    {
        static drawingpool pool(PageShare() - 1);
        return pool;
    }

    ~drawingpool()
    {
        {
            std::lock_guard hold(m);
            stopping = true;
        }
        work.notify_all();
        for (std::thread& t : threads)
            t.join();
    }

    size_t size() const { return threads.size(); }

    void run(size_t count, detail::taskfn fn, void* context)
    {
        if (count == 0)
            return;
        // A lone task, and any work when no worker could be started, run on
        // the caller.
        if (count == 1 || threads.empty()) {
            runhere(count, fn, context);
            return;
        }
        batch b(fn, context, count);
        {
            std::lock_guard hold(m);
            tasks.push_back(&b);
            wakeone();
        }
        runclaimed(b);
        std::unique_lock hold(m);
        leave(b);
        b.waiting = true;
        b.done.wait(hold, [&] { return b.next.load() >= b.count && b.users == 0; });
        // The drawing threads' time for the caller's draw is its page's.
        PageTurns::ChargeThisThread(std::chrono::nanoseconds(b.cpu));
        if (b.failure)
            std::rethrow_exception(b.failure);
    }

private:
    // A batch lives on its caller's stack. Its tasks are claimed by index
    // without the mutex; a drawing thread counts itself among the users
    // (under the mutex) before it claims any, and the caller returns only
    // once every index is claimed and no user is left, so no thread touches
    // the batch after that.
    struct batch {
        batch(detail::taskfn f, void* c, size_t n) : fn(f), context(c), count(n) {}

        detail::taskfn fn;
        void* context;
        size_t count;
        std::atomic<size_t> next{0}; // the next index to claim; past count when all are
        // Under the mutex:
        size_t users = 0;
        bool waiting = false;
        size_t failedat = SIZE_MAX;
        std::exception_ptr failure;
        uint64_t cpu = 0; // processor time of the drawing threads on it
        std::condition_variable done;
    };

    // Returns once every thread has started: the threads a client sees
    // after its first answer are all there are.
    explicit drawingpool(size_t want)
    {
        threads.reserve(want);
        try {
            while (threads.size() < want)
                threads.emplace_back([this] { worker(); });
        } catch (const std::system_error&) {
            LogPrintf(L"WARNING drawing threads: %u of %u started\n", unsigned(threads.size()), unsigned(want));
        }
        std::unique_lock hold(m);
        started.wait(hold, [&] { return ready == threads.size(); });
    }

    static void runhere(size_t count, detail::taskfn fn, void* context)
    {
        std::exception_ptr first;
        for (size_t i = 0; i < count; ++i) {
            try {
                fn(context, i);
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
        }
        if (first)
            std::rethrow_exception(first);
    }

    // Runs the batch's tasks as long as unclaimed ones are left.
    void runclaimed(batch& b)
    {
        for (size_t i; (i = b.next.fetch_add(1)) < b.count;) {
            try {
                b.fn(b.context, i);
            } catch (...) {
                std::lock_guard hold(m);
                if (i < b.failedat) {
                    b.failedat = i;
                    b.failure = std::current_exception();
                }
            }
        }
    }

    // With every index claimed, the batch leaves the queue (if no one took
    // it out before).
    void leave(batch& b)
    {
        const auto at = std::find(tasks.begin(), tasks.end(), &b);
        if (at != tasks.end())
            tasks.erase(at);
    }

    // One idle thread at a time: each that finds work wakes the next while
    // work remains, so a batch of small tasks that its caller runs alone
    // costs one wake-up, not one per task.
    void wakeone()
    {
        if (idle > 0)
            work.notify_one();
    }

    void worker()
    {
        drawingthread = true;
        WakeThisThreadWithoutPreempting();
        std::unique_lock hold(m);
        ++ready;
        started.notify_all();
        for (;;) {
            ++idle;
            work.wait(hold, [&] { return stopping || !tasks.empty(); });
            --idle;
            if (tasks.empty())
                return; // stopping, nothing left
            batch& b = *tasks.front();
            ++b.users;
            if (b.next.load() + 1 >= b.count)
                leave(b);
            if (!tasks.empty())
                wakeone();
            hold.unlock();
            const uint64_t cpuStart = ThreadCpuNs();
            runclaimed(b);
            const uint64_t cpu = ThreadCpuNs() - cpuStart;
            hold.lock();
            b.cpu += cpu;
            leave(b);
            if (--b.users == 0 && b.waiting)
                b.done.notify_all();
        }
    }

    std::mutex m;
    std::condition_variable work;
    std::condition_variable started;
    size_t ready = 0; // threads started
    std::deque<batch*> tasks;
    size_t idle = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
};

} // namespace

namespace detail {

void runbatch(size_t count, taskfn run, void* context)
{
    drawingpool::get().run(count, run, context);
}

} // namespace detail

size_t drawingthreads()
{
    return drawingpool::get().size();
}

bool ondrawingthread()
{
    return drawingthread;
}

} // namespace libimg
