#include "core/line_queue.h"

#include "platform/clock.h"
#include "platform/thread.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace {
// Texts that come within this of the first are written at once: under a
// stream of them the writer wakes about once per gathering.
constexpr auto kGather = std::chrono::milliseconds(1);
} // namespace

std::shared_ptr<LineQueue> LineQueue::Make(std::unique_ptr<Sink> sink, size_t capacity, bool process,
                                           std::chrono::milliseconds stall)
{
    return std::shared_ptr<LineQueue>(new LineQueue(std::move(sink), capacity, process, stall));
}

LineQueue::LineQueue(std::unique_ptr<Sink> sink, size_t capacity, bool process, std::chrono::milliseconds stall)
    : m_sink(std::move(sink)), m_capacity(capacity), m_process(process), m_stall(stall)
{
}

LineQueue::~LineQueue()
{
    // The writer's own last reference: it cannot join itself.
    if (m_thread.joinable())
        m_thread.detach();
}

LineQueue::Clock::time_point LineQueue::Now() const
{
    return m_testNow ? m_testNow() : Clock::now();
}

void LineQueue::WaitUntil(std::unique_lock<std::mutex>& hold, std::condition_variable& cv, Clock::time_point until)
{
    if (m_testNow)
        cv.wait_for(hold, std::chrono::milliseconds(1));
    else
        cv.wait_until(hold, until);
}

// When a wait that began at since gives up for a write that does not move:
// the stall bound after the write last moved, or after since when no write
// is in progress.
LineQueue::Clock::time_point LineQueue::StallsAt(Clock::time_point since) const
{
    return (m_writing ? m_moved : std::max(m_moved, since)) + m_stall;
}

bool LineQueue::Stuck() const
{
    return m_writing && Now() >= m_moved + m_stall;
}

// A text longer than the whole queue goes alone.
bool LineQueue::HasRoom(size_t bytes) const
{
    return m_queue.empty() || m_queueBytes + bytes <= m_capacity;
}

void LineQueue::Start()
{
    if (m_running || m_callerWrites)
        return;
    m_running = true;
    try {
        // No signal reaches the writer: a shutdown signal goes to the thread
        // that waits for it, and a write past a file-size limit fails there.
        m_thread = StartSignalFreeThread([self = shared_from_this()] { Loop(self); });
        if (m_process)
            m_thread.detach();
    } catch (const std::system_error&) {
        m_running = false;
    }
}

void LineQueue::StartWriter()
{
    std::unique_lock hold(m_lock);
    Start();
    // A sink that does not answer holds this only up to the bound.
    m_done.wait_for(hold, kWriteBound, [this] { return m_begun || !m_running; });
}

LineQueue::Given LineQueue::Give(std::string text, Room room)
{
    const uint64_t count = m_sink->Count(text);
    std::unique_lock hold(m_lock);
    Start();
    if (!HasRoom(text.size()) && room == Room::WaitWhileMoving && !m_callerWrites) {
        const Clock::time_point since = Now();
        m_hurry = true;
        m_work.notify_one();
        ++m_waitingForRoom;
        while (!HasRoom(text.size()) && m_running) {
            const Clock::time_point until = StallsAt(since);
            if (Now() >= until)
                break;
            WaitUntil(hold, m_done, until);
        }
        --m_waitingForRoom;
    }
    uint64_t number = 0;
    // While a text waits for room, those that may be dropped take none of
    // it: else they could fill every room it waits for.
    if (!HasRoom(text.size()) || (room == Room::Drop && m_waitingForRoom > 0)) {
        m_lost += count;
    } else {
        m_queueBytes += text.size();
        // Stamped under the lock: the stamps follow the queue's order.
        m_queue.push_back(Line{SystemTime100ns(), std::exchange(m_lost, 0), count, std::move(text)});
        number = ++m_given;
    }
    const bool wake = m_idle;
    m_idle = false;
    const bool stuck = Stuck();
    if (m_callerWrites && !m_writing)
        WriteQueued(hold);
    else if (m_synchronous && number > 0)
        WaitDone(hold, number, kWhileMoving);
    hold.unlock();
    if (wake)
        m_work.notify_one();
    return Given{number, stuck};
}

bool LineQueue::WaitDone(std::unique_lock<std::mutex>& hold, uint64_t target, std::chrono::milliseconds wait)
{
    if (m_finished >= target || m_callerWrites)
        return true;
    Start();
    m_hurry = true;
    m_idle = false;
    m_work.notify_one();
    const Clock::time_point since = Now();
    const Clock::time_point deadline = wait == kWhileMoving ? Clock::time_point::max() : since + wait;
    for (;;) {
        if (m_finished >= target)
            return true;
        // No writer could be started: nothing will be written.
        if (!m_running)
            return false;
        const Clock::time_point until = std::min(deadline, StallsAt(since));
        if (Now() >= until)
            return false;
        WaitUntil(hold, m_done, until);
    }
}

