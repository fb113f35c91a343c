/*
 * Runs the socket port against real loopback connections: opening from address texts, stream and
 * datagram traffic, accept filtering, timeouts, file sending and closing from another thread. Most
 * stream tests start from a connected listener, server and client, where the server end takes its
 * send timeout from the listener. Tests of a blocked call first make sure that the call is
 * waiting, then close the port and check that it ends early with the right error code. The startup
 * reference count is compared before and after failures to show that they release what they took.
 */
#include "net/socket_port.h"

#include "core/string_format.h"
#include "net/thread_registry.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/thread_id.h"
#include "tests/support/log_tail.h"
#include "tests/support/socket_test_util.h"
#include "tests/support/test_files.h"
#include "tests/support/thread_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace socket_test;

namespace {

// A type not handled here, or a failed read, gives -999, which no test expects. A true VT_BOOL
// comes out as -1.
int64_t GetNumber(CPortIO& port, int id)
{
    VARIANT v;
    VariantInit(&v);
    port.GetSetting(id, &v);
    switch (v.vt) {
    case VT_INT: return v.intVal;
    case VT_UI2: return v.uiVal;
    case VT_BOOL: return v.boolVal;
    default: return -999;
    }
}

std::wstring GetText(CPortIO& port, int id)
{
    VARIANT v;
    VariantInit(&v);
    port.GetSetting(id, &v);
    // The "?" tells a missing text from an empty one. The copy is made before VariantClear frees
    // the string.
    std::wstring s = v.vt == VT_BSTR && v.bstrVal ? v.bstrVal : L"?";
    VariantClear(&v);
    return s;
}

// A listener and the connection accepted from a client port opened to it.
struct Pair
{
    CPortIO_Socket listener;
    CPortIO_Socket server; // the accepted side
    CPortIO_Socket client;
    uint16_t port = 0;

    // The listener must be open before the client connects. The system completes the connection
    // while it waits in the listen queue, so one thread can connect first and accept afterwards.
    bool Connect()
    {
        port = OpenLoopbackListener(listener);
        if (!port)
            return false;
        if (!client.OpenSpec(WStringFormat(L"127.0.0.1:%u", unsigned(port)).c_str()))
            return false;
        return listener.WaitForData(5000) && listener.Accept(&server);
    }
};

} // namespace

TEST(SocketPort, AddressTexts)
{
    RefusingPort refusing;
    const unsigned refused = refusing.Port();
    // The settings are checked even where the open fails, because the parsed fields are stored
    // before the connection is tried. Ports keep their low 16 bits: 70000 becomes 4464 and -1
    // becomes 65535. For out-of-range numbers, 4294967297 saturates to 0x7FFFFFFF and gives
    // 0xFFFF, while -99999999999 saturates to 0x80000000 and gives 0. Digits are read up to the
    // first other character, so "12abc" is port 12 and "abc" is 0.
    struct Case
    {
        std::wstring text;
        bool opens;
        int type;
        const wchar_t* host;
        int port, portUdp, enProxy, proxyType;
        const wchar_t* proxy;
        int proxyPort;
    } cases[] = {
        {WStringFormat(L"127.0.0.1:%u", refused), false, 0, L"127.0.0.1", int(refused), 0, 0, 1, L"", 0},
        {L"127.0.0.1:0:datagram:0", true, 1, L"127.0.0.1", 0, 0, 0, 1, L"", 0},
        {L"localhost:7:DataGram:0", true, 1, L"localhost", 7, 0, 0, 1, L"", 0},
        {L"127.0.0.1:70000", false, 0, L"127.0.0.1", 70000 & 0xFFFF, 0, 0, 1, L"", 0},
        {L"127.0.0.1: -1", false, 0, L"127.0.0.1", 0xFFFF, 0, 0, 1, L"", 0},
        {L"127.0.0.1:12abc", false, 0, L"127.0.0.1", 12, 0, 0, 1, L"", 0},
        {L"127.0.0.1:abc", false, 0, L"127.0.0.1", 0, 0, 0, 1, L"", 0},
        // Out of the int range the number saturates before its low 16 bits are kept.
        {L"127.0.0.1:4294967297:datagram:-99999999999", true, 1, L"127.0.0.1", 0xFFFF, 0, 0, 1, L"", 0},
        {L"127.0.0.1:2147483648:datagram:-2147483649", true, 1, L"127.0.0.1", 0xFFFF, 0, 0, 1, L"", 0},
        {L"a:b:DATAGRAM", false, 0, L"a", 0, 0, 0, 1, L"", 0}, // three fields: not a datagram
        {L"h:1:proxy:p", false, 0, L"h", 1, 0, 0, 1, L"", 0},  // four fields: no proxy
        {WStringFormat(L"example.test:80:PROXY:127.0.0.1:%u", refused), false, 0, L"example.test", 80, 0, -1, 1,
         L"127.0.0.1", int(refused)},
    };
    for (const Case& c : cases) {
        CPortIO_Socket port;
        EXPECT_EQ(port.OpenSpec(c.text.c_str()), c.opens) << c.text;
        EXPECT_EQ(GetNumber(port, 101), c.type) << c.text;
        EXPECT_EQ(GetText(port, 102), c.host) << c.text;
        EXPECT_EQ(GetNumber(port, 103), c.port) << c.text;
        EXPECT_EQ(GetNumber(port, 104), c.portUdp) << c.text;
        EXPECT_EQ(GetNumber(port, 108), c.enProxy) << c.text;
        EXPECT_EQ(GetNumber(port, 107), c.proxyType) << c.text;
        EXPECT_EQ(GetText(port, 105), c.proxy) << c.text;
        EXPECT_EQ(GetNumber(port, 106), c.proxyPort) << c.text;
        EXPECT_EQ(port.IsOpen(), c.opens) << c.text;
    }
}

