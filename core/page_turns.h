// The share of the processors that pages may have: a few turns, given in
// the order they were asked for, and held together for no more than a share
// of the processors' time. A connection's reader holds one while it draws
// and answers a page's request, so however many pages poll, however fast,
// page work keeps to that share and the rest of the processors stays with
// the acquisition; each connection is answered in its turn and none is
// passed over. A turn costs the processor time its page work took (the
// holder's and the drawing threads' for it), not the time that went by: a
// busy machine that keeps a holder waiting slows pages by what it takes
// from them, and no more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

// How many turns the process gives pages: a quarter of the processors it
// may run on, at least one. The drawing threads are one fewer: the turns'
// holders draw beside them.
size_t PageShare();
// How many processors' worth of processor time the turns take, together, at
// most: a twentieth of the processors the process may run on.
double PageTime();

class PageTurns {
public:
    using Clock = std::chrono::steady_clock;
    // The processor time the calling thread has used.
    using CpuClock = std::function<std::chrono::nanoseconds()>;

    // turns held at once at most, taking processors' worth of processor
    // time together (0.5: half of one processor). cpu: the thread's
    // processor time (tests give their own).
    PageTurns(size_t turns, double processors, CpuClock cpu = {});
    PageTurns(const PageTurns&) = delete;
    PageTurns& operator=(const PageTurns&) = delete;

    // Holds a turn for its lifetime: waits until every turn asked for
    // before it has been given, one is free, and the time the turns were
    // held is within the share.
    class Turn {
    public:
        explicit Turn(PageTurns& turns);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        PageTurns& m_turns;
        std::chrono::nanoseconds m_cpuStart;
        std::chrono::nanoseconds m_chargedStart;
    };

    // Processor time that other threads spent on the calling thread's page
    // work (the drawing threads on its draws), charged to the turn it holds.
    static void ChargeThisThread(std::chrono::nanoseconds time);

    size_t Turns() const { return m_turns; }
    // The askers still waiting for their turn.
    size_t Waiting();
    // The processor time the turns may still take now.
    std::chrono::duration<double> Credit();

private:
    void Take();
    void Give(std::chrono::nanoseconds cost);
    // Adds the time that went by since the last look, at the share's rate.
    void Refill(Clock::time_point now);

    const size_t m_turns;
    const double m_rate; // processor time the turns may take per time that goes by
    const CpuClock m_cpu;
    std::mutex m_lock;
    std::condition_variable m_given;
    uint64_t m_nextTicket = 0; // the ticket of the next asker
    uint64_t m_nextTurn = 0;   // the ticket whose turn comes next
    size_t m_holders = 0;
    // Processor time the turns may still take; below zero after a costly
    // turn.
    std::chrono::duration<double> m_credit;
    Clock::time_point m_refilled;
};

// The process's turns: PageShare() of them, for PageTime().
PageTurns& ThePageTurns();
