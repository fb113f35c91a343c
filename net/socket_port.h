// The socket port: a TCP client (direct or through a SOCKS5 proxy), a UDP
// endpoint or a listening TCP server, opened from an address text, with a
// reader thread that calls one read callback whenever data is waiting.
#pragma once

#include "net/port_io.h"
#include "net/request_response.h"
#include "platform/event.h"
#include "platform/socket.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CPortIO_Socket : public CPortIO
{
public:
    enum SettingId {
        SETTING_SOCKET_TYPE = 101,
        SETTING_HOST = 102,
        SETTING_PORT = 103,
        SETTING_PORT_UDP = 104,
        SETTING_PROXY = 105,
        SETTING_PROXY_PORT = 106,
        SETTING_PROXY_TYPE = 107,
        SETTING_EN_PROXY = 108,
        SETTING_OPEN_ASYNC = 109,
        SETTING_LOCALHOST_ONLY = 110,
        SETTING_SSL = 111,
        SETTING_SSL_CERT = 112,
        SETTING_SSL_KEY = 113,
        SETTING_SEND_TIMEOUT = 114,
    };
    // How long a send waits for room before it gives up, in milliseconds.
    static constexpr uint32_t kDefaultSendTimeoutMs = 10000;
    enum SocketTypeValue { SOCKET_TCP = 0, SOCKET_UDP = 1, SOCKET_SERVER = 2 };
    enum ProxyTypeValue { PROXY_SOCKS4 = 0, PROXY_SOCKS5 = 1, PROXY_HTTP = 2 };

    // The settings table, in enumeration order, ended by a row without name.
    static const SettingDesc s_Settings[];

    CPortIO_Socket();
    ~CPortIO_Socket() override;
    CPortIO_Socket(const CPortIO_Socket&) = delete;
    CPortIO_Socket& operator=(const CPortIO_Socket&) = delete;

    bool EnumSettings(const SettingDesc** row, int restart) override;
    bool GetSetting(int id, VARIANT* value) override;
    bool SetSettingByName(const wchar_t* name, VARIANT* value) override;
    bool SetSetting(int id, VARIANT* value) override;
    bool OpenSpec(const wchar_t* spec) override;
    bool Open() override;
    bool Close() override;
    int Read(void* buffer, unsigned capacity) override;
    bool ReadExact(void* buffer, unsigned length, unsigned timeoutMs) override;
    // A send to a connected socket waits for room at most SendTimeout at a
    // time; one that waited that long in vain fails with 1460 and ends the
    // connection (its waits end, its reader closes the port), since what
    // was sent of it leaves the stream cut in the middle.
    bool Write(const void* data, unsigned length) override;
    // Write of bytes in several places, in order, without gathering them
    // first (a WebSocket frame's head and its payload).
    bool WritePieces(const SockPiece* pieces, size_t count);
    bool WaitForData(unsigned timeoutMs) override;
    bool SetAsyncRead(ReadCallback callback, void* context) override;
    bool IsOpen() override;
    // A connected TCP socket sends straight from the file, under the write
    // lock like Write, waiting for room in slices of at most 100 ms that the
    // stop event ends. The monitor sees none of these bytes.
    bool WriteFile(CRegularFile& file, uint64_t offset, uint64_t length) override;

    // Sends what a connected TCP socket takes at once and never waits: the
    // bytes sent (0 when it has no room), or -1 (last error set) when the
    // port is closed or the send failed. Other sockets send as Write.
    int WriteAvailable(const void* data, unsigned length);

    // Accepts a pending connection of this listening port into target,
    // applying the accept list; the target takes this port's SendTimeout.
    bool Accept(CPortIO_Socket* target);
    bool IsHostAccepted(const SockAddrIPv4& peer);

    // 1 ready, 0 not (6 closed, 995 stopped, 1460 time-out), -1 error.
    int WaitEvent(uint32_t timeoutMs, short events);

    // The name used in log lines.
    void SetName(const std::wstring& name) { m_name = name; }
    const std::wstring& GetName() const { return m_name; }
    // The other end ("%u.%u.%u.%u:%u", or "Server:%u" for a listener).
    std::wstring GetEndpoint();
    // Host names or dotted addresses a listener accepts peers from (empty:
    // every peer); filled before the port is opened.
    std::vector<std::string>& AcceptList() { return m_acceptList; }
    // The socket's own address; false (last error set) when closed.
    bool GetLocalAddress(SockAddrIPv4& out);
    // The reader thread's id, or THREAD_ID_NONE.
    uint32_t ReaderThreadId() const { return m_readerThread; }
    // Pauses asked and not yet resumed.
    int PauseCount() const { return m_pauseCount; }
    // Close has begun (or a send timed out): every wait on the port fails.
    bool IsStopping() const { return m_stop.IsSet(); }
    // Received bytes (or the peer's end) that nobody has read yet, in the
    // reader's read-ahead or the socket; asked without waiting.
    bool HasDataWaiting();

protected:
    // Runs on the reader thread before its first wait, holding the callback
    // lock like a callback; false ends the reader, which closes the port.
    virtual bool OnReaderStart() { return true; }

private:
    enum class Wait { Plain, ReaderLoop };
    int WaitEventImpl(uint32_t timeoutMs, short events, Wait mode);
    int WaitReaderData();
    // The socket handle, and whether received data waits to be read.
    SocketHandle FetchSocket(bool& ahead);
    bool HasAhead() const { return m_aheadEnd > m_aheadBegin; }
    void SetEndpoint(const std::wstring& text);
    bool OpenSocket();
    // Under the write lock: a send waited SendTimeout in vain.
    void EndAfterSendTimeout();
    // Sends the pieces to a TCP peer within the send time-out, under the
    // write lock; the pieces are consumed as they go.
    bool SendTcp(SockPiece* pieces, size_t count);
    bool Socks5Connect();
    bool IsTcp() const { return m_socketType == SOCKET_TCP || m_socketType == SOCKET_SERVER; }
    static uint32_t AsyncOpen(void* port);
    static uint32_t AsyncReadProcess(void* port);
    bool RequestReader(ReqRespPair& pair);
    // Another thread's pause, asked while one is already pending: waits
    // until the reader has parked.
    bool WaitUntilParked();
    // The reader thread, holding the callback lock: parks until a resume
    // (or the stop event) and answers it.
    void Park(std::unique_lock<std::recursive_mutex>& callbackLock);
    // After a callback: parks when the callback paused its own reader.
    bool ParkIfAskedByCallback(std::unique_lock<std::recursive_mutex>& callbackLock);

    std::wstring m_name;
    std::wstring m_endpoint;          // guarded by m_endpointLock
    std::mutex m_endpointLock;
    SockAddrIPv4 m_udpRemote;
    std::atomic<uint32_t> m_readerThread;
    std::mutex m_joinLock;            // held by the Close that joins the reader
    ReadCallback m_callback;          // guarded by m_callbackLock
    void* m_callbackContext = nullptr;
    std::recursive_mutex m_readLock;
    std::recursive_mutex m_writeLock;
    std::recursive_mutex m_callbackLock;
    std::recursive_mutex m_closeLock;
    int m_ssl = 0;
    std::string m_sslKey;
    std::string m_sslCert;
    std::atomic<SocketHandle> m_socket;
    bool m_connectedTcp = false;      // a connected stream socket (not a listener)
    // What the reader loop received and the callback has not read yet
    // (guarded by the read lock; the reader fills it only while empty).
    std::vector<uint8_t> m_ahead;
    size_t m_aheadBegin = 0;
    size_t m_aheadEnd = 0;
    bool m_recvSliced = false;        // blocking receives end after a slice
    bool m_sendSliced = false;        // blocking sends end after a slice (write lock)
    std::vector<std::string> m_acceptList;
    int m_socketType = SOCKET_TCP;
    std::string m_host;
    uint16_t m_port = 0;
    uint16_t m_portUdp = 0;
    int m_enProxy = 0;
    std::string m_proxy;
    uint16_t m_proxyPort = 0;
    int m_proxyType = PROXY_SOCKS5;
    Event m_stop{true, false};
    int m_openAsync = 0;
    int m_localhostOnly = 0;
    uint32_t m_sendTimeoutMs = kDefaultSendTimeoutMs;
    std::atomic<uint32_t> m_asyncOpenThread;
    ReqRespPair m_pause;
    ReqRespPair m_resume;
    std::atomic<int> m_pauseCount{0};
    Event m_parked{true, false};      // set while the reader is parked
    bool m_parkAfterCallback = false; // a pause asked by the callback itself (reader thread only)
    uint32_t m_acceptBackoffMs = 0;   // listener: grows while accepts fail
};