TEST(SocketPort, ServerFormInAnyCase)
{
    for (const wchar_t* keyword : {L"server", L"SERVER", L"Server"}) {
        unsigned p = 0;
        CPortIO_Socket port;
        SetIntSetting(port, CPortIO_Socket::SETTING_LOCALHOST_ONLY, 1);
        ASSERT_TRUE(OpenOnFreePort([&](uint16_t free) {
            // Taken over in each attempt, so after success it is the port that the checks below
            // expect.
            p = free;
            return port.OpenSpec(WStringFormat(L"%u:%s:ignored", p, keyword).c_str());
        })) << keyword;
        EXPECT_EQ(GetNumber(port, 101), 2);
        EXPECT_EQ(GetNumber(port, 103), int(p));
        EXPECT_EQ(port.GetEndpoint(), WStringFormat(L"Server:%u", p));
        SockAddrIPv4 local;
        ASSERT_TRUE(port.GetLocalAddress(local));
        EXPECT_EQ(local.port, p);
        EXPECT_EQ(local.addr, Ipv4Loopback());
        // The endpoint text belongs to the open socket and is empty again after the close.
        port.Close();
        EXPECT_EQ(port.GetEndpoint(), L"");
    }
}

TEST(SocketPort, TooFewFieldsFailWithoutOpening)
{
    for (const wchar_t* text : {L"", L"hostonly"}) {
        CPortIO_Socket port;
        // A type other than the default 0, so a parser that reset the settings before failing
        // would be noticed.
        SetIntSetting(port, CPortIO_Socket::SETTING_SOCKET_TYPE, 1);
        EXPECT_FALSE(port.OpenSpec(text)) << text;
        EXPECT_EQ(GetNumber(port, 101), 1) << "settings untouched";
        EXPECT_FALSE(port.IsOpen());
    }
}

TEST(SocketPort, ConnectRefusedReportsWsaCode)
{
    CPortIO_Socket port;
    RefusingPort refusing;
    // The count is compared with its earlier value and not with zero, since other objects may hold
    // references.
    int before = WSAStartupCount();
    EXPECT_FALSE(port.OpenSpec(WStringFormat(L"127.0.0.1:%u", unsigned(refusing.Port())).c_str()));
    EXPECT_EQ(GetLastError(), WSAECONNREFUSED);
    EXPECT_EQ(WSAStartupCount(), before) << "a failed open releases its reference";
}

TEST(SocketPort, EchoWithExactReadsEndpointsAndMonitor)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    EXPECT_EQ(p.client.GetEndpoint(), WStringFormat(L"127.0.0.1:%u", unsigned(p.port)));
    SockAddrIPv4 clientLocal;
    ASSERT_TRUE(p.client.GetLocalAddress(clientLocal));
    // The accepted side names its peer, so its endpoint carries the client's own local port and
    // not the listener's.
    EXPECT_EQ(p.server.GetEndpoint(), WStringFormat(L"127.0.0.1:%u", unsigned(clientLocal.port)));

    std::vector<std::pair<int, std::string>> seen;
    // Only the client is monitored, so the server's traffic is not recorded. The bytes are copied
    // into a string during the call because the record is read later.
    p.client.SetMonitor(&seen, [](void* ctx, int kind, const void* data, int len) {
        static_cast<decltype(seen)*>(ctx)->emplace_back(kind, std::string(static_cast<const char*>(data), len));
    });

    ASSERT_TRUE(p.client.Write("hello world", 11));
    char buf[16] = {};
    ASSERT_TRUE(p.server.ReadExact(buf, 11, 2000));
    EXPECT_EQ(std::string(buf, 11), "hello world");
    ASSERT_TRUE(p.server.Write(buf, 11));
    char back[16] = {};
    // Two reads split the 11 bytes into 5 and 6: the first must leave the rest for the second.
    ASSERT_TRUE(p.client.ReadExact(back, 5, 2000));
    ASSERT_TRUE(p.client.ReadExact(back + 5, 6, 2000));
    EXPECT_EQ(std::string(back, 11), "hello world");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::make_pair(1, std::string("hello world")));
    for (auto& s : seen)
        EXPECT_EQ(s.first, 1);
    std::string readBack;
    // Record 0 is the write. The bytes read may be reported in several parts, so the rest are
    // joined before the comparison.
    for (size_t i = 1; i < seen.size(); ++i)
        readBack += seen[i].second;
    EXPECT_EQ(readBack, "hello world");
}

