// The share of the processors that pages may have: a few turns, given in
// the order they were asked for, and held together no longer than a share
// of the time. A connection's reader holds one while it draws and answers a
// page's request, so however many pages poll, however fast, page work keeps
// to that share and the rest of the processors stays with the acquisition;
// each connection is answered in its turn and none is passed over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// How many turns the process gives pages: a quarter of the processors it
// may run on, at least one. The drawing threads are one fewer: the turns'
// holders draw beside them.
size_t PageShare();
// How many processors' worth of time the turns are held, together, at most:
// a twentieth of the processors the process may run on.
double PageTime();

class PageTurns {
public:
    using Clock = std::chrono::steady_clock;

    // turns held at once at most, for processors' worth of the time
    // together (0.5: half of the time of one processor).
    PageTurns(size_t turns, double processors);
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
        Clock::time_point m_start;
    };

    size_t Turns() const { return m_turns; }
    // The askers still waiting for their turn.
    size_t Waiting();

private:
    Clock::time_point Take();
    void Give(Clock::time_point start);
    // Adds the time that went by since the last look, at the share's rate.
    void Refill(Clock::time_point now);

    const size_t m_turns;
    const double m_rate; // time the turns may be held per time that goes by
    std::mutex m_lock;
    std::condition_variable m_given;
    uint64_t m_nextTicket = 0; // the ticket of the next asker
    uint64_t m_nextTurn = 0;   // the ticket whose turn comes next
    size_t m_holders = 0;
    // Time the turns may still be held; below zero after a long turn.
    std::chrono::duration<double> m_credit;
    Clock::time_point m_refilled;
};

// The process's turns: PageShare() of them, for PageTime().
PageTurns& ThePageTurns();
