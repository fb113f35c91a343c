// The listening side of the WebSocket layer: accepts connections, gives
// each an id and starts its reader, which answers the upgrade and runs the
// on-connect callback before its first frame. Owns its connections for their
// whole life; a sweeper thread releases each one once it has closed.
#pragma once

#include "core/id_pool.h"
#include "core/log.h"
#include "core/string_format.h"
#include "net/thread_registry.h"
#include "net/websocket.h"
#include "net/websocket_handshake.h"
#include "platform/event.h"
#include "platform/lasterror.h"

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

template <class T>
class CPortIO_WebSocketServer : protected CPortIO_Socket
{
public:
    using Connection = CPortIO_WebSocket<T>;
    using OnMessage = typename Connection::OnMessage;
    using OnConnect = std::function<void(Connection* connection)>;

    static constexpr uint16_t kMaxConnections = 256;

    CPortIO_WebSocketServer() : m_ids(kMaxConnections) {}
    ~CPortIO_WebSocketServer() override { Close(); }

    // Listens on port (on 127.0.0.1 when LocalhostOnly is set) and accepts
    // on the listener's reader thread.
    bool Open(uint16_t port)
    {
        const std::wstring address = WStringFormat(L"%u:server", port);
        SetName(address);
        if (!CPortIO_Socket::OpenSpec(address.c_str()))
            return false;
        if (!StartSweeper() || !CPortIO_Socket::SetAsyncRead([this](CPortIO*, void*) { OnAccept(); }, nullptr)) {
            const uint32_t error = GetLastError();
            Close();
            SetLastError(error);
            return false;
        }
        return true;
    }

    // Stops the listener first, so no accept runs any more; then every
    // connection is closed (its reader joined) with no lock held, so a
    // handler may still ask the server anything while it ends.
    bool Close() override
    {
        CPortIO_Socket::Close();
        StopSweeper();
        List all;
        {
            std::lock_guard<std::recursive_mutex> guard(m_clientLock);
            while (!m_clients.empty())
                Remove(m_clients.begin(), all);
        }
        Release(all);
        return true;
    }

    // Set before Open.
    void SetOnMessage(OnMessage callback) { m_onMessage = std::move(callback); }
    void SetOnConnect(OnConnect callback) { m_onConnect = std::move(callback); }
    // Which browser origins may connect; without a policy a request that
    // carries an Origin header is refused.
    void SetOriginPolicy(const OriginPolicy& policy) { m_originPolicy = policy; }
    // Digest authentication of the upgrade (off unless set).
    void SetAuthentication(int required, const std::string& passwdPath, const std::string& realm)
    {
        m_authRequired = required;
        m_passwdPath = passwdPath;
        m_realm = realm;
    }

    using CPortIO_Socket::SetSetting;
    using CPortIO_Socket::GetSetting;
    using CPortIO_Socket::SetSettingByName;
    using CPortIO_Socket::AcceptList;
    using CPortIO_Socket::GetName;
    using CPortIO_Socket::GetLocalAddress;
    bool IsOpen() override { return CPortIO_Socket::IsOpen(); }

    // Connections holding an id: the open ones, and closed ones the sweeper
    // has not taken out yet.
    size_t ConnectionCount()
    {
        std::lock_guard<std::recursive_mutex> guard(m_clientLock);
        return m_clients.size();
    }

private:
    using List = std::list<Connection>;

