/*
 * Carries bytes over one socket that an opener thread, a reader thread and callers may share. An
 * open or an accept resets the stop event, takes a Winsock reference and publishes the handle in
 * m_socket; Close sets the event, joins the helper threads and closes the handle. Waits for
 * readiness run in slices of at most 100 ms and look at the stop event after each. Within one port
 * the close lock comes first, then the write lock, then the read lock. Read empties the reader
 * loop's read-ahead before it touches the socket, so bytes keep their order.
 */
#include "net/socket_port.h"

#include "core/log.h"
#include "core/string_format.h"
#include "core/text_utils.h"
#include "net/sock_addr_text.h"
#include "net/thread_registry.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/thread_id.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t kWinsockVersion = 0x0202;
// Also bounds how late a sliced wait notices the stop event or a pause request.
constexpr uint32_t kSlice = 100;              // ms: longest single poll
constexpr size_t kReadAhead = 16384;          // bytes the reader loop receives at once
constexpr uint32_t kConnectTimeout = 20000;   // ms
constexpr uint32_t kSocks5ReadTimeout = 60000;
constexpr uint32_t kAcceptBackoffFirst = 100; // ms, doubled up to the last
constexpr uint32_t kAcceptBackoffLast = 1600;
constexpr size_t kFileSendMax = size_t(1) << 30; // bytes of one send from a file

uint32_t LogLevel()
{
    return g_LogFlags & 0xF;
}

// The C library's decimal reading of an int (blanks, sign, leading digits;
// out of range it saturates at INT_MIN or INT_MAX), kept to 16 bits.
uint16_t PortNumber(const std::wstring& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    // The magnitude of INT_MIN is one more than INT_MAX, so the two signs saturate at different
    // limits.
    const uint64_t limit = negative ? uint64_t(INT_MAX) + 1 : uint64_t(INT_MAX);
    uint64_t value = 0;
    // Clamping after each digit keeps the value within 2^31, so the next multiplication by ten
    // cannot overflow 64 bits.
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - L'0'), limit);
    const uint32_t bits = static_cast<uint32_t>(value);
    // Only the low 16 bits remain: "70000" gives 4464, "-1" gives 65535, and text without digits
    // gives 0.
    return static_cast<uint16_t>(negative ? 0u - bits : bits);
}

// Accept failures that are the peer's doing, not a shortage of resources.
bool IsTransientAcceptError(uint32_t err)
{
    return err == WSAEWOULDBLOCK || err == WSAECONNABORTED || err == WSAEINTR;
}

} // namespace

CPortIO_Socket::CPortIO_Socket()
    : m_readerThread(THREAD_ID_NONE), m_socket(INVALID_SOCKET_HANDLE), m_asyncOpenThread(THREAD_ID_NONE)
{
}

CPortIO_Socket::~CPortIO_Socket()
{
    // Inside the destructor this runs this class's Close, since an override in a derived class is
    // already out of reach.
    Close();
}

std::wstring CPortIO_Socket::GetEndpoint()
{
    // The caller gets a copy made under the lock, because an open or a Close on another thread may
    // replace the text.
    std::lock_guard<std::mutex> lock(m_endpointLock);
    return m_endpoint;
}

void CPortIO_Socket::SetEndpoint(const std::wstring& text)
{
    std::lock_guard<std::mutex> lock(m_endpointLock);
    m_endpoint = text;
}

