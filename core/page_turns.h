// The share of the processors that pages may have: a fixed number of turns,
// given in the order they were asked for. A connection's reader holds one
// while it draws and answers a page's request, so however many pages poll,
// however fast, page work keeps to that share and the rest of the
// processors stays with the acquisition; each connection is answered in its
// turn and none is passed over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// How many turns the process gives pages: a quarter of the processors it
// may run on, at least one. The drawing threads are as many.
size_t PageShare();

class PageTurns {
public:
    explicit PageTurns(size_t turns);
    PageTurns(const PageTurns&) = delete;
    PageTurns& operator=(const PageTurns&) = delete;

    // Holds a turn for its lifetime: waits until every turn asked for
    // before it has been given and one is free.
    class Turn {
    public:
        explicit Turn(PageTurns& turns);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        PageTurns& m_turns;
    };

    size_t Turns() const { return m_turns; }
    // The askers still waiting for their turn.
    size_t Waiting();

private:
    void Take();
    void Give();

    const size_t m_turns;
    std::mutex m_lock;
    std::condition_variable m_given;
    uint64_t m_nextTicket = 0; // the ticket of the next asker
    uint64_t m_admitted;       // tickets below this one have had their turn
};

// The process's turns, PageShare() of them.
PageTurns& ThePageTurns();