TEST(SocketPort, MonitorReplacedWhileReadsAndWritesCallIt)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    // Every monitor checks the text it carries: one destroyed while a read
    // or a write still runs it would read freed memory.
    std::atomic<long> calls{0}, torn{0};
    auto install = [&](int n) {
        // The 64 equal letters are too long for the usual small-string buffer, so they live on the
        // heap with the monitor. Reused memory would then tend to show up as mixed letters.
        const std::string tag(64, char('a' + n % 26));
        p.client.SetMonitor(&calls, [tag, &torn](void* ctx, int, const void*, int) {
            ++*static_cast<std::atomic<long>*>(ctx);
            if (tag.find_first_not_of(tag[0]) != std::string::npos)
                ++torn;
        });
    };
    install(0);
    std::atomic<bool> stop{false};
    // Sends the client's bytes back, so that the client's reader also has traffic that calls the
    // monitor.
    std::thread echo([&] {
        char b[256];
        while (!stop)
            if (p.server.WaitForData(10)) {
                int n = p.server.Read(b, sizeof b);
                if (n > 0)
                    p.server.Write(b, unsigned(n));
            }
    });
    std::thread writer([&] {
        while (!stop && p.client.Write("w", 1)) {
        }
    });
    std::thread reader([&] {
        char b[256];
        while (!stop)
            if (p.client.WaitForData(10))
                p.client.Read(b, sizeof b);
    });
    // Ends after 20000 monitor calls. The limit on replacements keeps the test from running
    // forever should the traffic stall.
    for (int i = 1; calls < 20000 && i < 5000000; ++i)
        install(i);
    p.client.SetMonitor(nullptr, nullptr);
    stop = true;
    // Once the echo thread has ended, nothing reads on the server side and the writer can block on
    // full buffers. That is why the client is closed before the writer is joined.
    echo.join();
    p.client.Close(); // ends a write waiting for room
    writer.join();
    reader.join();
    EXPECT_GE(calls.load(), 20000);
    EXPECT_EQ(torn.load(), 0);
}

TEST(SocketPort, ReadExactTimeoutZeroLengthAndPeerCloseMidway)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    char buf[8];
    uint32_t start = GetTickCount();
    EXPECT_FALSE(p.client.ReadExact(buf, 4, 150));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_GE(GetTickCount() - start, 150u);

    // A marker value: a read of zero bytes must succeed at once without changing the last error,
    // even with a timeout of 0.
    SetLastError(1234);
    EXPECT_TRUE(p.client.ReadExact(buf, 0, 0));
    EXPECT_EQ(GetLastError(), 1234u) << "the socket is not touched";

    // Only 2 of the 4 wanted bytes arrive before the close. ReadExact must report the lost
    // connection and not wait out its 2 seconds.
    ASSERT_TRUE(p.server.Write("ab", 2));
    p.server.Close();
    EXPECT_FALSE(p.client.ReadExact(buf, 4, 2000));
    EXPECT_EQ(GetLastError(), WSAECONNRESET);
}