bool LineQueue::Flush(std::chrono::milliseconds wait)
{
    std::unique_lock hold(m_lock);
    return WaitDone(hold, m_given, wait);
}

void LineQueue::SetBeforeWrite(std::function<void()> hook)
{
    std::unique_lock hold(m_lock);
    WaitDone(hold, m_given, kWriteBound);
    m_beforeWrite = std::move(hook);
}

void LineQueue::SetClockForTests(std::function<Clock::time_point()> now)
{
    std::unique_lock hold(m_lock);
    m_testNow = std::move(now);
}

// Under lock: what was given and is neither written nor counted in a
// note written.
uint64_t LineQueue::NotWritten() const
{
    uint64_t count = m_lost;
    for (const Line& line : m_queue)
        count += line.count + line.lostBefore;
    // The sink's own count is the writer's while it writes.
    return count + (m_writing ? m_inFlight - std::min(m_inFlightDone, m_inFlight) : m_sink->Unnoted());
}

uint64_t LineQueue::End(std::chrono::milliseconds wait)
{
    std::unique_lock hold(m_lock);
    const bool done = WaitDone(hold, m_given, wait);
    const uint64_t notWritten = NotWritten();
    m_ending = true;
    m_work.notify_one();
    hold.unlock();
    if (m_thread.joinable()) {
        // A write that has not returned cannot be waited for: the thread
        // goes on alone with the queue, which it holds itself.
        if (done)
            m_thread.join();
        else
            m_thread.detach();
    }
    return notWritten;
}

uint64_t LineQueue::EndOfProcess(std::chrono::milliseconds wait)
{
    std::unique_lock hold(m_lock);
    WaitDone(hold, m_given, wait);
    m_synchronous = true;
    return NotWritten();
}

void LineQueue::Loop(std::shared_ptr<LineQueue> self)
{
    LineQueue& q = *self;
    q.m_sink->Begin();
    std::unique_lock hold(q.m_lock);
    q.m_begun = true;
    q.m_done.notify_all();
    for (;;) {
        while (q.m_queue.empty() && !q.m_ending) {
            q.m_idle = true;
            q.m_work.wait(hold);
        }
        q.m_idle = false;
        if (q.m_queue.empty())
            break;
        const auto ready = [&q] { return q.m_hurry || q.m_ending || q.m_queueBytes >= q.m_capacity / 2; };
        if (!ready())
            q.m_work.wait_for(hold, kGather, ready);
        q.WriteQueued(hold);
    }
    q.m_running = false;
}

void LineQueue::WriteQueued(std::unique_lock<std::mutex>& hold)
{
    Batch batch;
    batch.swap(m_queue);
    m_queueBytes = 0;
    const uint64_t last = m_given;
    m_inFlight = m_sink->Unnoted();
    for (const Line& line : batch)
        m_inFlight += line.count + line.lostBefore;
    m_inFlightDone = 0;
    m_hurry = false;
    m_writing = true;
    m_moved = Now();
    // The hook as the batch began: a later one is for later writes.
    const Writing writing{m_beforeWrite, [this](uint64_t done) { Moved(done); }};
    // Waiters bound their wait by this write from now on, and there is room.
    m_done.notify_all();
    hold.unlock();

    m_sink->Write(batch, writing);
    batch.clear();

    hold.lock();
    m_writing = false;
    m_moved = Now();
    m_finished = last;
    m_done.notify_all();
}

void LineQueue::Moved(uint64_t done)
{
    std::lock_guard hold(m_lock);
    m_moved = Now();
    m_inFlightDone = done;
}

void LineQueue::LockForFork()
{
    std::unique_lock hold(m_lock);
    while (m_writing) {
        const Clock::time_point until = StallsAt(Now());
        if (Now() >= until)
            break;
        WaitUntil(hold, m_done, until);
    }
    hold.release();
}

void LineQueue::UnlockInParent()
{
    m_lock.unlock();
}

void LineQueue::ResetInChild()
{
    m_sink->AfterFork(m_writing);
    m_queue.clear();
    m_queueBytes = 0;
    m_finished = m_given;
    m_inFlightDone = 0;
    m_idle = false;
    m_hurry = false;
    m_waitingForRoom = 0;
    m_writing = false;
    m_running = false;
    m_callerWrites = true;
    // Waiters of the parent's threads are not in this process.
    new (&m_work) std::condition_variable;
    new (&m_done) std::condition_variable;
    m_lock.unlock();
}
