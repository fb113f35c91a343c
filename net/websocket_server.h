// The listening side of the WebSocket layer: accepts connections, gives
// each an id, answers the upgrade, runs the on-connect callback and starts
// the connection's reader. Owns its connections for their whole life.
#pragma once

#include "core/id_pool.h"
#include "core/log.h"
#include "core/string_format.h"
#include "net/websocket.h"
#include "net/websocket_handshake.h"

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
        return CPortIO_Socket::SetAsyncRead([this](CPortIO*, void*) { OnAccept(); }, nullptr);
    }

    // Stops the listener first; then no accept runs and the list is ours.
    bool Close() override
    {
        CPortIO_Socket::Close();
        for (Connection& connection : m_clients) {
            connection.Close();
            if (connection.Id() >= 0)
                m_ids.FreeID(uint32_t(connection.Id()));
        }
        m_clients.clear();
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

    // Connections in the list, closed ones not yet swept included.
    size_t ConnectionCount()
    {
        std::lock_guard<std::recursive_mutex> guard(m_clientLock);
        return m_clients.size();
    }

private:
    void OnAccept()
    {
        std::lock_guard<std::recursive_mutex> guard(m_clientLock);
        const bool info = (g_LogFlags.load() & 0xF) >= 2;
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if (it->IsOpen()) {
                ++it;
                continue;
            }
            if (info)
                LogPrintf(L"Close client %d\n", it->Id());
            it->Close();
            if (it->Id() >= 0)
                m_ids.FreeID(uint32_t(it->Id()));
            it = m_clients.erase(it);
        }

        Connection& connection = m_clients.emplace_back();
        auto entry = std::prev(m_clients.end());
        const int id = m_ids.GetID();
        connection.m_id = id;
        connection.SetName(WStringFormat(L"%s: client websoket %d", GetName(), id));
        CWebSocketLink& link = connection;
        if (!Accept(&link)) {
            if (id >= 0)
                m_ids.FreeID(uint32_t(id));
            LogPrintf(L"Accept FAIL\n");
            m_clients.erase(entry);
            return;
        }
        if (id < 0) {
            m_clients.erase(entry); // closes the connection
            LogPrintf(L"ERROR: Too many client\n");
            LogPrintf(L"total clients %u\n", uint32_t(m_clients.size()));
            return;
        }
        if (info) {
            LogPrintf(L"new client %d\n", id);
            LogPrintf(L"total clients %u\n", uint32_t(m_clients.size()));
        }
        connection.m_authRequired = m_authRequired;
        connection.m_passwdPath = m_passwdPath;
        connection.m_realm = m_realm;
        connection.m_originPolicy = m_originPolicy;
        connection.m_nonces = &m_nonces;

        // Room for the longest head we take and its terminating NUL.
        std::vector<char> head(kWsMaxRequestHead + 1);
        if (!connection.ReadHttpHeader(head.data(), head.size(), CWebSocketLink::kReadWaitMs,
                                       CWebSocketLink::kHandshakeDeadlineMs)) {
            LogPrintf(L"HANDSHAKE: Read HTTP Header ERROR\n");
            Drop(entry);
            return;
        }
        if (!connection.ServerHandshake(head.data())) {
            Drop(entry);
            LogPrintf(L"HANDSHAKE FAIL\n");
            return;
        }
        if (m_onConnect)
            m_onConnect(&connection);
        connection.SetOnMessage(m_onMessage);
        connection.StartReader();
    }

    void Drop(typename std::list<Connection>::iterator entry)
    {
        entry->Close();
        m_ids.FreeID(uint32_t(entry->Id()));
        m_clients.erase(entry);
    }

    int m_authRequired = 0;
    std::string m_passwdPath;
    std::string m_realm;
    CGenID m_ids;
    OnMessage m_onMessage;
    OnConnect m_onConnect;
    std::optional<OriginPolicy> m_originPolicy;
    NonceStore m_nonces; // outlives the connections
    std::list<Connection> m_clients;
    std::recursive_mutex m_clientLock;
};
