// The connections a server has accepted, the pool of their ids and the
// sweeper thread that releases each connection as soon as it has ended.
// A connection is taken out of the list under the list's lock and released
// after that lock: closed (its reader joined, which may still run a callback
// that waits for the lock), then its id goes back to the pool, so no new
// connection shares the id with a reader that is still running, and the
// entry is destroyed.
#pragma once

#include "core/id_pool.h"
#include "core/log.h"
#include "net/socket_port.h"
#include "net/thread_registry.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

template <class Entry>
class CConnectionSet
{
public:
    using List = std::list<Entry>;
    using PortOf = CPortIO_Socket& (*)(Entry& entry);
    using IdOf = int (*)(const Entry& entry);
    // Whether the server is done with a connection at this moment; at most
    // dueMs later it is asked again. Without such a rule a connection is
    // done once it has ended (Ended).
    using Done = std::function<bool(Entry& entry, uint32_t now, uint32_t& dueMs)>;

    CConnectionSet(uint16_t capacity, PortOf portOf, IdOf idOf, Done done = nullptr)
        : m_ids(capacity), m_portOf(portOf), m_idOf(idOf), m_done(std::move(done))
    {
    }
    ~CConnectionSet()
    {
        StopSweeper();
        ReleaseAll();
    }
    CConnectionSet(const CConnectionSet&) = delete;
    CConnectionSet& operator=(const CConnectionSet&) = delete;

    // Guards the list; a server's accept holds it while it enters one.
    std::recursive_mutex& Lock() { return m_lock; }
    List& Entries() { return m_entries; } // under Lock
    size_t Size()
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return m_entries.size();
    }

    // An id for a new connection, or -1. With none free while taken
    // connections are still being released, it waits for those and asks
    // again. Never under Lock: a reader being joined may wait for it.
    int NewId()
    {
        int id = m_ids.GetID();
        if (id >= 0)
            return id;
        {
            // Asked again even when none is under way any more: one may have
            // ended since the first ask.
            std::unique_lock<std::mutex> lock(m_releaseLock);
            m_released.wait(lock, [&] { return m_releasing == 0; });
        }
        return m_ids.GetID();
    }

    // Its port is closed or its reader has ended.
    bool Ended(Entry& entry)
    {
        CPortIO_Socket& port = m_portOf(entry);
        if (!port.IsOpen())
            return true;
        std::shared_ptr<Thread> reader = ThreadGetHandle(port.ReaderThreadId());
        return reader && reader->HasEnded();
    }

    // Under Lock: moves the entry to out; its id stays held until Release.
    void Take(typename List::iterator entry, List& out)
    {
        {
            std::lock_guard<std::mutex> lock(m_releaseLock);
            ++m_releasing;
        }
        out.splice(out.end(), m_entries, entry);
    }

    // Never under Lock: closes every taken entry, frees its id, destroys it.
    void Release(List& taken)
    {
        const size_t count = taken.size();
        for (Entry& entry : taken) {
            m_portOf(entry).Close();
            if (m_idOf(entry) >= 0)
                m_ids.FreeID(uint32_t(m_idOf(entry)));
        }
        taken.clear();
        if (count == 0)
            return;
        {
            std::lock_guard<std::mutex> lock(m_releaseLock);
            m_releasing -= count;
        }
        m_released.notify_all();
    }

    // Releases every connection the server is done with, as the sweeper
    // does: an accept does this before it asks for an id.
    void SweepEnded()
    {
        List done;
        std::vector<std::shared_ptr<Thread>> readers;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            TakeDone(done, readers);
        }
        Release(done);
    }

    // Starts the sweeper unless it runs; false (last error set) when no
    // thread could be started.
    bool StartSweeper()
    {
        std::lock_guard<std::mutex> guard(m_sweeperLock);
        if (m_sweeper)
            return true;
        m_sweeperStop.Reset();
        m_sweeper = Thread::Start(SweeperProcess, this);
        return m_sweeper != nullptr;
    }
    // A connection was entered: the sweeper watches it from now on.
    void WakeSweeper() { m_sweeperWake.Set(); }
    // Ends the sweeper and waits for it. A second caller does not wait for
    // the first one's join (it may be a reader the sweeper is joining).
    void StopSweeper()
    {
        std::shared_ptr<Thread> sweeper;
        {
            std::lock_guard<std::mutex> guard(m_sweeperLock);
            sweeper = std::move(m_sweeper);
            m_sweeper.reset();
            if (sweeper)
                m_sweeperStop.Set();
        }
        if (sweeper)
            sweeper->Join();
    }

    // A server's close, once its listener has stopped: every connection.
    void ReleaseAll()
    {
        List all;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            std::lock_guard<std::mutex> lock(m_releaseLock);
            m_releasing += m_entries.size(); // as Take does: Release counts them off
            all.splice(all.end(), m_entries);
        }
        Release(all);
    }

private:
    void TakeSwept(typename List::iterator entry, List& out)
    {
        if ((g_LogFlags & 0xF) >= 2)
            LogPrintf(L"Close client %d\n", m_idOf(*entry));
        Take(entry, out);
    }

    // Under Lock: takes every connection the server is done with, notes the
    // readers of the others and returns how long the sweeper may wait.
    uint32_t TakeDone(List& done, std::vector<std::shared_ptr<Thread>>& readers)
    {
        const uint32_t now = GetTickCount();
        uint32_t wait = INFINITE;
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            const auto next = std::next(it);
            uint32_t due = INFINITE;
            if (m_done ? m_done(*it, now, due) : Ended(*it)) {
                TakeSwept(it, done);
            } else {
                if (std::shared_ptr<Thread> reader = ThreadGetHandle(m_portOf(*it).ReaderThreadId()))
                    readers.push_back(std::move(reader));
                wait = std::min(wait, due);
            }
            it = next;
        }
        return wait;
    }

    static uint32_t SweeperProcess(void* arg)
    {
        auto* set = static_cast<CConnectionSet*>(arg);
        std::vector<std::shared_ptr<Thread>> readers;
        std::vector<Event*> events;
        for (;;) {
            List done;
            readers.clear();
            uint32_t wait;
            {
                std::lock_guard<std::recursive_mutex> guard(set->m_lock);
                wait = set->TakeDone(done, readers);
            }
            set->Release(done);
            events.assign({&set->m_sweeperStop, &set->m_sweeperWake});
            for (const std::shared_ptr<Thread>& reader : readers)
                events.push_back(&reader->Ended());
            if (WaitForEvents(events, wait) == WAIT_OBJECT_0)
                return 0;
        }
    }

    List m_entries;
    std::recursive_mutex m_lock;
    CGenID m_ids;
    std::mutex m_releaseLock;
    std::condition_variable m_released;
    size_t m_releasing = 0; // taken and not yet released
    PortOf m_portOf;
    IdOf m_idOf;
    const Done m_done;
    std::mutex m_sweeperLock; // start and stop of the sweeper
    std::shared_ptr<Thread> m_sweeper;
    Event m_sweeperStop{true, false};
    Event m_sweeperWake{false, false};
};
