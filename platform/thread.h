// Joinable threads with a 32-bit exit code and an "ended" event.
#pragma once

#include "platform/event.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class Thread
{
public:
    using Routine = uint32_t (*)(void* arg);

    // Starts routine(arg) at once. Null (last error set) when no thread could
    // be started. The thread keeps its kernel id until it is joined (or the
    // last handle is released), so ids of recorded threads never repeat.
    static std::shared_ptr<Thread> Start(Routine routine, void* arg);

    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    uint32_t Id() const { return m_id; }
    // Set once the routine has returned.
    Event& Ended() { return m_ended; }
    bool HasEnded() const { return m_ended.IsSet(); }
    // The routine's result; meaningful once the thread has ended.
    uint32_t ExitCode() const;
    // Waits without a limit and returns the exit code. Call once, not from
    // the thread itself.
    uint32_t Join();

private:
    struct State;
    Thread();
    std::shared_ptr<State> m_state;
    uint32_t m_id = 0;
    Event m_ended;
};

// Starts routine on a thread that no signal is ever delivered to: it begins
// with every signal blocked, so a process-directed signal (SIGTERM, SIGINT)
// goes to a thread that waits for it, and a write past a file-size limit
// fails with EFBIG there. Throws std::system_error as std::thread does.
std::thread StartSignalFreeThread(std::function<void()> routine);

// pthread_atfork: prepare runs in the forking thread before the fork, parent
// and child after it in each process.
void RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());