    // On the listener's reader thread. The client-list lock is held only to
    // enter the connection; the upgrade is read and answered on the
    // connection's own thread, so no peer delays another one's handshake.
    void OnAccept()
    {
        SweepEnded();
        const bool info = (g_LogFlags.load() & 0xF) >= 2;
        List refused;
        Connection* accepted = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(m_clientLock);
            Connection& connection = m_clients.emplace_back();
            const auto entry = std::prev(m_clients.end());
            const int id = m_ids.GetID();
            connection.m_id = id;
            connection.SetName(WStringFormat(L"%s: client websoket %d", GetName(), id));
            CWebSocketLink& link = connection;
            if (!Accept(&link)) {
                LogPrintf(L"Accept FAIL\n");
                Remove(entry, refused);
            } else if (id < 0) {
                Remove(entry, refused);
                LogPrintf(L"ERROR: Too many client\n");
                LogPrintf(L"total clients %u\n", uint32_t(m_clients.size()));
            } else {
                if (info) {
                    LogPrintf(L"new client %d\n", id);
                    LogPrintf(L"total clients %u\n", uint32_t(m_clients.size()));
                }
                connection.m_authRequired = m_authRequired;
                connection.m_passwdPath = m_passwdPath;
                connection.m_realm = m_realm;
                connection.m_originPolicy = m_originPolicy;
                connection.m_nonces = &m_nonces;
                connection.m_closedSignal = &m_connectionClosed;
                connection.m_completeAccept = [this, &connection] { return CompleteAccept(connection); };
                accepted = &connection;
            }
        }
        Release(refused); // the peer sees its connection closed at once
        // Once its reader runs, the connection may end and be released at
        // any moment: nothing here touches it afterwards.
        if (accepted && !accepted->StartReader()) {
            {
                std::lock_guard<std::recursive_mutex> guard(m_clientLock);
                for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
                    if (&*it == accepted) {
                        Remove(it, refused);
                        break;
                    }
            }
            LogPrintf(L"Accept FAIL\n");
            Release(refused);
        }
    }

    // On the new connection's reader thread, before its first frame.
    bool CompleteAccept(Connection& connection)
    {
        // Room for the longest head we take and its terminating NUL.
        std::vector<char> head(kWsMaxRequestHead + 1);
        if (!connection.ReadHttpHeader(head.data(), head.size(), CWebSocketLink::kReadWaitMs,
                                       CWebSocketLink::kHandshakeDeadlineMs)) {
            LogPrintf(L"HANDSHAKE: Read HTTP Header ERROR\n");
            return false;
        }
        if (!connection.ServerHandshake(head.data())) {
            LogPrintf(L"HANDSHAKE FAIL\n");
            return false;
        }
        std::lock_guard<std::recursive_mutex> guard(m_clientLock);
        if (m_onConnect)
            m_onConnect(&connection);
        connection.SetOnMessage(m_onMessage);
        return true;
    }

    // Takes the closed connections out of the list, under its lock, and
    // releases them after it.
    void SweepEnded()
    {
        List ended;
        {
            std::lock_guard<std::recursive_mutex> guard(m_clientLock);
            const bool info = (g_LogFlags.load() & 0xF) >= 2;
            for (auto it = m_clients.begin(); it != m_clients.end();) {
                const auto next = std::next(it);
                if (!it->IsOpen()) {
                    if (info)
                        LogPrintf(L"Close client %d\n", it->Id());
                    Remove(it, ended);
                }
                it = next;
            }
        }
        Release(ended);
    }

    // Under the client-list lock: takes the entry out of the list and frees
    // its id, so the next accept may use it while the entry is released.
    void Remove(typename List::iterator entry, List& out)
    {
        if (entry->Id() >= 0)
            m_ids.FreeID(uint32_t(entry->Id()));
        out.splice(out.end(), m_clients, entry);
    }

    // Closes each connection (joining its reader, which may still run a
    // handler that asks this server something) and destroys it. Never
    // called with the client-list lock held.
    void Release(List& connections)
    {
        for (Connection& connection : connections)
            connection.Close();
        connections.clear();
    }

    bool StartSweeper()
    {
        m_sweeperStop.Reset();
        m_sweeper = ThreadCreate(&CPortIO_WebSocketServer::Sweeper, this);
        if (m_sweeper == THREAD_ID_NONE) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        return true;
    }

    void StopSweeper()
    {
        m_sweeperStop.Set();
        const uint32_t sweeper = m_sweeper.exchange(THREAD_ID_NONE);
        if (sweeper != THREAD_ID_NONE)
            lib::pthread_join(sweeper, nullptr);
    }

    // Releases every connection as soon as it has closed, so an ended
    // connection's thread does not wait for the next accept.
    static uint32_t Sweeper(void* arg)
    {
        auto* server = static_cast<CPortIO_WebSocketServer*>(arg);
        while (WaitForEvents({&server->m_sweeperStop, &server->m_connectionClosed}, INFINITE) == WAIT_OBJECT_0 + 1)
            server->SweepEnded();
        return 0;
    }

    int m_authRequired = 0;
    std::string m_passwdPath;
    std::string m_realm;
    CGenID m_ids;
    OnMessage m_onMessage;
    OnConnect m_onConnect;
    std::optional<OriginPolicy> m_originPolicy;
    NonceStore m_nonces; // outlives the connections
    Event m_connectionClosed{false, false};
    Event m_sweeperStop{true, false};
    std::atomic<uint32_t> m_sweeper{THREAD_ID_NONE};
    List m_clients;
    std::recursive_mutex m_clientLock;
};
