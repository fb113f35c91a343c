#include "plot/drawing_pool.h"

#include "core/log.h"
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

// A redraw's series run side by side even where the process has fewer
// processors than this.
constexpr size_t kFewestThreads = 4;

thread_local bool drawingthread = false;

class drawingpool {
public:
    static drawingpool& get()
    {
        static drawingpool pool(std::max(kFewestThreads, UsableProcessors()));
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

    void run(size_t count, detail::taskfn fn, void* context, bool callerhelps)
    {
        if (count == 0)
            return;
        // A lone task, a job asked for on a drawing thread, and any work when
        // no worker could be started run on the caller.
        if ((callerhelps && count == 1) || (!callerhelps && drawingthread) || threads.empty()) {
            runhere(count, fn, context);
            return;
        }
        batch b{fn, context, count};
        std::deque<batch*>& queue = callerhelps ? tasks : jobs;
        std::unique_lock hold(m);
        queue.push_back(&b);
        wake(callerhelps ? count - 1 : 1);
        if (callerhelps)
            while (b.next < b.count)
                runone(b, claim(b, queue), hold);
        b.done.wait(hold, [&] { return b.ended == b.count; });
        if (b.failure)
            std::rethrow_exception(b.failure);
    }

private:
    // A batch lives on its caller's stack until its last task has ended; the
    // fields are the pool's, under its mutex.
    struct batch {
        batch(detail::taskfn f, void* c, size_t n) : fn(f), context(c), count(n) {}

        detail::taskfn fn;
        void* context;
        size_t count;
        size_t next = 0;  // first index nobody has claimed
        size_t ended = 0;
        size_t failedat = SIZE_MAX;
        std::exception_ptr failure;
        std::condition_variable done;
    };

    // Returns once every thread has lowered its priority: no drawing is
    // done before, and the threads a client sees after its first answer are
    // all there are.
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
        started.wait(hold, [&] { return lowered == threads.size(); });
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

    // Takes the batch's next index; the batch leaves its queue with the last.
    static size_t claim(batch& b, std::deque<batch*>& queue)
    {
        const size_t i = b.next++;
        if (b.next == b.count)
            queue.erase(std::find(queue.begin(), queue.end(), &b));
        return i;
    }

    // Runs task i with the mutex released and counts it ended.
    void runone(batch& b, size_t i, std::unique_lock<std::mutex>& hold)
    {
        hold.unlock();
        std::exception_ptr failure;
        try {
            b.fn(b.context, i);
        } catch (...) {
            failure = std::current_exception();
        }
        hold.lock();
        if (failure && i < b.failedat) {
            b.failedat = i;
            b.failure = failure;
        }
        // The caller may return as soon as it sees the count, so this is the
        // last touch of the batch.
        if (++b.ended == b.count)
            b.done.notify_all();
    }

    void wake(size_t wanted)
    {
        for (size_t k = std::min(wanted, idle); k > 0; --k)
            work.notify_one();
    }

    void worker()
    {
        drawingthread = true;
        if (!LowerThisThreadPriority(kDrawingNice) && !warned.exchange(true))
            LogPrintf(L"WARNING drawing threads keep the priority of the process\n");
        std::unique_lock hold(m);
        ++lowered;
        started.notify_all();
        for (;;) {
            ++idle;
            work.wait(hold, [&] { return stopping || !tasks.empty() || !jobs.empty(); });
            --idle;
            // A running redraw's series first: it holds the plot lock.
            std::deque<batch*>* queue = !tasks.empty() ? &tasks : !jobs.empty() ? &jobs : nullptr;
            if (!queue)
                return; // stopping, nothing left
            batch& b = *queue->front();
            runone(b, claim(b, *queue), hold);
        }
    }

    std::mutex m;
    std::condition_variable work;
    std::condition_variable started;
    size_t lowered = 0; // threads past their change of priority
    std::deque<batch*> tasks; // batches whose caller takes part
    std::deque<batch*> jobs;  // whole drawing jobs, one task each
    size_t idle = 0;
    bool stopping = false;
    std::atomic<bool> warned{false};
    std::vector<std::thread> threads;
};

} // namespace

namespace detail {

void runbatch(size_t count, taskfn run, void* context, bool callerhelps)
{
    drawingpool::get().run(count, run, context, callerhelps);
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
