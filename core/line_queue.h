// Texts handed to a writer thread of their own, so that no caller ever
// waits on what they are written to (a file in a folder that stopped
// answering, a pipe nobody reads). The queue holds a bounded number of
// bytes: a text that finds no room is dropped and counted, and the next text
// queued carries the count, for its writer to say.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class LineQueue : public std::enable_shared_from_this<LineQueue> {
public:
    struct Line {
        uint64_t time;       // SystemTime100ns when it was given
        uint64_t lostBefore; // texts dropped just before it
        std::string text;
    };
    using Batch = std::deque<Line>;

    // Where the texts go. Called on the writer thread only (in a forked
    // child, on the caller's, under the queue's lock).
    class Sink {
    public:
        virtual ~Sink() = default;
        // Before the first batch.
        virtual void Begin() {}
        // before: called before each write that may not return.
        virtual void Write(Batch& batch, const std::function<void()>& before) = 0;
        // Texts dropped or not written that no note has counted yet.
        virtual uint64_t Unnoted() const { return 0; }
        // In a forked child: wasWriting when the parent's writer was inside
        // Write, whose own state is then not to be used.
        virtual void AfterFork(bool /*wasWriting*/) {}
    };

    // A write that has not returned by then is waited for no more.
    static constexpr std::chrono::milliseconds kWriteBound{500};

    // process: the queue of the process, whose writer is never joined; a
    // forked child writes its own texts.
    static std::shared_ptr<LineQueue> Make(std::unique_ptr<Sink> sink, size_t capacity, bool process);
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Starts the writer and waits until its Begin has run, at most the bound.
    void StartWriter();

    struct Given {
        uint64_t number; // from 1 as texts are queued; 0: dropped
        bool stuck;      // a write began at least the bound ago and has not returned
    };
    // Queues the text. Without room it is dropped at once, or, given a
    // roomWait, once it has waited that long for room.
    Given Give(std::string text, std::chrono::milliseconds roomWait = {});

    // Waits until every text given before is written (or counted as not
    // written), at most wait and never past the bound of a write in
    // progress. True when they are.
    bool Flush(std::chrono::milliseconds wait = kWriteBound);

    // For tests: called on the writer thread before each write.
    void SetBeforeWrite(std::function<void()> hook);

    // The end of the queue's owner: waits for the texts given, at most wait;
    // the writer then ends once it is done (or goes on alone inside a write
    // that does not return). The texts given that are not written.
    uint64_t End(std::chrono::milliseconds wait);
    // The end of the process: waits as End does; every later text then
    // waits for its own write, as the process may end right after it.
    uint64_t EndOfProcess(std::chrono::milliseconds wait);

    // Fork handlers: the queue is taken between two writes; the child
    // leaves the parent's texts to the parent and writes its own itself.
    void LockForFork();
    void UnlockInParent();
    void ResetInChild();

private:
    LineQueue(std::unique_ptr<Sink> sink, size_t capacity, bool process);

    bool Stuck() const;
    bool HasRoom(size_t bytes) const;
    bool WaitDone(std::unique_lock<std::mutex>& hold, uint64_t target, std::chrono::milliseconds wait);
    uint64_t NotWritten() const;
    void Start();
    static void Loop(std::shared_ptr<LineQueue> self);
    void WriteQueued(std::unique_lock<std::mutex>& hold);

    const std::unique_ptr<Sink> m_sink;
    const size_t m_capacity;
    const bool m_process;

    std::mutex m_lock;
    std::condition_variable m_work; // the writer waits for texts
    std::condition_variable m_done; // waits for the writer
    Batch m_queue;
    size_t m_queueBytes = 0;
    uint64_t m_given = 0;
    uint64_t m_finished = 0;  // the last text written or counted
    uint64_t m_lost = 0;      // dropped since the last text queued
    uint64_t m_inFlight = 0;  // the texts of the batch being written, and the counts it carries
    bool m_idle = false;      // the writer waits; the next text wakes it
    bool m_hurry = false;     // someone waits: no gathering
    bool m_writing = false;   // a batch is being written, since m_began
    std::chrono::steady_clock::time_point m_began;
    bool m_ending = false;
    bool m_running = false;     // a writer thread serves the queue
    bool m_begun = false;       // the sink's Begin has run
    bool m_synchronous = false; // after the end of the process
    bool m_callerWrites = false; // a forked child: no writer thread
    std::function<void()> m_beforeWrite;
    std::function<void()> m_hook; // m_beforeWrite as the batch began
    std::thread m_thread;
};
