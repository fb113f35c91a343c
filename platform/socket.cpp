/*
 * Wraps the Linux socket calls behind plain IPv4 addresses and Win32-style errors. Addresses pass
 * through ToNative on the way into the kernel and FromNative on the way out, and a failed call
 * goes through Fail, which turns errno into the last error. The transfer calls start again when a
 * signal interrupts them, while SockPoll hands the interruption back as an early time-out.
 * ResolveHostIPv4 differs from the rest: it returns its error code instead of setting the last
 * error.
 */
#include "platform/socket.h"

#include "platform/clock.h"
#include "platform/ipv4_text.h"
#include "platform/lasterror.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <cstring>

// SockPoll passes these bits to and from poll unchanged, so the header's values must equal the
// system's; a platform where they differ fails to build.
static_assert(SOCK_POLLERR == POLLERR && SOCK_POLLHUP == POLLHUP && SOCK_POLLNVAL == POLLNVAL);
static_assert(SOCK_POLLRDNORM == POLLRDNORM && SOCK_POLLRDBAND == POLLRDBAND && SOCK_POLLWRNORM == POLLWRNORM);

namespace {

// Windows Sockets codes of the resolver outcomes that have one.
constexpr uint32_t WSATRY_AGAIN = 11002;
constexpr uint32_t WSANO_RECOVERY = 11003;
constexpr uint32_t WSANO_DATA = 11004;
constexpr uint32_t WSA_NOT_ENOUGH_MEMORY = 8;

std::atomic<int> g_startupCount{0};

// Must run before anything else that could change errno. It returns false so that "call == 0 ||
// Fail()" gives both the result and the last error.
bool Fail()
{
    SetLastError(Win32FromErrno(errno));
    return false;
}

// The address is already in network order and is copied as it is; only the port is swapped.
sockaddr_in ToNative(const SockAddrIPv4& a)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = a.addr;
    sa.sin_port = htons(a.port);
    return sa;
}

SockAddrIPv4 FromNative(const sockaddr_in& sa)
{
    return SockAddrIPv4{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
}

void SetNoDelay(SocketHandle s)
{
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A failed query counts as not a stream.
bool IsStream(SocketHandle s)
{
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

} // namespace

void SockAddrToIPv4String(const SockAddrIPv4& address, std::string& out)
{
    SockAddrToIPv4String(ToNative(address), out);
}

// Copying bytes rather than shifting puts a first in memory on any host, which is network order.
SockAddrIPv4 MakeSockAddrIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    const uint8_t bytes[4] = {a, b, c, d};
    SockAddrIPv4 r;
    std::memcpy(&r.addr, bytes, 4);
    r.port = port;
    return r;
}

uint32_t Ipv4Loopback()
{
    return htonl(INADDR_LOOPBACK);
}

// Linux sockets need no start-up, so the version is ignored and only the count is kept.
int WSAStartup(uint16_t)
{
    ++g_startupCount;
    return 0;
}

void WSACleanup()
{
    --g_startupCount;
}

int WSAStartupCount()
{
    return g_startupCount;
}

SocketHandle SockCreate(SockKind kind)
{
    int type = kind == SockKind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    int proto = kind == SockKind::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    SocketHandle s = socket(AF_INET, type | SOCK_CLOEXEC, proto);
    if (s < 0) {
        Fail();
        return INVALID_SOCKET_HANDLE;
    }
    return s;
}

bool SockClose(SocketHandle s)
{
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return close(s) == 0 || Fail();
}

bool SockShutdown(SocketHandle s)
{
    return shutdown(s, SHUT_RDWR) == 0 || Fail();
}

bool SockSetReuseAddr(SocketHandle s)
{
    int one = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 || Fail();
}

bool SockSetNonBlocking(SocketHandle s, bool on)
{
    // The current flags are read first so that only O_NONBLOCK changes.
    int flags = fcntl(s, F_GETFL);
    if (flags < 0)
        return Fail();
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) == 0 || Fail();
}

