// The listening side of the WebSocket layer: accepts connections, gives
// each an id and starts its reader, which answers the upgrade and runs the
// on-connect callback before its first frame. Owns its connections for their
// whole life; a sweeper thread releases each one once it has ended.
#pragma once

#include "core/log.h"
#include "core/string_format.h"
#include "net/connection_set.h"
#include "net/websocket.h"
#include "net/websocket_handshake.h"
#include "platform/lasterror.h"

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

    CPortIO_WebSocketServer()
        : m_clients(kMaxConnections, [](Connection& c) -> CPortIO_Socket& { return c; },
                    [](const Connection& c) { return c.Id(); })
    {
    }
    ~CPortIO_WebSocketServer() override { Close(); }

    // Listens on port (on 127.0.0.1 when LocalhostOnly is set) and accepts
    // on the listener's reader thread.
    bool Open(uint16_t port)
    {
        const std::wstring address = WStringFormat(L"%u:server", port);
        SetName(address);
        if (!CPortIO_Socket::OpenSpec(address.c_str()))
            return false;
        if (!m_clients.StartSweeper() ||
            !CPortIO_Socket::SetAsyncRead([this](CPortIO*, void*) { OnAccept(); }, nullptr)) {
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
        m_clients.StopSweeper();
        m_clients.ReleaseAll();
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

    // Connections listed: the open ones, and closed ones the sweeper has
    // not taken out yet.
    size_t ConnectionCount() { return m_clients.Size(); }

private:
    using List = typename CConnectionSet<Connection>::List;

    // On the listener's reader thread. The client-list lock is held only to
    // enter the connection; the upgrade is read and answered on the
    // connection's own thread, so no peer delays another one's handshake.
    void OnAccept()
    {
        m_clients.SweepEnded();
        const int id = m_clients.NewId();
        const bool info = (g_LogFlags.load() & 0xF) >= 2;
        List refused;
        Connection* accepted = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(m_clients.Lock());
            List& list = m_clients.Entries();
            Connection& connection = list.emplace_back();
            const auto entry = std::prev(list.end());
            connection.m_id = id;
            connection.SetName(WStringFormat(L"%s: client websoket %d", GetName(), id));
            CWebSocketLink& link = connection;
            if (!Accept(&link)) {
                LogPrintf(L"Accept FAIL\n");
                m_clients.Take(entry, refused);
            } else if (id < 0) {
                m_clients.Take(entry, refused);
                LogPrintf(L"ERROR: Too many client\n");
                LogPrintf(L"total clients %u\n", uint32_t(list.size()));
            } else {
                if (info) {
                    LogPrintf(L"new client %d\n", id);
                    LogPrintf(L"total clients %u\n", uint32_t(list.size()));
                }
                connection.m_authRequired = m_authRequired;
                connection.m_passwdPath = m_passwdPath;
                connection.m_realm = m_realm;
                connection.m_originPolicy = m_originPolicy;
                connection.m_nonces = &m_nonces;
                connection.m_completeAccept = [this, &connection] { return CompleteAccept(connection); };
                accepted = &connection;
            }
        }
        m_clients.Release(refused); // the peer sees its connection closed at once
        // Once its reader runs, the connection may end and be released at
        // any moment: nothing here touches it afterwards.
        if (accepted && !accepted->StartReader()) {
            {
                std::lock_guard<std::recursive_mutex> guard(m_clients.Lock());
                List& list = m_clients.Entries();
                for (auto it = list.begin(); it != list.end(); ++it)
                    if (&*it == accepted) {
                        m_clients.Take(it, refused);
                        break;
                    }
            }
            LogPrintf(L"Accept FAIL\n");
            m_clients.Release(refused);
            return;
        }
        if (accepted)
            m_clients.WakeSweeper();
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
        std::lock_guard<std::recursive_mutex> guard(m_clients.Lock());
        if (m_onConnect)
            m_onConnect(&connection);
        connection.SetOnMessage(m_onMessage);
        return true;
    }

    int m_authRequired = 0;
    std::string m_passwdPath;
    std::string m_realm;
    OnMessage m_onMessage;
    OnConnect m_onConnect;
    std::optional<OriginPolicy> m_originPolicy;
    NonceStore m_nonces; // outlives the connections
    CConnectionSet<Connection> m_clients;
};