// Accepts "port:server", "host:port:datagram:localport" and "host:port", the last optionally
// followed by ":proxy:proxyhost:proxyport". The fields are stored through the settings calls
// before Open runs, so they stay in force for a later plain Open.
bool CPortIO_Socket::OpenSpec(const wchar_t* text)
{
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::vector<std::wstring> f = SplitW(text, L':');
    auto setInt = [&](int id, int v) {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_INT;
        x.intVal = v;
        SetSetting(id, &x);
    };
    auto setPort = [&](int id, const std::wstring& text) {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_UI2;
        x.uiVal = PortNumber(text);
        SetSetting(id, &x);
    };
    bool textRefused = false; // no Unicode text: the open would use the old one
    auto setText = [&](const wchar_t* name, const std::wstring& text) {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_BSTR;
        x.bstrVal = SysAllocString(text.c_str());
        if (!x.bstrVal)
            throw _com_error(E_OUTOFMEMORY);
        // The setter stands first in the expression so that it runs even after an earlier refusal;
        // one refusal keeps the flag set.
        textRefused = !SetSettingByName(name, &x) || textRefused;
    };
    if (f.size() >= 2 && WStrIEqual(f[1], L"server")) {
        setInt(SETTING_SOCKET_TYPE, SOCKET_SERVER);
        setPort(SETTING_PORT, f[0]);
    } else if (f.size() >= 4 && WStrIEqual(f[2], L"datagram")) {
        setInt(SETTING_SOCKET_TYPE, SOCKET_UDP);
        setText(L"Host", f[0]);
        setPort(SETTING_PORT, f[1]);
        // The fourth field is the local port to bind; the second is the peer's port.
        setPort(SETTING_PORT_UDP, f[3]);
    } else {
        if (f.size() < 2) { // a host without a port
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        setInt(SETTING_SOCKET_TYPE, SOCKET_TCP);
        setText(L"Host", f[0]);
        setPort(SETTING_PORT, f[1]);
        // With "host:443:proxy:gate:1080" the connection goes to gate on port 1080, and host and
        // 443 travel inside the proxy request.
        if (f.size() >= 5 && WStrIEqual(f[2], L"proxy")) {
            setInt(SETTING_EN_PROXY, 1);
            setInt(SETTING_PROXY_TYPE, PROXY_SOCKS5);
            setText(L"Proxy", f[3]);
            setPort(SETTING_PROXY_PORT, f[4]);
        }
    }
    if (textRefused) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    return Open();
}

bool CPortIO_Socket::Open()
{
    Close();
    // Close has just set the stop event. It must be cleared before the opener thread starts, or a
    // Close arriving after that start could have its signal erased.
    m_stop.Reset();
    if (!m_openAsync)
        return OpenSocket();
    uint32_t id = ThreadCreate(AsyncOpen, this);
    m_asyncOpenThread = id;
    // In asynchronous mode true means only that the thread was started; IsOpen tells how the open
    // went.
    return id != THREAD_ID_NONE;
}

uint32_t CPortIO_Socket::AsyncOpen(void* arg)
{
    auto* port = static_cast<CPortIO_Socket*>(arg);
    bool ok = port->OpenSocket();
    // Taken before the log call, which may change the last error. It becomes the thread's exit
    // code, from which IsOpen reports it.
    uint32_t err = GetLastError();
    if (g_LogFlags & TRACE_SOCKET)
        LogPrintf(L"CPortIO_Socket::AsyncOpen error=%d\n", err);
    return ok ? 0 : err;
}

bool CPortIO_Socket::IsOpen()
{
    // The id stays set after the opener has ended, until a Close joins it, so the exit code can
    // still be asked for. False with ERROR_IO_PENDING means that the open is still running.
    uint32_t opener = m_asyncOpenThread;
    if (opener != THREAD_ID_NONE) {
        std::shared_ptr<Thread> h = ThreadGetHandle(opener);
        if (!h) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (!h->HasEnded()) {
            SetLastError(ERROR_IO_PENDING);
            return false;
        }
        SetLastError(h->ExitCode());
        return m_socket != INVALID_SOCKET_HANDLE;
    }
    SetLastError(ERROR_SUCCESS);
    return m_socket != INVALID_SOCKET_HANDLE;
}

bool CPortIO_Socket::OpenSocket()
{
    // Winsock counts its startups, so this reference must be given back exactly once: below when
    // the open fails, or by the Close that closes the socket.
    if (WSAStartup(kWinsockVersion) != 0) {
        SetLastError(WSANOTINITIALISED);
        return false;
    }
    std::unique_lock<std::recursive_mutex> wl(m_writeLock);
    std::unique_lock<std::recursive_mutex> rl(m_readLock);
    SocketHandle s = INVALID_SOCKET_HANDLE; // the socket this open made
    uint32_t err = 0;
    auto failed = [&](uint32_t code) {
        err = code;
        return false;
    };
    auto create = [&](SockKind kind) {
        s = SockCreate(kind);
        if (s == INVALID_SOCKET_HANDLE)
            return false;
        // Published at once, so that a Close on another thread can shut the socket down while this
        // open still holds both locks.
        m_socket = s;
        return true;
    };
    auto local = [&](uint16_t port) {
        return SockAddrIPv4{m_localhostOnly ? Ipv4Loopback() : IPV4_ANY, port};
    };
    auto attempt = [&]() -> bool {
        switch (m_socketType) {
        case SOCKET_TCP: {
            if (!create(SockKind::Tcp))
                return failed(GetLastError());
            SockAddrIPv4 to;
            // With a proxy, this resolves the proxy's own address, which is then also what the
            // endpoint text shows; m_host is passed on unresolved.
            int rc = m_enProxy ? ResolveHostIPv4(m_proxy, m_proxyPort, to) : ResolveHostIPv4(m_host, m_port, to);
            if (rc != 0)
                return failed(static_cast<uint32_t>(rc));
            // The stop event is handed in so that a Close need not wait out the 20 seconds.
            if (!SockConnect(s, to, kConnectTimeout, &m_stop))
                return failed(GetLastError());
            m_connectedTcp = true;
            if (m_enProxy) {
                // Both locks are let go for the exchange, so a Close on another thread can get in
                // and close the socket; the handle must therefore be checked again if the exchange
                // fails.
                rl.unlock();
                wl.unlock();
                bool ok = false;
                if (m_proxyType == PROXY_SOCKS5)
                    ok = Socks5Connect();
                else if (m_proxyType == PROXY_SOCKS4 || m_proxyType == PROXY_HTTP)
                    SetLastError(ERROR_DS_NOT_SUPPORTED);
                // Taken again in the order used by Close, write lock first; the reverse order
                // could deadlock with it.
                wl.lock();
                rl.lock();
                if (!ok) {
                    m_stop.Set();
                    return failed(GetLastError());
                }
            }
            std::wstring text;
            FormatSockAddr(to, text);
            SetEndpoint(text);
            return true;
        }
        case SOCKET_UDP: {
            // Port 0 lets the system choose the local port. The remote address resolved next is
            // both the target of every send and the only sender Read accepts data from.
            if (!create(SockKind::Udp) || !SockBind(s, local(m_portUdp)))
                return failed(GetLastError());
            int rc = ResolveHostIPv4(m_host, m_port, m_udpRemote);
            return rc == 0 || failed(static_cast<uint32_t>(rc));
        }
        case SOCKET_SERVER:
            SetEndpoint(WStringFormat(L"Server:%u", unsigned(m_port)));
            // Address reuse has to be set before the bind to have an effect on it. The listener is
            // non-blocking because a pending connection can vanish between the poll and the
            // accept, which would otherwise block there.
            if (!create(SockKind::Tcp) || !SockSetReuseAddr(s) || !SockBind(s, local(m_port)) ||
                !SockListen(s, 5) || !SockSetNonBlocking(s, true))
                return failed(GetLastError());
            return true;
        default:
            return failed(WSAEINVAL);
        }
    };
    // The stop event was reset where the open began (Open, Accept): a Close
    // that came since must still end the open and every later wait.
    if (attempt()) {
        SetLastError(ERROR_SUCCESS);
        return true;
    }
    // Without a socket only the Winsock reference is left to give back. If m_socket still holds
    // this open's handle, both are released here.
    if (s == INVALID_SOCKET_HANDLE) {
        WSACleanup();
    } else if (m_socket == s) {
        SockClose(s);
        m_socket = INVALID_SOCKET_HANDLE;
        m_connectedTcp = false;
        WSACleanup();
    } // else a Close during the proxy exchange closed it and released the reference
    SetLastError(err);
    return false;
}

bool CPortIO_Socket::Socks5Connect()
{
    if (m_host.size() > 255) { // the request holds the length in one byte
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Version 5, one method offered, method 0: no authentication. The reply must repeat the
    // version and choose that method.
    const uint8_t hello[3] = {5, 1, 0};
    uint8_t reply[4];
    if (!Write(hello, sizeof hello) || !ReadExact(reply, 2, kSocks5ReadTimeout) || reply[0] != 5 || reply[1] != 0)
        return false;
    // Version 5, command 1 (connect), a reserved zero, then address type 3: a name with its length
    // in front, so the proxy does the name lookup.
    std::vector<uint8_t> request = {5, 1, 0, 3, static_cast<uint8_t>(m_host.size())};
    request.insert(request.end(), m_host.begin(), m_host.end());
    // The port goes high byte first: 443 is sent as 1, 187.
    request.push_back(static_cast<uint8_t>(m_port >> 8));
    request.push_back(static_cast<uint8_t>(m_port & 0xFF));
    if (!Write(request.data(), static_cast<unsigned>(request.size())) || !ReadExact(reply, 4, kSocks5ReadTimeout) ||
        reply[1] != 0)
        return false;
    // The bound address is read and dropped; how that goes does not matter.
    uint8_t bound[257];
    // These bytes precede the tunnelled data, so leaving them unread would put them in front of
    // the first real bytes. Type 1 has 4 address bytes and type 4 has 16, each followed by 2 for
    // the port.
    switch (reply[3]) {
    case 1:
        ReadExact(bound, 6, kSocks5ReadTimeout);
        break;
    case 3:
        // The length byte is at most 255; with the 2 port bytes that makes 257, the size of the
        // buffer.
        if (ReadExact(bound, 1, kSocks5ReadTimeout))
            ReadExact(bound, bound[0] + 2u, kSocks5ReadTimeout);
        break;
    case 4:
        ReadExact(bound, 18, kSocks5ReadTimeout);
        break;
    default:
        break;
    }
    return true;
}

bool CPortIO_Socket::Close()
{
    // Set before any lock is taken: a wait or send in progress may hold the lock needed below, and
    // this event is what makes it give up. It stays set until the next open or accept.
    m_stop.Set();
    std::unique_lock<std::recursive_mutex> cl(m_closeLock);
    const uint32_t self = GetCurrentThreadId();
    uint32_t opener = m_asyncOpenThread;
    // The opener cannot join itself. For other threads the join makes sure that no open is still
    // storing a socket when the handle is read below.
    if (opener != THREAD_ID_NONE && opener != self) {
        lib::pthread_join(opener, nullptr);
        m_asyncOpenThread = THREAD_ID_NONE;
    }
    // Wakes every thread blocked on the socket; the descriptor itself is
    // closed only below, under the read and write locks.
    SocketHandle s = m_socket;
    if (s != INVALID_SOCKET_HANDLE)
        SockShutdown(s);
    uint32_t reader = m_readerThread;
    if (reader != THREAD_ID_NONE && reader != self) {
        // The reader may be closing the port itself and need the close lock; holding it during the
        // join would leave the two waiting for each other.
        cl.unlock();
        bool joined = false;
        {
            // One closer joins; another one waits here until the reader has
            // ended and then finds it joined.
            std::lock_guard<std::mutex> jl(m_joinLock);
            if (m_readerThread == reader) {
                lib::pthread_join(reader, nullptr);
                m_readerThread = THREAD_ID_NONE;
                joined = true;
            }
        }
        cl.lock();
        // The pause state is cleared only after the reader has ended, since until then it may
        // still be parked or answering these events. When the reader itself closes, this is left
        // alone.
        if (joined) {
            m_pauseCount = 0;
            m_pause.Reset();
            m_resume.Reset();
            m_parked.Reset();
        }
    } else if (reader == THREAD_ID_NONE) {
        m_pauseCount = 0;
    }
    {
        std::lock_guard<std::recursive_mutex> wl(m_writeLock);
        std::lock_guard<std::recursive_mutex> rl(m_readLock);
        // Read again under both locks, because another closer may have closed the socket in the
        // meantime; a second close could hit a descriptor the system has already given to
        // something else.
        s = m_socket;
        if (s != INVALID_SOCKET_HANDLE) {
            SockClose(s);
            m_socket = INVALID_SOCKET_HANDLE;
            m_connectedTcp = false;
            m_recvSliced = false;
            m_sendSliced = false;
            // Received bytes nobody has read are dropped with the connection, so a later open does
            // not deliver them.
            m_aheadBegin = m_aheadEnd = 0;
            WSACleanup();
        }
    }
    SetEndpoint(std::wstring());
    return true;
}

// Returns as soon as some bytes are there, often fewer than asked for. On a stream, 0 for a
// non-zero capacity is the peer's end.
int CPortIO_Socket::Read(void* buffer, unsigned capacity)
{
    std::lock_guard<std::recursive_mutex> rl(m_readLock);
    SocketHandle s = m_socket;
    if (s == INVALID_SOCKET_HANDLE || m_socketType < SOCKET_TCP || m_socketType > SOCKET_SERVER) {
        SetLastError(0xFFFFFFFF);
        return -1;
    }
    // The count is returned as an int, so a larger capacity is cut to what an int can hold.
    const size_t cap = std::min<size_t>(capacity, INT_MAX);
    ptrdiff_t n;
    if (m_socketType == SOCKET_UDP) {
        SockAddrIPv4 from;
        n = SockRecvFrom(s, buffer, cap, from);
        if (n > 0 && !(from == m_udpRemote))
            n = 0; // not from our peer
    } else if (HasAhead()) {
        // Read-ahead bytes are older than those in the socket and go first. With 16384 held and a
        // capacity of 1000, this call returns 1000 and leaves 15384.
        n = static_cast<ptrdiff_t>(std::min(cap, m_aheadEnd - m_aheadBegin));
        std::memcpy(buffer, m_ahead.data() + m_aheadBegin, static_cast<size_t>(n));
        m_aheadBegin += static_cast<size_t>(n);
    } else {
        do // a slice that ends without data is no answer: read on
            n = SockRecv(s, buffer, cap);
        while (n < 0 && m_recvSliced && GetLastError() == WSAEWOULDBLOCK);
    }
    if (n < 0)
        return -1;
    CallMonitor(1, buffer, static_cast<int>(n));
    return static_cast<int>(n);
}

bool CPortIO_Socket::WaitForData(unsigned timeoutMs)
{
    // Time-out, stop, closed port and error all become false; the last error tells them apart.
    return WaitEvent(timeoutMs, SOCK_POLLRDNORM | SOCK_POLLRDBAND) == 1;
}

bool CPortIO_Socket::ReadExact(void* buffer, unsigned length, unsigned timeoutMs)
{
    if (length == 0)
        return true;
    if (m_socket == INVALID_SOCKET_HANDLE)
        return false;
    auto* p = static_cast<uint8_t*>(buffer);
    unsigned got = 0;
    while (got < length) {
        // The time-out starts afresh for each piece: with 1000 ms and data arriving in ten parts,
        // the call may take close to ten seconds. Bytes already read are not put back on failure.
        if (!WaitForData(timeoutMs))
            return false;
        int n = Read(p + got, length - got);
        if (n == 0) {
            SetLastError(WSAECONNRESET);
            return false;
        }
        if (n < 0)
            return false;
        got += static_cast<unsigned>(n);
    }
    return true;
}

bool CPortIO_Socket::Write(const void* data, unsigned length)
{
    std::lock_guard<std::recursive_mutex> wl(m_writeLock);
    if (m_socket == INVALID_SOCKET_HANDLE)
        return false;
    const auto* p = static_cast<const uint8_t*>(data);
    if (m_socketType == SOCKET_UDP) {
        unsigned sent = 0;
        do {
            ptrdiff_t n = SockSendTo(m_socket, p + sent, length - sent, m_udpRemote);
            if (n < 1)
                return false;
            sent += static_cast<unsigned>(n);
        } while (sent < length);
    } else if (IsTcp()) {
        // SendTcp moves the piece's pointer forward as it sends; working on a local piece leaves
        // data at the start for the monitor.
        SockPiece whole{data, length};
        if (!SendTcp(&whole, 1))
            return false;
    } else {
        SetLastError(0xFFFFFFFF);
        return false;
    }
    CallMonitor(1, data, static_cast<int>(length));
    return true;
}

bool CPortIO_Socket::WritePieces(const SockPiece* pieces, size_t count)
{
    std::lock_guard<std::recursive_mutex> wl(m_writeLock);
    // Other sockets get the pieces joined into one buffer, so that a UDP peer is not sent each
    // piece as its own datagram. A closed port also goes this way and fails in Write.
    if (!IsTcp() || m_socket == INVALID_SOCKET_HANDLE) {
        std::vector<uint8_t> whole;
        for (size_t i = 0; i < count; ++i)
            whole.insert(whole.end(), static_cast<const uint8_t*>(pieces[i].data),
                         static_cast<const uint8_t*>(pieces[i].data) + pieces[i].len);
        return Write(whole.data(), unsigned(whole.size()));
    }
    // Copied because sending consumes the pieces, while the monitor calls below need the original
    // pointers and lengths.
    std::vector<SockPiece> left(pieces, pieces + count);
    if (!SendTcp(left.data(), left.size()))
        return false;
    for (size_t i = 0; i < count; ++i)
        CallMonitor(1, pieces[i].data, static_cast<int>(pieces[i].len));
    return true;
}

// A connected socket is sent to first and waited on only when its buffer is
// full; anything else is waited on before every send.
bool CPortIO_Socket::SendTcp(SockPiece* pieces, size_t count)
{
    size_t first = 0;
    bool wait = !m_connectedTcp;
    do {
        if (wait) {
            const int ready = WaitEvent(m_sendTimeoutMs, SOCK_POLLWRNORM);
            // A time-out ends the connection, since part of the data may already have gone. The
            // time limit covers one wait, not the whole send.
            if (ready == 0 && GetLastError() == ERROR_TIMEOUT)
                EndAfterSendTimeout();
            if (ready != 1)
                return false;
        } else if (m_stop.IsSet()) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return false;
        }
        ptrdiff_t n = SockSendPiecesNonBlocking(m_socket, pieces + first, count - first);
        if (n < 0 && GetLastError() == WSAEWOULDBLOCK) {
            wait = true; // no room: wait for it
            // In a do-while this jumps to the loop condition, which still holds because nothing
            // was consumed.
            continue;
        }
        // Clears a stale error, so that a send of zero bytes is not taken for the failure of an
        // earlier call.
        if (n == 0)
            SetLastError(ERROR_SUCCESS);
        if (n < 1)
            return false;
        wait = !m_connectedTcp;
        // Past what went: whole pieces, then into the next one.
        size_t sent = size_t(n);
        // With pieces of 4 and 10 bytes and 6 sent, the first is finished and the second continues
        // at its byte 2 with 8 left. Empty pieces are stepped over, so the next send starts at
        // real data.
        while (first < count && (sent > 0 || pieces[first].len == 0)) {
            const size_t take = std::min(sent, pieces[first].len);
            pieces[first].data = static_cast<const uint8_t*>(pieces[first].data) + take;
            pieces[first].len -= take;
            sent -= take;
            if (pieces[first].len == 0)
                ++first;
        }
    } while (first < count);
    return true;
}

int CPortIO_Socket::WriteAvailable(const void* data, unsigned length)
{
    std::lock_guard<std::recursive_mutex> wl(m_writeLock);
    if (m_socket == INVALID_SOCKET_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    // Here the result is all or nothing, and the call may wait for room as Write does.
    if (!m_connectedTcp)
        return Write(data, length) ? int(length) : -1;
    if (m_stop.IsSet()) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return -1;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    const unsigned limit = std::min<unsigned>(length, INT_MAX);
    unsigned sent = 0;
    while (sent < limit) {
        ptrdiff_t n = SockSendNonBlocking(m_socket, p + sent, limit - sent);
        // A full buffer is no failure: the count so far is returned, and the caller keeps the rest
        // for later.
        if (n < 0 && GetLastError() == WSAEWOULDBLOCK)
            break;
        if (n < 1) {
            if (n == 0)
                SetLastError(ERROR_SUCCESS);
            // A failure gives -1 even if earlier rounds sent something; the monitor is then not
            // called.
            return -1;
        }
        sent += unsigned(n);
    }
    if (sent > 0)
        CallMonitor(1, data, int(sent));
    SetLastError(ERROR_SUCCESS);
    return int(sent);
}

void CPortIO_Socket::EndAfterSendTimeout()
{
    LogPrintf(L"Send timed out after %u ms, closing %s %s\n", m_sendTimeoutMs, m_name, GetEndpoint());
    // Close would wait for the reader, which may wait for this write lock:
    // the reader ends on its own once its wait sees the stop event.
    m_stop.Set();
    // Only the connection ends here; the descriptor stays open until Close takes the locks. The
    // last error is set at the end because the calls before it may change it.
    SockShutdown(m_socket);
    SetLastError(ERROR_TIMEOUT);
}

bool CPortIO_Socket::WriteFile(CRegularFile& file, uint64_t offset, uint64_t length)
{
    std::lock_guard<std::recursive_mutex> wl(m_writeLock);
    if (m_socket == INVALID_SOCKET_HANDLE)
        return false;
    // The send time-out is set once per connection and remembered until Close. It makes a blocked
    // file send return after a slice, so the stop event gets checked.
    if (m_connectedTcp && !m_sendSliced)
        m_sendSliced = SockSetSendTimeout(m_socket, kSlice);
    if (!m_sendSliced) // a send that could block without limit: Write's waits instead
        return CPortIO::WriteFile(file, offset, length);
    // Measures the time without progress, not the whole transfer: each successful send restarts
    // it, so a large file may take far longer than the send time-out.
    uint32_t waitingSince = GetTickCount();
    while (length > 0) {
        if (m_stop.IsSet()) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return false;
        }
        const ptrdiff_t n =
            SockSendFile(m_socket, file.Descriptor(), offset, size_t(std::min<uint64_t>(length, kFileSendMax)));
        if (n < 0 && GetLastError() == WSAEWOULDBLOCK) {
            // A slice without room; a time-out past INT32_MAX is none, as
            // for every wait.
            if (static_cast<int32_t>(m_sendTimeoutMs) >= 0 && GetTickCount() - waitingSince > m_sendTimeoutMs) {
                EndAfterSendTimeout();
                return false;
            }
            continue;
        }
        if (n < 0)
            return false;
        // The file ended before length bytes were sent, for example because it is shorter than the
        // caller assumed.
        if (n == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        offset += uint64_t(n);
        length -= uint64_t(n);
        waitingSince = GetTickCount();
    }
    return true;
}

int CPortIO_Socket::WaitEvent(uint32_t timeoutMs, short events)
{
    return WaitEventImpl(timeoutMs, events, Wait::Plain);
}

int CPortIO_Socket::WaitEventImpl(uint32_t timeoutMs, short events, Wait mode)
{
    // A time-out under 100 ms is its own slice, and 0 polls without blocking. The value
    // 0xFFFFFFFF, used as no limit, also polls in slices of 100.
    const int slice = static_cast<int>(std::min(timeoutMs, kSlice));
    bool ahead;
    SocketHandle s = FetchSocket(ahead);
    if (s == INVALID_SOCKET_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Bytes in the read-ahead have left the socket, so a poll would not report them and the wait
    // could time out with data at hand.
    if ((events & SOCK_POLLRDNORM) && ahead) {
        // The reader loop received data that nobody has read yet.
        if (m_stop.IsSet()) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return 0;
        }
        SetLastError(ERROR_SUCCESS);
        return 1;
    }
    const uint32_t start = GetTickCount();
    short reported = 0;
    int r = SockPoll(s, events, slice, reported);
    for (;;) {
        // Checked before the poll result, so a stopped port fails even when data is ready.
        if (m_stop.IsSet()) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return 0;
        }
        // Only the reader loop reacts to a pause. It gets 1 rather than 0, which keeps a pause
        // apart from a stop although both set the same last error.
        if (mode == Wait::ReaderLoop && m_pause.request.IsSet()) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return 1;
        }
        if (r > 0) {
            // The wanted event wins over a hang-up reported with it, so data that arrived before
            // the peer closed can still be read.
            if (reported & events) {
                SetLastError(ERROR_SUCCESS);
                return 1;
            }
            if (LogLevel() >= 2)
                LogPrintf(L"Reset Connection: %04X\n", unsigned(static_cast<uint16_t>(reported)));
            SetLastError(WSAEDISCON);
            return -1;
        }
        if (r < 0) {
            uint32_t err = GetLastError();
            LogPrintf(L"Select ERROR:%d\n", err);
            SetLastError(err);
            return -1;
        }
        // Unsigned subtraction stays correct when the tick count wraps. The limit is tested
        // between slices: with 250 ms, the polls end near 100, 200 and 300, and the third one
        // times out.
        if (static_cast<int32_t>(timeoutMs) >= 0 && GetTickCount() - start > timeoutMs) {
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
        // Fetched again each round, because a Close may have taken the socket away during the
        // poll.
        s = FetchSocket(ahead);
        if (s == INVALID_SOCKET_HANDLE) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        r = SockPoll(s, events, slice, reported);
    }
}

int CPortIO_Socket::WaitReaderData()
{
    // The reader loop of a connected stream socket waits in a receive of at
    // most one slice and keeps what arrives for the callback's reads. The
    // end of the stream (or a failed receive) is the peer's close; it is
    // seen only once everything received before it has been read.
    {
        std::lock_guard<std::recursive_mutex> rl(m_readLock);
        if (m_socket != INVALID_SOCKET_HANDLE && !m_recvSliced)
            m_recvSliced = SockSetRecvTimeout(m_socket, kSlice);
        // Allocated on first use and then kept, also across a later open.
        if (m_ahead.empty())
            m_ahead.resize(kReadAhead);
    }
    bool ahead;
    SocketHandle s = FetchSocket(ahead);
    if (s == INVALID_SOCKET_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    for (;;) {
        // Only this thread fills the buffer, and only while it is empty:
        // nobody else touches its bytes meanwhile.
        ptrdiff_t n = 0;
        uint32_t err = 0;
        if (!ahead) {
            short reported = 0;
            if (!m_recvSliced && SockPoll(s, SOCK_POLLRDNORM | SOCK_POLLRDBAND, int(kSlice), reported) == 0) {
                n = -1; // no receive time-out here: a poll keeps the slice
                err = WSAEWOULDBLOCK;
            } else {
                // Received without the read lock, so other threads can read or ask for data while
                // this waits out its slice.
                n = SockRecv(s, m_ahead.data(), m_ahead.size());
                err = n < 0 ? GetLastError() : 0;
            }
        }
        if (n > 0) {
            std::lock_guard<std::recursive_mutex> rl(m_readLock);
            // A Close may have run during the receive. Bytes from a handle that is no longer the
            // port's must not enter the buffer.
            if (m_socket == s) {
                m_aheadBegin = 0;
                m_aheadEnd = static_cast<size_t>(n);
                ahead = true;
            }
        }
        // Stop and pause are looked at only after the bytes are stored, so a pause does not lose
        // what just arrived; the next wait finds it in the buffer.
        if (m_stop.IsSet()) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return 0;
        }
        if (m_pause.request.IsSet()) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return 1;
        }
        if (ahead) {
            SetLastError(ERROR_SUCCESS);
            return 1;
        }
        if (n == 0 || (n < 0 && err != WSAEWOULDBLOCK)) {
            SetLastError(WSAEDISCON);
            return -1;
        }
        s = FetchSocket(ahead);
        if (s == INVALID_SOCKET_HANDLE) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
    }
}

