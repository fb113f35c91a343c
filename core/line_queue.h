// Texts handed to a writer thread of their own, so that no caller ever
// waits on what they are written to (a file in a folder that stopped
// answering, a pipe nobody reads). The queue holds a bounded number of
// bytes: a text that finds no room is dropped and counted, and the next text
// queued carries the count, for its writer to say. A write that has taken
// nothing for the queue's stall bound is taken for stopped; until then the
// waits for it (room for a text, the end) go on.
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
#include <string_view>
#include <thread>

class LineQueue : public std::enable_shared_from_this<LineQueue> {
public:
    struct Line {
        uint64_t time;       // SystemTime100ns when it was given
        uint64_t lostBefore; // counted in texts dropped just before it
        uint64_t count;      // what the text counts for (Sink::Count)
        std::string text;
    };
    using Batch = std::deque<Line>;

    // What the sink tells while it writes a batch.
    struct Writing {
        // Called before each write that may not return.
        std::function<void()> before;
        // The output took more: done of the batch's counts (its texts' and
        // the counts they carry) are written or said.
        std::function<void(uint64_t done)> moved;
    };

    // Where the texts go. Called on the writer thread only (in a forked
    // child, on the caller's), but Count, which any caller may call.
    class Sink {
    public:
        virtual ~Sink() = default;
        // What a text counts for when it is dropped or not written.
        virtual uint64_t Count(std::string_view /*text*/) const { return 1; }
        // Before the first batch.
        virtual void Begin() {}
        virtual void Write(Batch& batch, const Writing& writing) = 0;
        // Counted texts dropped or not written that no note has said yet.
        virtual uint64_t Unnoted() const { return 0; }
        // In a forked child: wasWriting when the parent's writer was inside
        // Write, whose own state is then not to be used.
        virtual void AfterFork(bool /*wasWriting*/) {}
    };

    using Clock = std::chrono::steady_clock;

    // A write that has not returned, and has not moved, by then is waited
    // for no more: the stall bound unless the queue is given another.
    static constexpr std::chrono::milliseconds kWriteBound{500};
    // A wait with no bound of its own: as long as the writes move.
    static constexpr std::chrono::milliseconds kWhileMoving = std::chrono::milliseconds::max();

    // process: the queue of the process, whose writer is never joined; a
    // forked child writes its own texts. stall: how long a write may go
    // without moving before it is taken for stopped.
    static std::shared_ptr<LineQueue> Make(std::unique_ptr<Sink> sink, size_t capacity, bool process,
                                           std::chrono::milliseconds stall = kWriteBound);
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Starts the writer and waits until its Begin has run, at most the bound.
    void StartWriter();

    struct Given {
        uint64_t number; // from 1 as texts are queued; 0: dropped
        bool stuck;      // a write has not moved for the stall bound and has not returned
    };
    enum class Room {
        Drop,            // a text that finds no room, or another text
                         // waiting for room, is dropped at once
        WaitWhileMoving, // it waits for room while the writes move
    };
    Given Give(std::string text, Room room = Room::Drop);

    // Waits until every text given before is written (or counted as not
    // written), at most wait and never past the stall of a write in
    // progress. True when they are.
    bool Flush(std::chrono::milliseconds wait = kWriteBound);

    // For tests: called on the writer thread before each write.
    void SetBeforeWrite(std::function<void()> hook);
    // For tests: the queue's time comes from now, which the test moves on;
    // its timed waits then look at it again every millisecond.
    void SetClockForTests(std::function<Clock::time_point()> now);

    // The end of the queue's owner: waits for the texts given, at most wait
    // (kWhileMoving: as long as the writes move); the writer then ends once
    // it is done (or goes on alone inside a write that does not return).
    // What the texts given that are not written count for.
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
    LineQueue(std::unique_ptr<Sink> sink, size_t capacity, bool process, std::chrono::milliseconds stall);

    Clock::time_point Now() const;
    void WaitUntil(std::unique_lock<std::mutex>& hold, std::condition_variable& cv, Clock::time_point until);
    Clock::time_point StallsAt(Clock::time_point since) const;
    bool Stuck() const;
    bool HasRoom(size_t bytes) const;
    bool WaitDone(std::unique_lock<std::mutex>& hold, uint64_t target, std::chrono::milliseconds wait);
    uint64_t NotWritten() const;
    void Start();
    static void Loop(std::shared_ptr<LineQueue> self);
    void WriteQueued(std::unique_lock<std::mutex>& hold);
    void Moved(uint64_t done);

    const std::unique_ptr<Sink> m_sink;
    const size_t m_capacity;
    const bool m_process;
    const Clock::duration m_stall;

    std::mutex m_lock;
    std::condition_variable m_work; // the writer waits for texts
    std::condition_variable m_done; // waits for the writer
    Batch m_queue;
    size_t m_queueBytes = 0;
    uint64_t m_given = 0;
    uint64_t m_finished = 0;  // the last text written or counted
    uint64_t m_lost = 0;      // counted in texts dropped since the last text queued
    uint64_t m_inFlight = 0;  // the counts of the batch being written, and the counts it carries
    uint64_t m_inFlightDone = 0; // of them, written or said
    bool m_idle = false;      // the writer waits; the next text wakes it
    bool m_hurry = false;     // someone waits: no gathering
    uint32_t m_waitingForRoom = 0; // texts that wait for room
    bool m_writing = false;   // a batch is being written
    Clock::time_point m_moved; // the last write began, took more or returned
    bool m_ending = false;
    bool m_running = false;     // a writer thread serves the queue
    bool m_begun = false;       // the sink's Begin has run
    bool m_synchronous = false; // after the end of the process
    bool m_callerWrites = false; // a forked child: no writer thread
    std::function<void()> m_beforeWrite;
    std::function<Clock::time_point()> m_testNow;
    std::thread m_thread;
};
