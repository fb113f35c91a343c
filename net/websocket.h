// One WebSocket connection over a socket port: frames, fragment assembly,
// ping and close answers, sending, and both ends of the opening handshake.
// CPortIO_WebSocket<T> adds the owner's per-connection data and its typed
// message callback.
#pragma once

#include "core/default_init_allocator.h"
#include "net/socket_port.h"
#include "net/websocket_nonce.h"
#include "net/websocket_origin.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

template <class T>
class CPortIO_WebSocketServer;

class CWebSocketLink : protected CPortIO_Socket
{
public:
    // Growing it leaves the new bytes unwritten: an idle connection with a
    // buffer of megabytes holds no resident pages for it.
    using ReceiveBufferType = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

    // Room for the assembled message is the receive buffer less one byte.
    static constexpr size_t kInitialReceiveBuffer = 2048;
    // Each wait of a frame or head read.
    static constexpr uint32_t kReadWaitMs = 30000;
    // The whole server handshake, so a silent client cannot keep its
    // connection (its id and its thread) for long.
    static constexpr uint32_t kHandshakeDeadlineMs = 5000;
    // Attempts of OpenSpec that 401 answers may cause.
    static constexpr int kMaxConnectAttempts = 3;

    CWebSocketLink();
    ~CWebSocketLink() override;

    // One final frame, masked on the client end, under the send lock; what
    // PostMsg left waiting goes out first.
    bool SendMsg(int opcode, const void* data, uint32_t length);
    // The same frame for a sender that must not wait: queued behind those
    // still waiting, with what the socket takes at once sent now and the
    // rest by the next SendMsg. False when the connection is closed or a
    // send to it failed (the frames waiting are then dropped).
    bool PostMsg(int opcode, const void* data, uint32_t length);

    // One frame into buffer; *length is the room on entry and the payload
    // length on success. Last error 0 for a final frame, 234 when more
    // frames follow. 0 on failure (an oversized frame closes the connection).
    int ReadFrame(uint32_t* opcode, uint8_t* buffer, uint32_t* length);

    // The read callback: reads and dispatches one message.
    static void OnData(CPortIO* port, void* context);

    // Reads frames into the receive buffer until one message is whole, the
    // control frames among them answered: its first frame's opcode and its
    // length (a text message has a zero byte after it). False when the read
    // failed (the connection is then closed), a lone control frame came, or
    // the message was refused. Reader thread only, or while it is paused.
    bool ReadWholeMessage(int& opcode, uint32_t& length);

    // Client end: ws:host:port, WS:host:port or host:port (a "wss" address
    // fails: there is no TLS).
    bool OpenSpec(const wchar_t* spec) override;
    bool Close() override;
    bool IsOpen() override;

    // Server end: reads a head of at most size - 1 bytes until its blank line;
    // each wait at most waitMs, all of them within deadlineMs.
    int ReadHttpHeader(char* buffer, size_t size, uint32_t waitMs = kReadWaitMs,
                       uint32_t deadlineMs = 0xFFFFFFFF);
    bool ServerHandshake(const char* request);
    bool CheckDigest(const std::string& authorization, const std::string& uri);
    bool SendUnauthorized(const std::string& realm);
    void MakeNonce(std::string& nonce);

    // Client end of the handshake.
    void MakeKey(std::string& key);
    bool SendUpgrade(const std::string& authorization, const std::string& key);
    bool CheckHandshakeResponse(const std::string& key);
    void MakeAuthHeader(std::string& header);

    // Reader control for the owner (the pause and resume values included).
    using CPortIO_Socket::SetAsyncRead;
    bool StartReader();

    int Id() const { return m_id; }
    unsigned HttpStatus() const { return m_httpStatus; }
    ReceiveBufferType& ReceiveBuffer() { return m_rxBuffer; }
    const std::string& Realm() const { return m_realm; }
    const std::string& Nonce() const { return m_nonce; }
    const std::string& Qop() const { return m_qop; }
    void SetCredentials(const std::string& user, const std::string& password)
    {
        m_user = user;
        m_password = password;
    }

protected:
    virtual bool HasMessageHandler() const = 0;
    virtual void DeliverMessage(uint8_t* data, uint64_t length, int opcode) = 0;
    // A server connection completes its accept here, on its own thread.
    bool OnReaderStart() override;

private:
    template <class T>
    friend class CPortIO_WebSocketServer;

    void ReadMessage();
    // Puts the frame at offset at of out (grown to fit, never shrunk); the
    // frame's size, 0 when no frame can carry the length.
    size_t AssembleFrame(std::vector<uint8_t>& out, size_t at, int opcode, const void* data, uint32_t length);
    // Under the send lock: writes the frames PostMsg left waiting, waiting
    // for room as Write does (flush) or not at all.
    bool SendPending(bool flush);
    // ReadExact through the read-ahead buffer: one receive takes in several
    // small frames (or a whole small frame) at once.
    bool ReadStream(void* buffer, uint32_t length);
    // A control frame's answer; false when the connection was closed.
    bool AnswerControl(uint32_t opcode, uint8_t* payload, uint32_t length);
    bool ConnectAttempt(const std::wstring& address);
    std::string HostText();

    // Set by the server that accepted the connection: the rest of the
    // accept (upgrade request, answer, on-connect callback), which the
    // connection's reader runs before its first frame.
    std::function<bool()> m_completeAccept;
    int m_id = -1;
    int m_authRequired = 0;
    std::string m_passwdPath;
    std::string m_realm;
    unsigned m_httpStatus = 0;
    std::string m_nonce;
    std::string m_user;
    std::string m_password;
    std::string m_qop;
    ReceiveBufferType m_rxBuffer;
    std::vector<uint8_t> m_txBuffer;
    // Frames PostMsg queued and the socket has not taken yet, from
    // m_pendingBegin on (under the send lock).
    std::vector<uint8_t> m_txPending;
    size_t m_pendingBegin = 0;
    // Issued nonces: the connection's own, or its server's for every
    // connection, so a challenge can be answered on the next connection.
    NonceStore m_ownNonces;
    NonceStore* m_nonces = &m_ownNonces;
    std::recursive_mutex m_sendLock;
    std::optional<OriginPolicy> m_originPolicy;
    bool m_clientEnd = false;
    static constexpr size_t kReadAhead = 16384;
    std::vector<uint8_t> m_readAhead;
    size_t m_aheadBegin = 0;
    size_t m_aheadEnd = 0;
    // The reader thread has just seen the socket readable: the first
    // receive needs no wait.
    bool m_readable = false;
    // Inside OnData, on the reader thread.
    bool m_onReader = false;
};

template <class T>
class CPortIO_WebSocket : public CWebSocketLink
{
public:
    using OnMessage = std::function<void(CPortIO_WebSocket<T>* connection, unsigned char* data,
                                         uint64_t length, int opcode)>;

    // The reader thread ends before the data and the callback go.
    ~CPortIO_WebSocket() override { Close(); }

    T& Data() { return m_data; }
    void SetOnMessage(OnMessage callback) { m_onMessage = std::move(callback); }

protected:
    bool HasMessageHandler() const override { return bool(m_onMessage); }
    void DeliverMessage(uint8_t* data, uint64_t length, int opcode) override
    {
        m_onMessage(this, data, length, opcode);
    }

private:
    T m_data{};
    OnMessage m_onMessage;
};
