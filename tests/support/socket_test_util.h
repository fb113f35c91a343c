// Helpers for socket tests: loopback listeners on free ports, raw clients
// bound to a chosen loopback address, and the process's descriptor and
// thread counts.
#pragma once

#include "net/socket_port.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/socket.h"
#include "platform/thread_id.h"
#include "platform/variant.h"
#include "tests/support/wait_until.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace socket_test {

inline void SetIntSetting(CPortIO& port, int id, int value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_INT;
    v.intVal = value;
    port.SetSetting(id, &v);
}

// How long the port's sends wait for room; a listener hands it to the
// connections it accepts (a port or a server that offers SetSetting).
template <class Port>
bool SetSendTimeout(Port& port, uint32_t ms)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = ms;
    return port.SetSetting(CPortIO_Socket::SETTING_SEND_TIMEOUT, &v);
}

// Opens the port as a listener on 127.0.0.1 and a free port; returns the port (0 on failure).
inline uint16_t OpenLoopbackListener(CPortIO_Socket& port)
{
    SetIntSetting(port, CPortIO_Socket::SETTING_LOCALHOST_ONLY, 1);
    if (!port.OpenSpec(L"0:server"))
        return 0;
    SockAddrIPv4 local;
    return port.GetLocalAddress(local) ? local.port : 0;
}

// A loopback TCP port that refuses connections: bound but not listening,
// and held until destroyed, so no other process can listen on it meanwhile.
class RefusingPort
{
public:
    RefusingPort()
    {
        m_socket = SockCreate(SockKind::Tcp);
        SockAddrIPv4 local;
        if (m_socket != INVALID_SOCKET_HANDLE && SockBind(m_socket, MakeSockAddrIPv4(127, 0, 0, 1, 0)) &&
            SockLocalAddr(m_socket, local))
            m_port = local.port;
    }
    ~RefusingPort() { SockClose(m_socket); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t Port() const { return m_port; }

private:
    SocketHandle m_socket;
    uint16_t m_port = 0;
};

// For a test that must name a port number before anything binds it: picks
// a free loopback port and runs open(port), again with another port while
// open fails because another process took the port first. open's result.
inline bool OpenOnFreePort(const std::function<bool(uint16_t port)>& open, int attempts = 20)
{
    for (int i = 0; i < attempts; ++i) {
        uint16_t port;
        {
            CPortIO_Socket probe;
            port = OpenLoopbackListener(probe);
        }
        if (port != 0 && open(port))
            return true;
        if (port != 0 && GetLastError() != WSAEADDRINUSE)
            return false;
    }
    return false;
}

// A raw TCP client from the loopback address 127.0.0.<from> to 127.0.0.1:port.
inline SocketHandle RawConnect(uint16_t port, uint8_t from = 1)
{
    SocketHandle s = SockCreate(SockKind::Tcp);
    if (s == INVALID_SOCKET_HANDLE)
        return s;
    if (from != 1 && !SockBind(s, MakeSockAddrIPv4(127, 0, 0, from, 0))) {
        SockClose(s);
        return INVALID_SOCKET_HANDLE;
    }
    if (!SockConnect(s, MakeSockAddrIPv4(127, 0, 0, 1, port), 5000, nullptr)) {
        SockClose(s);
        return INVALID_SOCKET_HANDLE;
    }
    return s;
}

// Sends all bytes over a raw socket.
inline bool RawSendAll(SocketHandle s, const void* data, size_t len)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        short ev = 0;
        if (SockPoll(s, SOCK_POLLWRNORM, 5000, ev) <= 0)
            return false;
        ptrdiff_t n = SockSendNonBlocking(s, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Receives exactly len bytes over a raw socket within timeoutMs each.
inline bool RawRecvAll(SocketHandle s, void* buf, size_t len, int timeoutMs = 5000)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        short ev = 0;
        if (SockPoll(s, SOCK_POLLRDNORM, timeoutMs, ev) <= 0)
            return false;
        ptrdiff_t n = SockRecv(s, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A loopback listener whose accept queue is full: a connect to it stays
// pending (its SYN is dropped) until the listener goes away.
class FullListener
{
public:
    FullListener()
    {
        m_listener = SockCreate(SockKind::Tcp);
        SockBind(m_listener, MakeSockAddrIPv4(127, 0, 0, 1, 0));
        SockListen(m_listener, 0);
        SockAddrIPv4 local;
        SockLocalAddr(m_listener, local);
        m_port = local.port;
        m_filler = RawConnect(m_port);
    }
    ~FullListener()
    {
        SockClose(m_filler);
        SockClose(m_listener);
    }
    uint16_t Port() const { return m_port; }

private:
    SocketHandle m_listener;
    SocketHandle m_filler;
    uint16_t m_port = 0;
};

inline size_t CountEntries(const char* dir)
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

inline size_t OpenDescriptorCount() { return CountEntries("/proc/self/fd"); }
inline size_t ThreadCount() { return CountEntries("/proc/self/task"); }

using ::WaitUntil;

// The thread count to compare with once a test's own threads have ended.
// ThreadSanitizer starts a thread of its own with the process's first
// thread, so one thread is started and joined before counting, and the
// count waits until the kernel has dropped that thread from /proc.
inline size_t ThreadBaseline()
{
    uint32_t tid = 0;
    std::thread([&tid] { tid = GetCurrentThreadId(); }).join();
    const std::filesystem::path gone = "/proc/self/task/" + std::to_string(tid);
    WaitUntil([&] { return !std::filesystem::exists(gone); });
    return ThreadCount();
}

} // namespace socket_test
