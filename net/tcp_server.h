// A listening socket port and the connections it accepts, at most one per
// id of its pool, each with its own port, reader thread and record of type T.
// A connection whose peer has gone is closed by its own reader; the server's
// sweeper thread then removes it and joins that reader, and closes the
// connections left idle past the idle time-out.
#pragma once

#include "core/id_pool.h"
#include "core/log.h"
#include "net/socket_port.h"
#include "net/thread_registry.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

template <class T>
class CTcpServer {
public:
    using Callback = CPortIO::ReadCallback;

    // One accepted connection. Records never move while their threads run.
    struct client {
        CPortIO_Socket port;
        int32_t id = -1;
        T data;
        // Whether the data callback runs, and when it last returned (or the
        // connection was accepted): what the idle time-out counts from.
        std::atomic<bool> busy{false};
        std::atomic<uint32_t> lastActive{0};
        // Accepted, its reader not yet started: no sweep takes it.
        std::atomic<bool> starting{false};
    };

    explicit CTcpServer(uint16_t maxClients = 32) : m_ids(maxClients) {}
    ~CTcpServer() { Close(); }
    CTcpServer(const CTcpServer&) = delete;
    CTcpServer& operator=(const CTcpServer&) = delete;

    // Called once for every accepted connection with its port and record.
    void SetConnectCallback(Callback callback) { m_onConnect = std::move(callback); }
    // The read callback of every accepted connection; its context is the
    // connection's record.
    void SetDataCallback(Callback callback) { m_onData = std::move(callback); }
    // A connection whose data callback has not run for this long is closed
    // (0: never). Set before the listener opens.
    void SetIdleTimeout(uint32_t ms) { m_idleTimeoutMs = ms; }
    uint32_t IdleTimeout() const { return m_idleTimeoutMs; }

    // The listening port (its accept list and settings are set before it
    // opens).
    CPortIO_Socket& Listener() { return m_listener; }

    // The listener's read callback: sweeps closed connections and accepts one.
    void OnAccept(CPortIO* listener, void* context);

    // Stops the listener, then closes and destroys every connection.
    void Close();

protected:
    using ClientList = std::list<client>;

    CPortIO_Socket m_listener;
    ClientList m_clients;
    std::recursive_mutex m_clientsLock;
    CGenID m_ids;
    Callback m_onData;
    Callback m_onConnect;

private:
    // Under the client-list lock: moves every closed or idle connection to
    // ended and frees its id. Its port is closed, and its reader joined, only
    // by DestroyAll after the lock is released: a data callback may be
    // waiting for that lock.
    void TakeEnded(ClientList& ended, uint32_t now);
    // Closes every port (joining its reader), then destroys the records,
    // whose data the readers use until they end.
    static void DestroyAll(ClientList& ended);
    static uint32_t IdleFor(const client& c, uint32_t now);
    bool IsIdle(const client& c, uint32_t now) const;
    static uint32_t SweeperProcess(void* server);

    uint32_t m_idleTimeoutMs = 0;
    std::shared_ptr<Thread> m_sweeper;
    Event m_sweeperStop{true, false};
    Event m_sweeperWake{false, false}; // a connection was added
};

template <class T>
uint32_t CTcpServer<T>::IdleFor(const client& c, uint32_t now)
{
    // A callback that returned after now was read counts as not idle.
    const int32_t idle = int32_t(now - c.lastActive);
    return c.busy || idle < 0 ? 0 : uint32_t(idle);
}

template <class T>
bool CTcpServer<T>::IsIdle(const client& c, uint32_t now) const
{
    return m_idleTimeoutMs != 0 && IdleFor(c, now) >= m_idleTimeoutMs;
}

template <class T>
void CTcpServer<T>::TakeEnded(ClientList& ended, uint32_t now)
{
    const bool info = (g_LogFlags & 0xF) >= 2;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        auto next = std::next(it);
        std::shared_ptr<Thread> reader = ThreadGetHandle(it->port.ReaderThreadId());
        if (it->starting || (it->port.IsOpen() && !(reader && reader->HasEnded()) && !IsIdle(*it, now))) {
            it = next;
            continue;
        }
        if (info)
            LogPrintf(L"Close client %d\n", it->id);
        m_ids.FreeID(uint32_t(it->id));
        ended.splice(ended.end(), m_clients, it);
        it = next;
    }
}