// 1500 ms becomes 1 s and 500000 us. The kernel takes 0 as no time-out, so the receive then waits
// without limit.
bool SockSetRecvTimeout(SocketHandle s, uint32_t ms)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 || Fail();
}

bool SockSetSendTimeout(SocketHandle s, uint32_t ms)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 || Fail();
}

bool SockBind(SocketHandle s, const SockAddrIPv4& local)
{
    sockaddr_in sa = ToNative(local);
    return bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || Fail();
}

bool SockListen(SocketHandle s, int backlog)
{
    return listen(s, backlog) == 0 || Fail();
}

// After a bind to port 0 this gives the port the system chose. out is written only on success.
bool SockLocalAddr(SocketHandle s, SockAddrIPv4& out)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return Fail();
    if (sa.sin_family != AF_INET) {
        SetLastError(WSAEAFNOSUPPORT);
        return false;
    }
    out = FromNative(sa);
    return true;
}

// Starts a non-blocking connect and polls for its end, so that the time-out and stop can cut the
// wait short. err carries the outcome: 0 for connected, -1 for stopped, otherwise an errno value.
bool SockConnect(SocketHandle s, const SockAddrIPv4& to, uint32_t timeoutMs, const Event* stop)
{
    if (!SockSetNonBlocking(s, true))
        return false;
    sockaddr_in sa = ToNative(to);
    int rc = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        const uint32_t start = GetTickCount();
        // Stands unless the loop finds another outcome, so running out of time needs no code of
        // its own. With timeoutMs 0 the loop ends before any poll.
        err = ETIMEDOUT;
        for (;;) {
            if (stop && stop->IsSet()) {
                err = -1;
                break;
            }
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
            // is 32 ms.
            uint32_t elapsed = GetTickCount() - start;
            if (elapsed >= timeoutMs)
                break;
            pollfd p{s, POLLOUT, 0};
            // A time-out of 250 ms polls for 100, 100 and 50 ms; the slices bound how long a set
            // stop can go unseen.
            int n = poll(&p, 1, static_cast<int>(std::min<uint32_t>(100, timeoutMs - elapsed)));
            if (stop && stop->IsSet()) { // also when a shutdown woke the poll
                err = -1;
                break;
            }
            if (n < 0 && errno != EINTR) {
                err = errno;
                break;
            }
            // Writable means only that the attempt has ended. SO_ERROR tells how: it puts 0 or the
            // connect's error into err, replacing ETIMEDOUT.
            if (n > 0) {
                socklen_t len = sizeof err;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                break;
            }
        }
    }
    if (err == -1) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    if (err != 0) {
        SetLastError(Win32FromErrno(err));
        return false;
    }
    if (!SockSetNonBlocking(s, false))
        return false;
    // UDP sockets can be connected too, and TCP_NODELAY does not apply to them.
    if (IsStream(s))
        SetNoDelay(s);
    return true;
}

// On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so it starts out
// blocking. peer is written only on success.
SocketHandle SockAccept(SocketHandle listener, SockAddrIPv4& peer)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    SocketHandle s;
    do
        s = accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    while (s < 0 && errno == EINTR);
    if (s < 0) {
        Fail();
        return INVALID_SOCKET_HANDLE;
    }
    SetNoDelay(s);
    peer = FromNative(sa);
    return s;
}

