// A listening socket port and the connections it accepts, at most one per
// id of its pool, each with its own port, reader thread and record of type T.
// A connection whose peer has gone is closed by its own reader and removed
// at the next accept.
#pragma once

#include "core/id_pool.h"
#include "core/log.h"
#include "net/socket_port.h"

#include <cstdint>
#include <list>
#include <mutex>

template <class T>
class CTcpServer {
public:
    using Callback = CPortIO::ReadCallback;

    // One accepted connection. Records never move while their threads run.
    struct client {
        CPortIO_Socket port;
        int32_t id = -1;
        T data;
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

    // The listening port (its accept list and settings are set before it
    // opens).
    CPortIO_Socket& Listener() { return m_listener; }

    // The listener's read callback: sweeps closed connections and accepts one.
    void OnAccept(CPortIO* listener, void* context);

    // Stops the listener, then closes and destroys every connection.
    void Close();

protected:
    CPortIO_Socket m_listener;
    std::list<client> m_clients;
    std::recursive_mutex m_clientsLock;
    CGenID m_ids;
    Callback m_onData;
    Callback m_onConnect;
};

template <class T>
void CTcpServer<T>::OnAccept(CPortIO*, void*)
{
    std::lock_guard lock(m_clientsLock);
    const bool info = (g_LogFlags & 0xF) >= 2;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (it->port.IsOpen()) {
            ++it;
            continue;
        }
        if (info)
            LogPrintf(L"Close client %d\n", it->id);
        it->port.Close();
        m_ids.FreeID(uint32_t(it->id));
        it = m_clients.erase(it);
    }

    client& c = m_clients.emplace_back();
    c.id = m_ids.GetID();
    c.port.SetName(WStringFormat(L"%s: client socket %d", m_listener.GetName(), c.id));
    if (!m_listener.Accept(&c.port)) {
        m_ids.FreeID(uint32_t(c.id));
        LogPrintf(L"CTcpServer Accept FAIL\n");
        m_clients.pop_back();
        return;
    }
    if (c.id == -1) {
        c.port.Close();
        m_clients.pop_back();
        LogPrintf(L"ERROR: Too many client\n");
        LogPrintf(L"total clients %u\n", m_clients.size());
        return;
    }
    if (info) {
        LogPrintf(L"new client %d\n", c.id);
        LogPrintf(L"total clients %u\n", m_clients.size());
        // Every record in the list holds an id of the pool.
        LogPrintf(L"id inuse %u\n", m_clients.size());
    }
    if (m_onConnect)
        m_onConnect(&c.port, &c.data);
    if (m_onData)
        c.port.SetAsyncRead(m_onData, &c.data);
}

template <class T>
void CTcpServer<T>::Close()
{
    m_listener.Close();
    std::lock_guard lock(m_clientsLock);
    for (client& c : m_clients)
        c.port.Close();
    m_clients.clear();
}