template <class T>
void CTcpServer<T>::DestroyAll(ClientList& ended)
{
    for (client& c : ended)
        c.port.Close();
    ended.clear();
}

template <class T>
uint32_t CTcpServer<T>::SweeperProcess(void* arg)
{
    auto* server = static_cast<CTcpServer*>(arg);
    std::vector<std::shared_ptr<Thread>> readers;
    std::vector<Event*> events;
    for (;;) {
        ClientList ended;
        uint32_t wait = INFINITE;
        readers.clear();
        {
            std::lock_guard lock(server->m_clientsLock);
            const uint32_t now = GetTickCount();
            server->TakeEnded(ended, now);
            const uint32_t timeout = server->m_idleTimeoutMs;
            for (client& c : server->m_clients) {
                if (std::shared_ptr<Thread> reader = ThreadGetHandle(c.port.ReaderThreadId()))
                    readers.push_back(std::move(reader));
                // A busy connection cannot time out before a whole time-out
                // after its callback returns.
                if (timeout != 0)
                    wait = std::min(wait, timeout - IdleFor(c, now));
            }
        }
        DestroyAll(ended);
        events.assign({&server->m_sweeperStop, &server->m_sweeperWake});
        for (const std::shared_ptr<Thread>& reader : readers)
            events.push_back(&reader->Ended());
        if (WaitForEvents(events, wait) == WAIT_OBJECT_0)
            return 0;
    }
}

template <class T>
void CTcpServer<T>::OnAccept(CPortIO*, void*)
{
    ClientList ended;
    client* accepted = nullptr;
    {
        std::lock_guard lock(m_clientsLock);
        if (!m_sweeper)
            m_sweeper = Thread::Start(SweeperProcess, this);
        TakeEnded(ended, GetTickCount());

        client& c = m_clients.emplace_back();
        auto entry = std::prev(m_clients.end());
        c.id = m_ids.GetID();
        c.port.SetName(WStringFormat(L"%s: client socket %d", m_listener.GetName(), c.id));
        if (!m_listener.Accept(&c.port)) {
            m_ids.FreeID(uint32_t(c.id));
            LogPrintf(L"CTcpServer Accept FAIL\n");
            m_clients.pop_back();
        } else if (c.id == -1) {
            ended.splice(ended.end(), m_clients, entry);
            LogPrintf(L"ERROR: Too many client\n");
            LogPrintf(L"total clients %u\n", m_clients.size());
        } else {
            if ((g_LogFlags & 0xF) >= 2) {
                LogPrintf(L"new client %d\n", c.id);
                LogPrintf(L"total clients %u\n", m_clients.size());
                // Every record in the list holds an id of the pool.
                LogPrintf(L"id inuse %u\n", m_clients.size());
            }
            if (m_onConnect)
                m_onConnect(&c.port, &c.data);
            // Until its reader runs only this thread may remove it (and the
            // server's Close, once it has joined this thread).
            c.starting = true;
            c.lastActive = GetTickCount();
            accepted = &c;
        }
    }
    DestroyAll(ended);
    if (!accepted)
        return;
    // The reader starts outside the client-list lock: a data callback may
    // take that lock while it holds its port's callback lock.
    if (m_onData) {
        accepted->port.SetAsyncRead(
            [record = accepted, onData = m_onData](CPortIO* port, void* context) {
                struct Active {
                    client* r;
                    explicit Active(client* entry) : r(entry) { r->busy = true; }
                    ~Active()
                    {
                        r->lastActive = GetTickCount();
                        r->busy = false;
                    }
                } active(record);
                onData(port, context);
            },
            &accepted->data);
    }
    accepted->starting = false;
    m_sweeperWake.Set();
}

template <class T>
void CTcpServer<T>::Close()
{
    m_listener.Close();
    if (m_sweeper) {
        m_sweeperStop.Set();
        m_sweeper->Join();
        m_sweeper.reset();
        m_sweeperStop.Reset();
    }
    ClientList all;
    {
        std::lock_guard lock(m_clientsLock);
        all.splice(all.end(), m_clients);
    }
    DestroyAll(all);
}
