// IPv4 sockets. Every call that fails leaves a Win32/WSA number as the last
// error (errno never passes through raw). Descriptors are close-on-exec,
// sends never raise SIGPIPE, connected TCP sockets have TCP_NODELAY and
// listeners SO_REUSEADDR.
#pragma once

#include "platform/event.h"

#include <cstddef>
#include <cstdint>
#include <string>

using SocketHandle = int;
inline constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;

// An IPv4 socket address: the address in network byte order (its first byte
// is the first number of the dotted form), the port in host order.
struct SockAddrIPv4
{
    uint32_t addr = 0;
    uint16_t port = 0;
    bool operator==(const SockAddrIPv4&) const = default;
};

// "%u.%u.%u.%u" of the address (the form of the sockaddr_in overload).
void SockAddrToIPv4String(const SockAddrIPv4& address, std::string& out);

// Builds an address from its four numbers.
SockAddrIPv4 MakeSockAddrIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
inline constexpr uint32_t IPV4_ANY = 0;
uint32_t Ipv4Loopback(); // 127.0.0.1 in network order

// Poll events (the values poll(2) uses here).
inline constexpr short SOCK_POLLERR = 0x008;
inline constexpr short SOCK_POLLHUP = 0x010;
inline constexpr short SOCK_POLLNVAL = 0x020;
inline constexpr short SOCK_POLLRDNORM = 0x040;
inline constexpr short SOCK_POLLRDBAND = 0x080;
inline constexpr short SOCK_POLLWRNORM = 0x100;

// Windows Sockets start-up reference count. WSAStartup always succeeds here
// (returns 0); WSACleanup releases one reference.
int WSAStartup(uint16_t version);
void WSACleanup();
int WSAStartupCount();

enum class SockKind { Tcp, Udp };

SocketHandle SockCreate(SockKind kind);
bool SockClose(SocketHandle s);
// Both directions; wakes every thread blocked on the socket.
bool SockShutdown(SocketHandle s);
bool SockSetReuseAddr(SocketHandle s);
bool SockSetNonBlocking(SocketHandle s, bool on);
bool SockBind(SocketHandle s, const SockAddrIPv4& local);
bool SockListen(SocketHandle s, int backlog);
bool SockLocalAddr(SocketHandle s, SockAddrIPv4& out);
// A blocking receive then gives up after ms with 10035.
bool SockSetRecvTimeout(SocketHandle s, uint32_t ms);
// A blocking send (SockSendFile) then gives up after ms: with what it sent
// by then, or -1 with 10035 when nothing could be sent.
bool SockSetSendTimeout(SocketHandle s, uint32_t ms);

// Connects, waiting in slices of at most 100 ms for at most timeoutMs; the
// wait ends with 995 once *stop is set (stop may be null). A TCP socket gets
// TCP_NODELAY. The socket is blocking again afterwards.
bool SockConnect(SocketHandle s, const SockAddrIPv4& to, uint32_t timeoutMs, const Event* stop);

// Accepts one pending connection (close-on-exec, blocking, TCP_NODELAY).
SocketHandle SockAccept(SocketHandle listener, SockAddrIPv4& peer);

// -1 on failure; the byte count otherwise (0: the peer closed).
ptrdiff_t SockRecv(SocketHandle s, void* buf, size_t len);
ptrdiff_t SockRecvFrom(SocketHandle s, void* buf, size_t len, SockAddrIPv4& from);
// Never blocks (a full send buffer gives -1 with 10035).
ptrdiff_t SockSendNonBlocking(SocketHandle s, const void* data, size_t len);
// The same for bytes in several places, sent in order as one stream; the
// count may end inside a piece.
struct SockPiece {
    const void* data;
    size_t len;
};
ptrdiff_t SockSendPiecesNonBlocking(SocketHandle s, const SockPiece* pieces, size_t count);
ptrdiff_t SockSendTo(SocketHandle s, const void* data, size_t len, const SockAddrIPv4& to);
// One send of at most len bytes of the file (its descriptor) from offset,
// copied by the kernel without passing through a buffer of ours; blocks
// like a send. -1 on failure; the byte count otherwise (0: the file ends
// at offset).
ptrdiff_t SockSendFile(SocketHandle s, int fileDescriptor, uint64_t offset, size_t len);

// One poll: >0 with the reported events, 0 after the time-out, -1 on failure.
int SockPoll(SocketHandle s, short events, int timeoutMs, short& reported);

// getaddrinfo (IPv4 stream results): 0 and the first IPv4 address, 11001
// when there is none, else the lookup's own code. The port is put in the
// result; out is untouched on failure.
int ResolveHostIPv4(const std::string& host, uint16_t port, SockAddrIPv4& out);
