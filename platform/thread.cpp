/*
 * Runs a routine on its own thread and keeps that thread alive after the routine returns, until
 * its handle is joined or dropped. Start waits for the new thread to publish its id. The thread
 * then stores the exit code, sets the ended event and parks on the condition variable. Join and
 * the destructor both set released to let it go.
 */
#include "platform/thread.h"

#include "platform/lasterror.h"
#include "platform/thread_id.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

// Owned jointly by the handle and the thread body, so the mutex and condition variable outlive
// whichever of them goes first.
struct Thread::State
{
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t id = 0;
    bool started = false;   // id is known
    bool released = false;  // the thread may leave (joined or abandoned)
    std::atomic<uint32_t> exitCode{0};
};

Thread::Thread() : m_state(std::make_shared<State>()), m_ended(true, false) {}

// Dropping the handle without Join detaches the thread, since destroying a joinable std::thread
// would terminate the process.
Thread::~Thread()
{
    State& s = *m_state;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.released = true;
    }
    s.changed.notify_all();
    if (s.thread.joinable())
        s.thread.detach();
}

std::shared_ptr<Thread> Thread::Start(Routine routine, void* arg)
{
    std::shared_ptr<Thread> handle(new Thread);
    std::shared_ptr<State> state = handle->m_state;
    Event* ended = &handle->m_ended;
    // The handle outlives the routine's use of "ended": the thread holds its
    // own reference until it is released, which happens only after the handle
    // is joined or destroyed.
    std::shared_ptr<Thread> keep = handle;
    try {
        state->thread = std::thread([state, routine, arg, ended, keep]() mutable {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->id = GetCurrentThreadId();
                state->started = true;
            }
            state->changed.notify_all();
            // Stored before the event is set, so a waiter woken by it reads the final code.
            state->exitCode = routine(arg);
            ended->Set();
            keep.reset(); // from here on the handle may go away
            std::unique_lock<std::mutex> lock(state->mutex);
            // The predicate also covers a release made before the routine finished.
            state->changed.wait(lock, [&] { return state->released; });
        });
    } catch (const std::system_error& e) {
        SetLastError(Win32FromErrno(e.code().value()));
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    // Without this wait m_id could be copied while still 0.
    state->changed.wait(lock, [&] { return state->started; });
    handle->m_id = state->id;
    return handle;
}

uint32_t Thread::ExitCode() const
{
    return m_state->exitCode;
}

uint32_t Thread::Join()
{
    State& s = *m_state;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.released = true;
    }
    s.changed.notify_all();
    if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id())
        s.thread.join();
    return s.exitCode;
}

std::thread StartSignalFreeThread(std::function<void()> routine)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so signals are blocked here first; Restore puts
    // the caller's mask back even if the constructor throws.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    struct Restore {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::thread(std::move(routine));
}

void RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)())
{
    pthread_atfork(prepare, parent, child);
}