TEST(SocketPort, WaitEventZeroTimesOutAfterTheTickAdvanced)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    uint32_t start = GetTickCount();
    // With nothing to read, even a timeout of 0 returns only after the tick count has moved, so a
    // caller looping on it cannot spin many times within one tick.
    EXPECT_EQ(p.client.WaitEvent(0, SOCK_POLLRDNORM), 0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_NE(GetTickCount(), start);
    // A connected socket with room is writable at once, and success resets the last error that the
    // call before had set.
    EXPECT_EQ(p.client.WaitEvent(0, SOCK_POLLWRNORM), 1);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST(SocketPort, ZeroByteWriteAndClosedPortCodes)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    // A write of no bytes returns false even on an open connection.
    EXPECT_FALSE(p.client.Write("", 0));
    p.client.Close();
    char b;
    // The calls report a closed port differently: Read sets the last error to 0xFFFFFFFF, Write
    // and ReadExact leave it alone, so the 77 stays, and WaitForData sets ERROR_INVALID_HANDLE.
    EXPECT_EQ(p.client.Read(&b, 1), -1);
    EXPECT_EQ(GetLastError(), 0xFFFFFFFFu);
    SetLastError(77);
    EXPECT_FALSE(p.client.Write("x", 1));
    EXPECT_FALSE(p.client.ReadExact(&b, 1, 10));
    EXPECT_EQ(GetLastError(), 77u);
    EXPECT_FALSE(p.client.WaitForData(10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Closing again, or closing a port that was never opened, succeeds.
    EXPECT_TRUE(p.client.Close());
    CPortIO_Socket never;
    EXPECT_TRUE(never.Close());
    EXPECT_TRUE(never.Close());
}

TEST(SocketPort, PeerCloseReadsZeroBytes)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    p.client.Close();
    ASSERT_TRUE(p.server.WaitForData(2000)) << "a close is readable to a plain wait";
    char b[4];
    // An orderly end reads as 0 and not as the -1 of a closed port. ReadExact turns the same end
    // into WSAECONNRESET.
    EXPECT_EQ(p.server.Read(b, 4), 0);
}

TEST(SocketPort, UdpDropsOtherSenders)
{
    // Each names the other's port, so both are picked free before they are
    // bound: b binds pb (another one when pb was taken), then a binds pa
    // (both again with another pa when that was taken).
    uint16_t pa = 0, pb = 0;
    CPortIO_Socket a, b;
    SetIntSetting(a, CPortIO_Socket::SETTING_LOCALHOST_ONLY, 1);
    SetIntSetting(b, CPortIO_Socket::SETTING_LOCALHOST_ONLY, 1);
    // The inner search opens b, and a is opened only once that has worked. If a fails, the outer
    // search calls again with a new port and both are opened anew.
    ASSERT_TRUE(OpenOnFreePort([&](uint16_t port) {
        pa = port;
        return OpenOnFreePort([&](uint16_t other) {
            pb = other;
            return b.OpenSpec(WStringFormat(L"127.0.0.1:%u:datagram:%u", unsigned(pa), unsigned(pb)).c_str());
        }) && a.OpenSpec(WStringFormat(L"127.0.0.1:%u:datagram:%u", unsigned(pb), unsigned(pa)).c_str());
    }));
    // A datagram port has no endpoint text, even while it is open.
    EXPECT_EQ(a.GetEndpoint(), L"");

    ASSERT_TRUE(a.Write("ping", 4));
    char buf[16];
    ASSERT_TRUE(b.WaitForData(2000));
    ASSERT_EQ(b.Read(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_TRUE(b.Write("pong!", 5));
    ASSERT_TRUE(a.WaitForData(2000));
    ASSERT_EQ(a.Read(buf, sizeof buf), 5);

    // This socket gets a source port from the system, which cannot be pa because a holds it. To b
    // the sender is therefore not its configured peer.
    SocketHandle stranger = SockCreate(SockKind::Udp);
    ASSERT_EQ(SockSendTo(stranger, "evil", 4, MakeSockAddrIPv4(127, 0, 0, 1, pb)), 4);
    ASSERT_TRUE(b.WaitForData(2000));
    EXPECT_EQ(b.Read(buf, sizeof buf), 0) << "a datagram from another sender counts as nothing";
    SockClose(stranger);
}

TEST(SocketPort, AcceptListByPeerAddress)
{
    LogTail log;
    CPortIO_Socket listener;
    // The second name cannot be resolved, which must not keep the first entry from matching.
    listener.AcceptList() = {"127.0.0.2", "no-such-host.invalid."};
    const uint16_t port = OpenLoopbackListener(listener);
    ASSERT_NE(port, 0);
    // LocalhostOnly binds 127.0.0.1 only; peers from 127.0.0.x still reach it.
    struct { uint8_t from; bool accepted; } cases[] = {{2, true}, {3, false}, {1, true}};
    for (auto& c : cases) {
        // Taken anew in each round. An accepted connection is closed before the check at the end,
        // and a refused one must have given its reference back by itself.
        int before = WSAStartupCount();
        SocketHandle raw = RawConnect(port, c.from);
        ASSERT_NE(raw, INVALID_SOCKET_HANDLE);
        // The system chose the raw socket's port, and the endpoint and log texts contain it.
        SockAddrIPv4 rawLocal;
        ASSERT_TRUE(SockLocalAddr(raw, rawLocal));
        CPortIO_Socket conn;
        ASSERT_TRUE(listener.WaitForData(2000));
        EXPECT_EQ(listener.Accept(&conn), c.accepted) << int(c.from);
        EXPECT_EQ(conn.IsOpen(), c.accepted);
        std::wstring text = WStringFormat(L"127.0.0.%u:%u", unsigned(c.from), unsigned(rawLocal.port));
        // The text is plain ASCII, so copying it character by character loses nothing.
        std::string narrow(text.begin(), text.end());
        if (c.accepted) {
            EXPECT_EQ(conn.GetEndpoint(), text);
            EXPECT_TRUE(log.Contains("Accept OK " + narrow + "\n"));
            conn.Close();
        } else {
            EXPECT_TRUE(log.Contains("Resufed " + narrow + " not in list\n"));
            char b;
            short ev;
            // The refusing side closes the socket, and the poll waits until that end has arrived.
            // Without it the receive below might run too early.
            ASSERT_GT(SockPoll(raw, SOCK_POLLRDNORM, 2000, ev), 0);
            EXPECT_EQ(SockRecv(raw, &b, 1), 0) << "the refused connection is closed";
        }
        EXPECT_EQ(WSAStartupCount(), before);
        SockClose(raw);
    }
}

TEST(SocketPort, EmptyAcceptListAndLoopbackAlwaysAccepted)
{
    CPortIO_Socket listener;
    // With an empty list there is no filter, so a foreign address is accepted.
    EXPECT_TRUE(listener.IsHostAccepted(MakeSockAddrIPv4(10, 1, 2, 3, 5)));
    listener.AcceptList() = {"192.168.1.5"};
    EXPECT_TRUE(listener.IsHostAccepted(MakeSockAddrIPv4(127, 0, 0, 1, 5)));
    EXPECT_TRUE(listener.IsHostAccepted(MakeSockAddrIPv4(192, 168, 1, 5, 9)));
    EXPECT_FALSE(listener.IsHostAccepted(MakeSockAddrIPv4(192, 168, 1, 7, 5)));
    // An entry that cannot be resolved matches no address, but it still makes the list non-empty,
    // so filtering applies and loopback alone gets through.
    listener.AcceptList() = {"unresolvable.invalid."};
    EXPECT_TRUE(listener.IsHostAccepted(MakeSockAddrIPv4(127, 0, 0, 1, 1)));
    EXPECT_FALSE(listener.IsHostAccepted(MakeSockAddrIPv4(0, 0, 0, 1, 1)));
}

TEST(SocketPort, AcceptOnClosedListenerFails)
{
    CPortIO_Socket listener, conn;
    // Accept on a port that is not open must not leave a startup reference behind.
    int before = WSAStartupCount();
    EXPECT_FALSE(listener.Accept(&conn));
    EXPECT_EQ(WSAStartupCount(), before);
}

TEST(SocketPort, CloseFromAnotherThreadEndsReadAndWriteWithinASlice)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    // Both waits are long, so only the close can end them soon.
    ASSERT_TRUE(SetSendTimeout(p.client, 60000));
    // The server side never reads: the client's send fills the buffers.
    std::atomic<bool> readDone{false}, writeDone{false};
    std::atomic<uint32_t> readErr{0}, readerId{0}, writerId{0};
    std::thread reader([&] {
        // The ids let the main thread see when both calls are blocked.
        readerId = GetCurrentThreadId();
        char b[4];
        bool ok = p.client.ReadExact(b, 4, 60000);
        // Read in the thread whose call failed, since the Win32 last error is kept per thread.
        readErr = GetLastError();
        readDone = !ok;
    });
    std::thread writer([&] {
        writerId = GetCurrentThreadId();
        // Blocks of 1 MiB are sent until a write fails, so the loop ends through the close.
        std::vector<char> big(1 << 20, 'x');
        bool ok = true;
        while (ok)
            ok = p.client.Write(big.data(), static_cast<unsigned>(big.size()));
        writeDone = true;
    });
    // Closing before both calls block would only test calls on a closed port and not the waking of
    // a waiting one.
    EXPECT_TRUE(WaitUntil([&] { return BlockedInPoll(readerId) && BlockedInPoll(writerId); }, 60000))
        << "both wait";
    uint32_t start = GetTickCount();
    p.client.Close();
    reader.join();
    writer.join();
    EXPECT_LT(GetTickCount() - start, 10000u) << "ended by the close, long before the waits' own 60 s";
    EXPECT_TRUE(readDone);
    EXPECT_TRUE(writeDone);
    EXPECT_EQ(readErr.load(), ERROR_OPERATION_ABORTED);
}

TEST(SocketPort, AWriteThatFindsNoRoomForItsSendTimeoutEndsTheConnection)
{
    LogTail log;
    Pair p;
    // Accepted connections take the listener's setting.
    ASSERT_TRUE(SetSendTimeout(p.listener, 300));
    ASSERT_TRUE(p.Connect());
    VARIANT got;
    VariantInit(&got);
    ASSERT_TRUE(p.server.GetSetting(CPortIO_Socket::SETTING_SEND_TIMEOUT, &got));
    EXPECT_EQ(got.ulVal, 300u);

    // The client never reads: more than its buffers and the server's hold.
    std::vector<char> big(16 << 20, 'x');
    const uint32_t start = GetTickCount();
    EXPECT_FALSE(p.server.Write(big.data(), unsigned(big.size())));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // The timeout counts from when room runs out, so the whole write takes at least 300 ms.
    EXPECT_GE(GetTickCount() - start, 300u);
    EXPECT_TRUE(log.Contains("Send timed out after 300 ms"));

    // Ended: nothing waits on it any more, and the peer sees its end once
    // it has read what came.
    EXPECT_TRUE(p.server.IsStopping());
    EXPECT_FALSE(p.server.Write("y", 1));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // The connection is already stopping, so this wait must end at once despite its 60 seconds.
    EXPECT_FALSE(p.server.WaitForData(60000));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    std::vector<char> sink(1 << 20);
    int n = 0;
    // ReadExact of one byte waits for data or for the end, and Read then takes a larger block. At
    // the end ReadExact fails, n becomes -1, and the last error checked below is the one it left.
    do
        n = p.client.ReadExact(sink.data(), 1, 5000) ? p.client.Read(sink.data(), unsigned(sink.size())) : -1;
    while (n > 0);
    EXPECT_EQ(GetLastError(), WSAECONNRESET) << "the stream ended";
}

TEST(SocketPort, ATimedOutWriteOffTheReaderEndsTheReaderWithoutWaitingForIt)
{
    Pair p;
    ASSERT_TRUE(SetSendTimeout(p.listener, 200));
    ASSERT_TRUE(p.Connect());
    // With a read callback set, the port has a reader thread of its own. The write below runs on
    // the test's thread, so the timeout has to end a connection that another thread is watching.
    ASSERT_TRUE(p.server.SetAsyncRead(
        [](CPortIO* port, void*) {
            char c;
            port->Read(&c, 1);
        },
        nullptr));
    // Fetched while the reader still runs. The shared pointer keeps the thread object and its end
    // event alive after the thread has finished.
    const std::shared_ptr<Thread> reader = ThreadGetHandle(p.server.ReaderThreadId());
    ASSERT_NE(reader, nullptr);
    std::vector<char> big(16 << 20, 'x');
    EXPECT_FALSE(p.server.Write(big.data(), unsigned(big.size())));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // The reader ends and closes the port on its own.
    EXPECT_EQ(WaitForEvent(reader->Ended(), 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(p.server.IsOpen());
    // The reader has closed the port by now, so this is a repeated close.
    p.server.Close();
}

TEST(SocketPort, WriteAvailableSendsWhatFitsAndNeverWaits)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    std::vector<uint8_t> chunk(1 << 20);
    std::vector<uint8_t> sent;
    for (;;) {
        // The pattern continues from the bytes already sent and not from the start of the chunk,
        // because a partial send makes the next chunk begin at another position.
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = uint8_t(sent.size() + i);
        // The call may take fewer bytes than offered. The n bytes it reports are the ones added to
        // the expected stream, and 0 means that the buffers are full.
        const int n = p.server.WriteAvailable(chunk.data(), unsigned(chunk.size()));
        ASSERT_GE(n, 0);
        if (n == 0)
            break; // no room: the client reads nothing
        sent.insert(sent.end(), chunk.begin(), chunk.begin() + n);
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_FALSE(p.server.IsStopping()) << "no room is no failure";
    std::vector<uint8_t> received(sent.size());
    ASSERT_TRUE(p.client.ReadExact(received.data(), unsigned(received.size()), 5000));
    EXPECT_TRUE(received == sent);
    // The client has drained the buffers, so there is room again. After the close the result is
    // -1, which keeps a closed port apart from a full one.
    EXPECT_EQ(p.server.WriteAvailable("z", 1), 1);
    p.server.Close();
    EXPECT_EQ(p.server.WriteAvailable("z", 1), -1);
}

// Pieces far larger than the socket's buffers, some empty, arrive whole and
// in order while the peer reads slowly: the sends that stop inside a piece
// go on from there.
TEST(SocketPort, WritePiecesSendsEveryPieceInOrder)
{
    Pair p;
    ASSERT_TRUE(p.Connect());
    // The sizes add up to 8 MiB and 4 bytes. The empty second piece must be passed over without
    // ending the send or shifting what follows.
    std::vector<std::vector<uint8_t>> parts = {std::vector<uint8_t>(3), {}, std::vector<uint8_t>(5 << 20),
                                               std::vector<uint8_t>(1), std::vector<uint8_t>(3 << 20)};
    std::vector<uint8_t> whole;
    std::vector<SockPiece> pieces;
    for (size_t k = 0; k < parts.size(); ++k) {
        for (size_t i = 0; i < parts[k].size(); ++i)
            parts[k][i] = uint8_t(i * 7 + k);
        whole.insert(whole.end(), parts[k].begin(), parts[k].end());
        // A piece only points into its part, so the parts must stay alive and unchanged until the
        // send returns.
        pieces.push_back({parts[k].data(), parts[k].size()});
    }
    std::vector<uint8_t> received(whole.size());
    // Reads while the main thread sends. Without it the send would run out of room and could not
    // finish.
    std::thread reader([&] {
        size_t at = 0;
        while (at < received.size()) {
            // The last read is cut to the remainder, since ReadExact would otherwise wait for
            // bytes that never come.
            const unsigned n = unsigned(std::min<size_t>(received.size() - at, 65536));
            ASSERT_TRUE(p.client.ReadExact(received.data() + at, n, 10000));
            at += n;
        }
    });
    EXPECT_TRUE(p.server.WritePieces(pieces.data(), pieces.size()));
    reader.join();
    EXPECT_TRUE(received == whole);
}

TEST(SocketPort, CloseDuringConnectEndsIt)
{
    FullListener full;
    CPortIO_Socket port;
    // The result starts as true, so the false checked below must come from the open itself.
    std::atomic<bool> done{false}, result{true};
    std::atomic<uint32_t> err{0}, opener{0};
    std::thread t([&] {
        opener = GetCurrentThreadId();
        result = port.OpenSpec(WStringFormat(L"127.0.0.1:%u", unsigned(full.Port())).c_str());
        err = GetLastError();
        done = true;
    });
    // Closing before the connect is waiting would not test that a pending one is ended.
    EXPECT_TRUE(WaitUntil([&] { return BlockedInPoll(opener); }, 60000)) << "the connect waits";
    EXPECT_FALSE(done) << "the connect is pending";
    uint32_t start = GetTickCount();
    port.Close();
    t.join();
    EXPECT_LT(GetTickCount() - start, 10000u) << "ended by the close, long before the connect's 20 s";
    EXPECT_FALSE(result);
    EXPECT_EQ(err.load(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(port.IsOpen());
}

TEST(SocketPort, AcceptOutOfDescriptorsBacksOff)
{
    CPortIO_Socket listener;
    const uint16_t port = OpenLoopbackListener(listener);
    SocketHandle raw = RawConnect(port);
    ASSERT_NE(raw, INVALID_SOCKET_HANDLE);
    ASSERT_TRUE(listener.WaitForData(2000));
    // Taken with the listener open and a connection pending. Failed accepts must leave the count
    // unchanged.
    const int refs = WSAStartupCount();
    std::vector<std::FILE*> hogs;
    // Opens files until the process has no descriptor left, so the accept cannot get one for the
    // new connection.
    while (std::FILE* f = std::fopen("/dev/null", "r"))
        hogs.push_back(f);
    CPortIO_Socket conn;
    // Four failures grow the wait to 800 ms: an accept that waited before
    // trying would take at least that long.
    constexpr int kFailures = 4;
    // Times and codes are kept here and checked once the descriptors are free again.
    uint32_t elapsed[kFailures];
    uint32_t err[kFailures];
    for (int i = 0; i < kFailures; ++i) {
        uint32_t start = GetTickCount();
        bool ok = listener.Accept(&conn);
        err[i] = GetLastError();
        elapsed[i] = GetTickCount() - start;
        EXPECT_FALSE(ok);
    }
    for (std::FILE* f : hogs)
        std::fclose(f);
    for (int i = 0; i < kFailures; ++i)
        EXPECT_EQ(err[i], WSAEMFILE) << i;
    EXPECT_GE(elapsed[0], 100u) << "no spinning while descriptors are short";
    // The wait doubles with each failure: at least 100, 200, 400 and 800 ms.
    for (int i = 1; i < kFailures; ++i)
        EXPECT_GE(elapsed[i], 100u << i) << "the wait grows";
    EXPECT_EQ(WSAStartupCount(), refs);
    // Had the accept waited before trying, it would have taken at least the 800 ms of the last
    // failure.
    uint32_t start = GetTickCount();
    EXPECT_TRUE(listener.Accept(&conn)) << "the pending connection is taken once descriptors are back";
    EXPECT_LT(GetTickCount() - start, 800u) << "without a wait first";
    SockClose(raw);
}

namespace {

// A file below TMP with size bytes of a pattern (or a hole when sparse).
std::string MakeFile(const char* name, size_t size, bool sparse = false)
{
    const std::string path = (TestTmpDir() / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // An empty path tells the caller that the file could not be created.
    if (!f)
        return std::string();
    // Growing the empty file writes no data, so large sizes cost little time. Its bytes read as
    // zeros.
    if (sparse) {
        std::fclose(f);
        std::filesystem::resize_file(path, size);
        return path;
    }
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is (1792 + 1) & 0xFF = 1. A range sent from the wrong offset is therefore noticed.
    for (size_t i = 0; i < size; ++i)
        std::fputc(int((i * 7 + i / 251) & 0xFF), f);
    std::fclose(f);
    return path;
}

// A connected pair and a file below TMP opened to be sent.
class SocketPortFile : public ::testing::Test
{
protected:
    bool Prepare(const char* name, size_t size, bool sparse = false)
    {
        // The connection comes first, so no file is made when it fails.
        return p.Connect() && file.Open(MakeFile(name, size, sparse)) == CRegularFile::Opened;
    }

    Pair p;
    CRegularFile file;
};

// Returns at most count bytes, and fewer when the peer ends, a read fails or nothing arrives for
// 10 seconds. Callers must therefore check the size or compare the content.
std::string ReadAll(CPortIO_Socket& port, size_t count)
{
    std::string got(count, '\0');
    size_t have = 0;
    while (have < count && port.WaitForData(10000)) {
        int n = port.Read(got.data() + have, unsigned(std::min<size_t>(count - have, 4096)));
        if (n <= 0)
            break;
        have += size_t(n);
    }
    got.resize(have);
    return got;
}

} // namespace

TEST_F(SocketPortFile, WriteFileSendsItsRangeWholeBesideAnotherWriter)
{
    const size_t size = (3u << 20) + 17;
    ASSERT_TRUE(Prepare("range.bin", size));
    std::string expected(size, '\0');
    ASSERT_TRUE(file.ReadAt(0, expected.data(), size));
    // The range starts at an odd offset and stops 5 bytes before the end: 3145745 - 1001 - 5 =
    // 3144739 bytes. Ignoring either limit would change what arrives.
    const uint64_t offset = 1001, length = size - 1001 - 5;
    const std::string marker = "<another writer>";
    // The other writer's bytes come before or after the file's, never inside.
    std::atomic<bool> sent{false}, markerSent{false};
    std::thread sender([&] { sent = p.client.WriteFile(file, offset, length); });
    std::thread other([&] { markerSent = p.client.Write(marker.data(), unsigned(marker.size())); });
    // Read here while both threads send, because the file's range may not fit in the socket
    // buffers.
    const std::string got = ReadAll(p.server, length + marker.size());
    sender.join();
    other.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(markerSent);
    const std::string range = expected.substr(size_t(offset), size_t(length));
    EXPECT_TRUE(got == marker + range || got == range + marker) << got.size() << " bytes";
}

TEST_F(SocketPortFile, WriteFileOfAFileThatEndsEarlyFails)
{
    ASSERT_TRUE(Prepare("short.bin", 1000));
    SetLastError(0);
    EXPECT_FALSE(p.client.WriteFile(file, 0, 2000));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    // The 1000 bytes that exist were sent before the failure, so the peer has received part of the
    // promised range.
    EXPECT_EQ(ReadAll(p.server, 1000).size(), 1000u);
    // A range of no bytes succeeds, unlike a Write of no bytes.
    EXPECT_TRUE(p.client.WriteFile(file, 10, 0)) << "nothing to send";
}

TEST_F(SocketPortFile, WriteFileEndsWhenClosedFromAnotherThread)
{
    // The peer never reads: the file cannot fit in the socket buffers, so
    // the send waits for room until the port is closed.
    ASSERT_TRUE(Prepare("large.bin", 64u << 20, true));
    std::atomic<bool> result{true};
    std::thread sender([&] { result = p.client.WriteFile(file, 0, file.Size()); });
    // Data at the server shows that the sender is already inside WriteFile, so the close meets a
    // send in progress.
    ASSERT_TRUE(p.server.WaitForData(10000)) << "the send has begun";
    p.client.Close();
    sender.join();
    EXPECT_FALSE(result);
}

TEST_F(SocketPortFile, WriteFileToAPeerThatHasGoneFailsWithoutASignal)
{
    // A send after the peer's reset raises SIGPIPE, which would end this
    // process: it fails with the peer's close instead.
    ASSERT_TRUE(Prepare("gone.bin", 64u << 20, true));
    // The first sends can still succeed before the peer's reset arrives. The 64 MiB file makes
    // sure that more sends follow it.
    p.server.Close();
    SetLastError(0);
    EXPECT_FALSE(p.client.WriteFile(file, 0, file.Size()));
    EXPECT_EQ(GetLastError(), WSAECONNRESET);
}
