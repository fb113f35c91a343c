#include "core/normal_priority.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace normalpriority {

namespace {

class Runner {
public:
    Runner() : m_maker([this] { Make(); }) {}

    void Run(const std::function<void()>& job)
    {
        Slot slot(&job);
        std::unique_lock hold(m_lock);
        m_queue.push_back(&slot);
        // Every job its own thread: a long one (a firmware update) never
        // holds up another client's.
        if (m_queue.size() > m_idle + m_wanted) {
            ++m_wanted;
            m_makeMore.notify_one();
        } else {
            m_work.notify_one();
        }
        slot.ended.wait(hold, [&] { return slot.done; });
        if (slot.failure)
            std::rethrow_exception(slot.failure);
    }

private:
    // Lives on the caller's stack until done is set under the lock.
    struct Slot {
        explicit Slot(const std::function<void()>* j) : job(j) {}

        const std::function<void()>* job;
        bool done = false;
        std::exception_ptr failure;
        std::condition_variable ended;
    };

    // The threads it starts inherit its priority, the process's own.
    void Make()
    {
        std::unique_lock hold(m_lock);
        for (;;) {
            m_makeMore.wait(hold, [&] { return m_wanted > 0; });
            --m_wanted;
            try {
                std::thread(&Runner::Work, this).detach();
            } catch (const std::system_error&) {
                // No thread to be had: the job runs here.
                if (!m_queue.empty())
                    RunFront(hold);
            }
        }
    }

    void Work()
    {
        std::unique_lock hold(m_lock);
        for (;;) {
            ++m_idle;
            m_work.wait(hold, [&] { return !m_queue.empty(); });
            --m_idle;
            RunFront(hold);
        }
    }

    // Takes the first job out and runs it without the lock.
    void RunFront(std::unique_lock<std::mutex>& hold)
    {
        Slot& slot = *m_queue.front();
        m_queue.pop_front();
        hold.unlock();
        std::exception_ptr failure;
        try {
            (*slot.job)();
        } catch (...) {
            failure = std::current_exception();
        }
        hold.lock();
        slot.failure = failure;
        slot.done = true;
        slot.ended.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_makeMore;
    std::deque<Slot*> m_queue;
    size_t m_idle = 0;
    size_t m_wanted = 0;
    std::thread m_maker;
};

// Never destroyed: its threads wait for work until the process ends, and a
// job still running then (a command's write on a disk that does not answer)
// cannot hold up the end.
Runner& TheRunner()
{
    static Runner* const runner = new Runner;
    return *runner;
}

} // namespace

void Prepare()
{
    TheRunner();
}

void Run(const std::function<void()>& job)
{
    TheRunner().Run(job);
}

} // namespace normalpriority