bool CPortIO_Socket::HasDataWaiting()
{
    std::lock_guard<std::recursive_mutex> rl(m_readLock);
    if (HasAhead())
        return true;
    short reported = 0;
    // The mask is needed because a bare hang-up or error also makes the poll count positive.
    return m_socket != INVALID_SOCKET_HANDLE && SockPoll(m_socket, SOCK_POLLRDNORM | SOCK_POLLRDBAND, 0, reported) > 0 &&
           (reported & (SOCK_POLLRDNORM | SOCK_POLLRDBAND)) != 0;
}

SocketHandle CPortIO_Socket::FetchSocket(bool& ahead)
{
    // Handle and flag are read under one lock so that they belong to the same moment. The lock is
    // gone on return, so a caller that loops must fetch again.
    std::lock_guard<std::recursive_mutex> rl(m_readLock);
    ahead = HasAhead();
    return m_socket;
}

bool CPortIO_Socket::Accept(CPortIO_Socket* target)
{
    // On success this Winsock reference passes to the target, whose Close gives it back.
    if (WSAStartup(kWinsockVersion) != 0) {
        SetLastError(WSANOTINITIALISED);
        return false;
    }
    bool result = false;
    bool released = false;
    uint32_t backoff = 0;
    {
        // Held across the accept so that the listening descriptor cannot be closed and its number
        // reused meanwhile; it also guards the backoff value.
        std::lock_guard<std::recursive_mutex> listenerLock(m_readLock);
        SocketHandle ls = m_socket;
        if (ls == INVALID_SOCKET_HANDLE) {
            SetLastError(ERROR_INVALID_HANDLE);
        } else {
            // Comes before the target's locks are taken, as Close takes its close lock first. It
            // sets the target's stop event, hence the reset after it.
            target->Close();
            target->m_stop.Reset();
            std::unique_lock<std::recursive_mutex> twl(target->m_writeLock);
            std::unique_lock<std::recursive_mutex> trl(target->m_readLock);
            SockAddrIPv4 peer;
            SocketHandle s = SockAccept(ls, peer);
            if (s == INVALID_SOCKET_HANDLE) {
                // Out of descriptors or memory: the connection stays pending
                // and the listener readable, so wait before the next try.
                if (!IsTransientAcceptError(GetLastError())) {
                    // Successive failures wait 100, 200, 400, 800 and then 1600 ms each: the clamp
                    // lifts the initial 0 to 100 and caps the growth. A successful accept sets it
                    // back to 0.
                    m_acceptBackoffMs = std::clamp(m_acceptBackoffMs * 2, kAcceptBackoffFirst, kAcceptBackoffLast);
                    backoff = m_acceptBackoffMs;
                }
            } else {
                m_acceptBackoffMs = 0;
                target->m_sendTimeoutMs = m_sendTimeoutMs;
                target->m_socket = s;
                target->m_connectedTcp = true;
                std::wstring text;
                FormatSockAddr(peer, text);
                if (IsHostAccepted(peer)) {
                    if (LogLevel() >= 2)
                        LogPrintf(L"Accept OK %s\n", text);
                    target->SetEndpoint(text);
                    target->m_stop.Reset();
                    result = true;
                } else {
                    if (LogLevel() >= 2)
                        LogPrintf(L"Resufed %s not in list\n", text);
                    // Close takes its own lock before these two: let go first.
                    trl.unlock();
                    twl.unlock();
                    target->Close();
                    // The target's Close has already given back the Winsock reference, so the
                    // cleanup below must not do it again.
                    released = true;
                }
            }
        }
    }
    if (!result && !released)
        WSACleanup();
    if (backoff) {
        uint32_t err = GetLastError();
        // Waits after the listener's lock is released, so a Close of the listener is not held up,
        // and its stop event cuts the wait short. The accept's error is restored afterwards.
        WaitForEvent(m_stop, backoff);
        SetLastError(err);
    }
    return result;
}

bool CPortIO_Socket::IsHostAccepted(const SockAddrIPv4& peer)
{
    if (m_acceptList.empty())
        return true;
    std::string text;
    SockAddrToIPv4String(peer, text);
    // A loopback peer passes even when the list does not name it.
    if (text == "127.0.0.1")
        return true;
    for (const std::string& entry : m_acceptList) {
        SockAddrIPv4 resolved;
        // Entries are resolved anew for every peer, so a changed name record takes effect without
        // reopening the port. Only the address texts are compared, hence the port of 0.
        if (ResolveHostIPv4(entry, 0, resolved) != 0)
            resolved = SockAddrIPv4{};
        std::string entryText;
        SockAddrToIPv4String(resolved, entryText);
        if (entryText == text)
            return true;
    }
    return false;
}

bool CPortIO_Socket::GetLocalAddress(SockAddrIPv4& out)
{
    // The lock keeps the descriptor open during the query. After a bind to port 0, this is how the
    // chosen port is learned.
    std::lock_guard<std::recursive_mutex> rl(m_readLock);
    if (m_socket == INVALID_SOCKET_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return SockLocalAddr(m_socket, out);
}
