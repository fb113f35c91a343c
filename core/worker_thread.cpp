/*
 * Jobs pass from Run through a queue to Loop on a single thread, which the first Run starts. The
 * queue and the flags are guarded by m_mutex, while m_given, the count of jobs ever queued, is
 * also read without it by the spin. Loop goes to sleep only after finding the queue empty under
 * the mutex.
 */
#include "core/worker_thread.h"

WorkerThread::WorkerThread(std::chrono::microseconds spin) : m_spin(spin) {}

WorkerThread::~WorkerThread()
{
    {
        std::lock_guard hold(m_mutex);
        m_ending = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

std::future<bool> WorkerThread::Run(Job job)
{
    std::future<bool> result = job.get_future();
    bool wake = false;
    {
        std::lock_guard hold(m_mutex);
        if (!m_thread.joinable())
            m_thread = std::thread(&WorkerThread::Loop, this);
        m_jobs.push_back(std::move(job));
        m_given.fetch_add(1, std::memory_order_release);
        // Read under the mutex: a worker that is not sleeping looks at the queue again before it
        // sleeps, so it needs no notify.
        wake = m_sleeping;
    }
    if (wake)
        m_wake.notify_one();
    return result;
}

void WorkerThread::SpinForJob(uint64_t given)
{
    if (m_spin.count() <= 0)
        return;
    const auto end = std::chrono::steady_clock::now() + m_spin;
    do {
        if (m_given.load(std::memory_order_acquire) != given)
            return;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < end);
}

void WorkerThread::Loop()
{
    std::unique_lock hold(m_mutex);
    for (;;) {
        if (!m_jobs.empty()) {
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            const bool more = !m_jobs.empty();
            // Taken before the mutex is released: a job queued while this one runs raises the
            // count, say from 5 to 6, and the spin returns at once.
            const uint64_t given = m_given.load(std::memory_order_relaxed);
            hold.unlock();
            // What the job throws is stored in its future.
            job();
            job = Job();
            if (!more)
                SpinForJob(given);
            hold.lock();
            continue;
        }
        // Tested only when the queue is empty, so jobs queued before the end still run.
        if (m_ending)
            return;
        m_sleeping = true;
        m_wake.wait(hold, [this] { return !m_jobs.empty() || m_ending; });
        m_sleeping = false;
    }
}
