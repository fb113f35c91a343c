#include "core/bounded_jobs.h"

#include "core/log.h"
#include "core/log_text.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

struct BoundedJobs::Job {
    Work work;
    std::wstring what;
    // Under the state's lock.
    bool begun = false;
    bool done = false;
    bool givenUp = false;
    Clock::time_point givenUpAt;
    // Its commit said yes; its result is visible, since when.
    bool committed = false;
    bool landed = false;
    Clock::time_point landedAt;
    // Written by the thread before done, read by the caller after it.
    std::exception_ptr error;
};

struct BoundedJobs::State {
    explicit State(unsigned threads) : max(std::max(threads, 1u)) {}

    const unsigned max;
    std::mutex lock;
    std::condition_variable changed;
    // Under lock.
    std::deque<Ticket> queue;
    std::vector<std::thread> threads;
    // The work each thread runs, if any, by the thread's index.
    std::vector<Ticket> current;
    size_t idle = 0;
    bool ending = false;
    std::chrono::milliseconds bound = kBound;
    std::function<void()> gate;
    std::function<void()> commitGate;
};

BoundedJobs::Commit::Commit(State& state, Job& job, std::function<void()> gate)
    : m_state(&state), m_job(&job), m_gate(std::move(gate))
{
}

bool BoundedJobs::Commit::operator()() const
{
    {
        std::lock_guard may(m_state->lock);
        if (m_job->givenUp)
            return false;
        m_job->committed = true;
    }
    if (m_gate)
        m_gate();
    return true;
}

void BoundedJobs::Commit::Landed() const
{
    std::lock_guard hold(m_state->lock);
    m_job->landed = true;
    m_job->landedAt = Clock::now();
}

BoundedJobs::BoundedJobs(unsigned threads) : m_state(std::make_shared<State>(threads)) {}

BoundedJobs::~BoundedJobs()
{
    State& s = *m_state;
    std::vector<std::thread> threads;
    std::vector<bool> busy;
    std::vector<std::wstring> underWay;
    {
        std::lock_guard hold(s.lock);
        s.ending = true;
        // No caller waits any more: what has not begun never runs, and
        // what runs makes nothing visible.
        for (const Ticket& job : s.queue)
            job->givenUp = true;
        s.queue.clear();
        for (const Ticket& job : s.current) {
            busy.push_back(job != nullptr);
            if (!job)
                continue;
            job->givenUp = true;
            if (job->committed && !job->landed && !job->what.empty())
                underWay.push_back(job->what);
        }
        threads.swap(s.threads);
    }
    s.changed.notify_all();
    // Past its commit: what it makes visible may still appear, unseen.
    for (const std::wstring& what : underWay)
        LogPrintf(L"WARNING %s still being written at the end: it may yet land\n", LogText(what));
    for (size_t i = 0; i < threads.size(); ++i) {
        // A piece that does not return (a file system that stopped
        // answering) cannot be waited for: its thread goes on alone, with
        // the state it holds.
        if (busy[i])
            threads[i].detach();
        else
            threads[i].join();
    }
}

void BoundedJobs::SetBound(std::chrono::milliseconds bound)
{
    std::lock_guard hold(m_state->lock);
    m_state->bound = bound;
}

std::chrono::milliseconds BoundedJobs::Bound() const
{
    std::lock_guard hold(m_state->lock);
    return m_state->bound;
}

void BoundedJobs::SetGate(std::function<void()> gate)
{
    std::lock_guard hold(m_state->lock);
    m_state->gate = std::move(gate);
}

void BoundedJobs::SetCommitGate(std::function<void()> gate)
{
    std::lock_guard hold(m_state->lock);
    m_state->commitGate = std::move(gate);
}

BoundedJobs::Ticket BoundedJobs::Give(Work work, std::wstring what)
{
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->what = std::move(what);
    State& s = *m_state;
    {
        std::lock_guard hold(s.lock);
        s.queue.push_back(job);
        if (s.idle < s.queue.size() && s.threads.size() < s.max) {
            s.current.push_back(nullptr);
            try {
                s.threads.emplace_back(&BoundedJobs::Loop, m_state, s.threads.size());
            } catch (...) {
                s.current.pop_back();
                s.queue.pop_back();
                throw;
            }
            ++s.idle;
        }
    }
    s.changed.notify_all();
    return job;
}

bool BoundedJobs::Wait(const Ticket& job, Clock::time_point deadline)
{
    State& s = *m_state;
    std::unique_lock hold(s.lock);
    if (!s.changed.wait_until(hold, deadline, [&] { return job->done; })) {
        job->givenUp = true;
        job->givenUpAt = Clock::now();
        if (!job->begun)
            s.queue.erase(std::remove(s.queue.begin(), s.queue.end(), job), s.queue.end());
        return false;
    }
    if (job->error)
        std::rethrow_exception(job->error);
    return true;
}

bool BoundedJobs::Run(Work work)
{
    const Clock::time_point deadline = Clock::now() + Bound();
    return Wait(Give(std::move(work)), deadline);
}

void BoundedJobs::Loop(std::shared_ptr<State> state, size_t index)
{
    State& s = *state;
    std::unique_lock hold(s.lock);
    for (;;) {
        s.changed.wait(hold, [&] { return s.ending || !s.queue.empty(); });
        if (s.ending)
            return;
        const Ticket job = s.queue.front();
        s.queue.pop_front();
        job->begun = true;
        --s.idle;
        s.current[index] = job;
        const std::function<void()> gate = s.gate;
        const Commit commit(s, *job, s.commitGate);
        hold.unlock();

        try {
            if (gate)
                gate();
            job->work(commit);
        } catch (...) {
            job->error = std::current_exception();
        }
        // What the work holds goes with it, not with its caller's ticket.
        job->work = nullptr;

        hold.lock();
        job->done = true;
        s.current[index] = nullptr;
        ++s.idle;
        s.changed.notify_all();
        // Its caller was told it was not written: the log tells otherwise.
        // Not once the runner has gone, which has no caller to answer.
        if (job->landed && job->givenUp && !s.ending && !job->what.empty()) {
            const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(job->landedAt - job->givenUpAt, Clock::duration::zero()));
            const std::wstring what = job->what;
            hold.unlock();
            LogPrintf(L"WARNING %s written after all, %g s late\n", LogText(what), double(late.count()) / 1000.0);
            hold.lock();
        }
    }
}
