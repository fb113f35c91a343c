// A listening socket port and the connections it accepts, at most one per
// id of its pool, each with its own port, reader thread and record of type T.
// A connection whose peer has gone is closed by its own reader; the server's
// sweeper thread then releases it, and closes the connections left idle past
// the idle time-out. A server may also close the connection idle longest
// when a new one finds every id taken.
#pragma once

#include "core/log.h"
#include "core/string_format.h"
#include "net/connection_set.h"
#include "net/socket_port.h"
#include "platform/clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>

template <class T>
class CTcpServer {
public:
    using Callback = CPortIO::ReadCallback;

    // A connection between two data callbacks, inside one, or taken to be
    // closed for being idle (its data callback runs no more).
    enum Activity { kIdle, kBusy, kClaimed };

    // One accepted connection. Records never move while their threads run.
    struct client {
        CPortIO_Socket port;
        int32_t id = -1;
        T data;
        // Its Activity, and when the data callback last returned (or the
        // connection was accepted): what idleness counts from.
        std::atomic<int> activity{kIdle};
        std::atomic<uint32_t> lastActive{0};
        // Accepted, its reader not yet started: no sweep takes it.
        std::atomic<bool> starting{false};
    };
    // Whether a connection's record lies between two requests.
    using BetweenRequests = std::function<bool(const T& record)>;

    // How long a connection must have been idle to make room for a new one.
    static constexpr uint32_t kMakeRoomIdleMs = 1000;

    explicit CTcpServer(uint16_t maxClients = 32)
        : m_clients(
              maxClients, [](client& c) -> CPortIO_Socket& { return c.port; }, [](const client& c) { return int(c.id); },
              [this](client& c, uint32_t now, uint32_t& dueMs) { return IsDone(c, now, dueMs); })
    {
    }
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
    // With every id taken, a new connection gets the id of the connection
    // idle longest, at least kMakeRoomIdleMs, which is closed for it: one
    // whose callback does not run, with no data waiting and whose record
    // lies between requests. Without one it is refused as ever. Set before
    // the listener opens.
    void SetMakeRoom(BetweenRequests betweenRequests) { m_betweenRequests = std::move(betweenRequests); }

    // The listening port (its accept list and settings are set before it
    // opens).
    CPortIO_Socket& Listener() { return m_listener; }

    // The listener's read callback: releases ended connections and accepts one.
    void OnAccept(CPortIO* listener, void* context);

    // Stops the listener, then closes and destroys every connection.
    void Close();

protected:
    CPortIO_Socket m_listener;
    CConnectionSet<client> m_clients;
    Callback m_onData;
    Callback m_onConnect;

private:
    static uint32_t IdleFor(const client& c, uint32_t now);
    // Takes an idle connection to be closed: false when its callback has
    // begun meanwhile.
    static bool Claim(client& c);
    // The sweeper's rule: ended, or idle past the time-out.
    bool IsDone(client& c, uint32_t now, uint32_t& dueMs);
    // Closes the connection idle longest for a new one; false when none may go.
    bool MakeRoom();

    uint32_t m_idleTimeoutMs = 0;
    BetweenRequests m_betweenRequests;
};

template <class T>
uint32_t CTcpServer<T>::IdleFor(const client& c, uint32_t now)
{
    // A callback that returned after now was read counts as not idle.
    const int32_t idle = int32_t(now - c.lastActive);
    return c.activity != kIdle || idle < 0 ? 0 : uint32_t(idle);
}

template <class T>
bool CTcpServer<T>::Claim(client& c)
{
    int idle = kIdle;
    return c.activity.compare_exchange_strong(idle, kClaimed);
}

template <class T>
bool CTcpServer<T>::IsDone(client& c, uint32_t now, uint32_t& dueMs)
{
    if (c.starting)
        return false;
    if (m_clients.Ended(c))
        return true;
    if (m_idleTimeoutMs == 0)
        return false;
    const uint32_t idle = IdleFor(c, now);
    if (idle >= m_idleTimeoutMs && Claim(c))
        return true;
    // A busy connection cannot time out before a whole time-out after its
    // callback returns.
    dueMs = idle < m_idleTimeoutMs ? m_idleTimeoutMs - idle : m_idleTimeoutMs;
    return false;
}

template <class T>
bool CTcpServer<T>::MakeRoom()
{
    typename CConnectionSet<client>::List taken;
    {
        std::lock_guard lock(m_clients.Lock());
        auto& list = m_clients.Entries();
        const uint32_t now = GetTickCount();
        auto idlest = list.end();
        uint32_t longest = 0;
        for (auto it = list.begin(); it != list.end(); ++it) {
            const uint32_t idle = it->starting ? 0 : IdleFor(*it, now);
            if (idle >= kMakeRoomIdleMs && idle > longest && !it->port.HasDataWaiting() &&
                m_betweenRequests(it->data)) {
                idlest = it;
                longest = idle;
            }
        }
        if (idlest == list.end() || !Claim(*idlest))
            return false;
        if ((g_LogFlags & 0xF) >= 2)
            LogPrintf(L"Close idle client %d for a new one\n", idlest->id);
        m_clients.Take(idlest, taken);
    }
    m_clients.Release(taken); // its reader joined, its id free again
    return true;
}

template <class T>
void CTcpServer<T>::OnAccept(CPortIO*, void*)
{
    m_clients.StartSweeper();
    m_clients.SweepEnded();
    int id = m_clients.NewId();
    if (id < 0 && m_betweenRequests && MakeRoom())
        id = m_clients.NewId();
    typename CConnectionSet<client>::List refused;
    client* accepted = nullptr;
    {
        std::lock_guard lock(m_clients.Lock());
        auto& list = m_clients.Entries();
        client& c = list.emplace_back();
        auto entry = std::prev(list.end());
        c.id = id;
        c.port.SetName(WStringFormat(L"%s: client socket %d", m_listener.GetName(), c.id));
        if (!m_listener.Accept(&c.port)) {
            LogPrintf(L"CTcpServer Accept FAIL\n");
            m_clients.Take(entry, refused);
        } else if (c.id == -1) {
            m_clients.Take(entry, refused);
            LogPrintf(L"ERROR: Too many client\n");
            LogPrintf(L"total clients %u\n", list.size());
        } else {
            if ((g_LogFlags & 0xF) >= 2) {
                LogPrintf(L"new client %d\n", c.id);
                LogPrintf(L"total clients %u\n", list.size());
                // Every record in the list holds an id of the pool.
                LogPrintf(L"id inuse %u\n", list.size());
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
    m_clients.Release(refused); // the peer sees its connection closed at once
    if (!accepted)
        return;
    // The reader starts outside the client-list lock: a data callback may
    // take that lock while it holds its port's callback lock.
    if (m_onData) {
        accepted->port.SetAsyncRead(
            [record = accepted, onData = m_onData](CPortIO* port, void* context) {
                int idle = kIdle;
                if (!record->activity.compare_exchange_strong(idle, kBusy)) {
                    port->Close(); // taken for being idle: what came is left unread
                    return;
                }
                struct Active {
                    client* r;
                    ~Active()
                    {
                        r->lastActive = GetTickCount();
                        r->activity = kIdle;
                    }
                } active{record};
                onData(port, context);
            },
            &accepted->data);
    }
    accepted->starting = false;
    m_clients.WakeSweeper();
}

template <class T>
void CTcpServer<T>::Close()
{
    m_listener.Close();
    m_clients.StopSweeper();
    m_clients.ReleaseAll();
}