ptrdiff_t SockRecv(SocketHandle s, void* buf, size_t len)
{
    ptrdiff_t n;
    do
        n = recv(s, buf, len, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        Fail();
    return n;
}

// On a UDP socket 0 is an empty datagram, and the part of a datagram beyond len is lost.
ptrdiff_t SockRecvFrom(SocketHandle s, void* buf, size_t len, SockAddrIPv4& from)
{
    sockaddr_in sa{};
    socklen_t salen = sizeof sa;
    ptrdiff_t n;
    do
        n = recvfrom(s, buf, len, 0, reinterpret_cast<sockaddr*>(&sa), &salen);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        Fail();
    else
        from = FromNative(sa);
    return n;
}

// MSG_DONTWAIT affects this call alone and leaves the socket's own mode as it is. A stream may
// take fewer than len bytes; the caller sends the rest.
ptrdiff_t SockSendNonBlocking(SocketHandle s, const void* data, size_t len)
{
    ptrdiff_t n;
    do
        n = send(s, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        Fail();
    return n;
}

ptrdiff_t SockSendPiecesNonBlocking(SocketHandle s, const SockPiece* pieces, size_t count)
{
    iovec parts[16];
    // Pieces after the sixteenth are left for a later call: of 20 pieces of 10 bytes at most 160
    // bytes go out. The caller must go on from the returned count.
    count = std::min(count, std::size(parts));
    for (size_t i = 0; i < count; ++i)
        parts[i] = iovec{const_cast<void*>(pieces[i].data), pieces[i].len};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ptrdiff_t n;
    do
        n = sendmsg(s, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        Fail();
    return n;
}

ptrdiff_t SockSendFile(SocketHandle s, int fileDescriptor, uint64_t offset, size_t len)
{
    // sendfile has no MSG_NOSIGNAL: SIGPIPE is blocked in this thread around
    // the call, and one that the call raised is taken back before the mask
    // is restored.
    sigset_t pipe;
    sigset_t previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already waiting is not this call's, so it must stay pending.
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    // sendfile advances this local copy, not the descriptor's own file position.
    off_t position = static_cast<off_t>(offset);
    ptrdiff_t n;
    do
        n = sendfile(s, fileDescriptor, &position, len);
    while (n < 0 && errno == EINTR);
    // Saved because the signal calls below can overwrite errno before Fail reads it.
    const int err = errno;
    // Raised also by a call that sent part of its bytes before the failure.
    sigpending(&pending);
    if (!pendingBefore && sigismember(&pending, SIGPIPE) == 1) {
        // A zero time-out takes the pending signal without waiting.
        const timespec none{};
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (n < 0) {
        errno = err;
        Fail();
    }
    return n;
}

ptrdiff_t SockSendTo(SocketHandle s, const void* data, size_t len, const SockAddrIPv4& to)
{
    sockaddr_in sa = ToNative(to);
    ptrdiff_t n;
    do
        n = sendto(s, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        Fail();
    return n;
}

int SockPoll(SocketHandle s, short events, int timeoutMs, short& reported)
{
    pollfd p{s, events, 0};
    int n = poll(&p, 1, timeoutMs);
    if (n < 0) {
        // Looks like a time-out to the caller, though timeoutMs may not have passed; a caller with
        // a deadline must check its own clock.
        if (errno == EINTR) {
            reported = 0;
            return 0;
        }
        Fail();
        return -1;
    }
    reported = n > 0 ? p.revents : 0;
    return n;
}

int ResolveHostIPv4(const std::string& host, uint16_t port, SockAddrIPv4& out)
{
    addrinfo hints{};
    // Both families are asked for, so a host with only IPv6 addresses can resolve and still end as
    // WSAHOST_NOT_FOUND in the loop below.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // Passing the port as the service makes getaddrinfo fill it into each result.
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        switch (rc) {
        case EAI_NONAME: return static_cast<int>(WSAHOST_NOT_FOUND);
        case EAI_AGAIN: return static_cast<int>(WSATRY_AGAIN);
        case EAI_FAIL: return static_cast<int>(WSANO_RECOVERY);
#ifdef EAI_NODATA
        case EAI_NODATA: return static_cast<int>(WSANO_DATA);
#endif
        case EAI_MEMORY: return static_cast<int>(WSA_NOT_ENOUGH_MEMORY);
        // For EAI_SYSTEM the real cause is in errno.
        case EAI_SYSTEM: return static_cast<int>(Win32FromErrno(errno));
        default: return static_cast<int>(WSANO_RECOVERY);
        }
    }
    int result = static_cast<int>(WSAHOST_NOT_FOUND);
    // Takes the first IPv4 entry in the resolver's order. It is copied into out, so the list can
    // be freed afterwards.
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            out = FromNative(*reinterpret_cast<const sockaddr_in*>(ai->ai_addr));
            result = 0;
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}
