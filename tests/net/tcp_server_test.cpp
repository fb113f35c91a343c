#include "net/tcp_server.h"

#include "tests/support/log_tail.h"
#include "tests/support/socket_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace socket_test;

namespace {

struct EchoRecord {
    int connects = 0;
};

// A TCP server whose connections echo what they receive (or run the
// test's own data handler).
class EchoServer : public CTcpServer<EchoRecord> {
public:
    using Handler = std::function<void(CPortIO* port)>;

    explicit EchoServer(Handler handler = Echo, uint16_t capacity = 32) : CTcpServer<EchoRecord>(capacity)
    {
        SetConnectCallback([this](CPortIO*, void* record) {
            ++static_cast<EchoRecord*>(record)->connects;
            ++connects;
        });
        SetDataCallback([handler](CPortIO* port, void*) { handler(port); });
    }
    static void Echo(CPortIO* port)
    {
        char buf[256];
        int n = port->Read(buf, sizeof buf);
        if (n > 0)
            port->Write(buf, unsigned(n));
    }
    uint16_t Open()
    {
        m_listener.SetName(L"Server:test");
        uint16_t port = OpenLoopbackListener(m_listener);
        if (port)
            m_listener.SetAsyncRead([this](CPortIO* l, void* c) { OnAccept(l, c); }, nullptr);
        return port;
    }
    size_t Records()
    {
        return m_clients.Size();
    }
    // Returns once another thread holds the client-list lock, or after a
    // second in which none took it.
    void UntilAnotherHoldsTheLock()
    {
        const uint32_t start = GetTickCount();
        while (m_clients.Lock().try_lock()) {
            m_clients.Lock().unlock();
            if (GetTickCount() - start > 1000)
                return;
            std::this_thread::yield();
        }
    }
    std::atomic<int> connects{0};
};

bool Echoes(SocketHandle s)
{
    char reply[4] = {};
    return RawSendAll(s, "ping", 4) && RawRecvAll(s, reply, 4) && std::string(reply, 4) == "ping";
}

// n connections that have each echoed once.
std::vector<SocketHandle> EchoingClients(uint16_t port, int n)
{
    std::vector<SocketHandle> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(RawConnect(port));
        if (!Echoes(clients.back())) {
            ADD_FAILURE() << "connection " << i << " did not echo";
            break;
        }
    }
    return clients;
}

bool ClosedByPeer(SocketHandle s)
{
    short ev = 0;
    char c;
    return SockPoll(s, SOCK_POLLRDNORM, 30000, ev) > 0 && SockRecv(s, &c, 1) <= 0;
}

} // namespace

TEST(TcpServer, The33rdConnectionIsClosedAndIdsComeBackAfterTheSweep)
{
    LogTail log;
    EchoServer server;
    uint16_t port = server.Open();
    ASSERT_NE(port, 0);
    std::vector<SocketHandle> clients = EchoingClients(port, 32);
    EXPECT_EQ(server.connects, 32);
    SocketHandle extra = RawConnect(port);
    EXPECT_TRUE(ClosedByPeer(extra));
    SockClose(extra);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("ERROR: Too many client\n"); }));
    EXPECT_EQ(server.connects, 32);

    // The connection with id 5 ends; the next accept sweeps it and hands its
    // id out again (the first free one after the last id given).
    SockClose(clients[5]);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("client socket 5 \n"); }));
    clients[5] = RawConnect(port);
    EXPECT_TRUE(Echoes(clients[5]));
    EXPECT_TRUE(log.Contains("Close client 5\n"));
    EXPECT_TRUE(log.Contains("new client 5\n"));
    EXPECT_EQ(server.Records(), 32u);

    for (SocketHandle s : clients)
        SockClose(s);
}

TEST(TcpServer, RefusedPeerLeavesNoRecord)
{
    LogTail log;
    EchoServer server;
    server.Listener().AcceptList().push_back("192.168.1.5");
    uint16_t port = server.Open();
    ASSERT_NE(port, 0);
    SocketHandle refused = RawConnect(port, 2);
    ASSERT_NE(refused, INVALID_SOCKET_HANDLE);
    EXPECT_TRUE(ClosedByPeer(refused));
    SockClose(refused);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("not in list\n"); }));
    EXPECT_EQ(server.Records(), 0u);
    EXPECT_EQ(server.connects, 0);

    SocketHandle local = RawConnect(port);
    EXPECT_TRUE(Echoes(local));
    EXPECT_EQ(server.Records(), 1u);
    EXPECT_TRUE(log.Contains("total clients 1\n"));
    SockClose(local);
}

TEST(TcpServer, CloseEndsEveryConnectionAndItsThread)
{
    LogPrintf(L"descriptor baseline\n"); // the log is open from here on
    size_t threads = ThreadBaseline();
    size_t descriptors = OpenDescriptorCount();
    std::vector<SocketHandle> clients;
    {
        EchoServer server;
        uint16_t port = server.Open();
        ASSERT_NE(port, 0);
        clients = EchoingClients(port, 5);
        EXPECT_EQ(ThreadCount(), threads + 7) << "the listener, the sweeper and five readers";
        server.Close();
        EXPECT_EQ(server.Records(), 0u);
        EXPECT_EQ(ThreadCount(), threads);
        for (SocketHandle s : clients)
            EXPECT_TRUE(ClosedByPeer(s));
    }
    for (SocketHandle s : clients)
        SockClose(s);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST(TcpServer, ThreadsOfEndedConnectionsAreReleasedWithoutAnotherAccept)
{
    LogTail log;
    size_t threads = ThreadBaseline();
    EchoServer server;
    uint16_t port = server.Open();
    ASSERT_NE(port, 0);
    std::vector<SocketHandle> clients = EchoingClients(port, 5);
    EXPECT_EQ(ThreadCount(), threads + 7);
    for (SocketHandle s : clients)
        SockClose(s);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads + 2; }))
        << ThreadCount() - threads << " threads beside the listener and the sweeper";
    EXPECT_EQ(server.Records(), 0u);
    EXPECT_TRUE(log.Contains("Close client 4\n"));
}

// A data callback that closes its own connection and then asks the server
// for its count (taking the client-list lock) while an accept or the
// server's close holds that lock: neither may wait for that reader under it.
TEST(TcpServer, DataCallbackMayTakeTheClientListLock)
{
    for (bool closeServer : {false, true}) {
        std::atomic<bool> closed{false}, answered{false};
        EchoServer* self = nullptr;
        EchoServer server([&](CPortIO* port) {
            char c;
            port->Read(&c, 1);
            port->Close();
            closed = true;
            self->UntilAnotherHoldsTheLock();
            self->Records();
            answered = true;
        });
        self = &server;
        uint16_t port = server.Open();
        ASSERT_NE(port, 0);
        SocketHandle first = RawConnect(port);
        ASSERT_TRUE(WaitUntil([&] { return server.connects == 1; }));
        ASSERT_TRUE(RawSendAll(first, "x", 1));
        ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
        SocketHandle second = INVALID_SOCKET_HANDLE;
        if (closeServer) {
            server.Close();
        } else {
            // Its accept takes the lock while the first reader waits for it.
            second = RawConnect(port);
            EXPECT_TRUE(WaitUntil([&] { return server.connects == 2; }, 10000));
        }
        EXPECT_TRUE(WaitUntil([&] { return answered.load(); }, 10000)) << closeServer;
        EXPECT_TRUE(ClosedByPeer(first));
        SockClose(first);
        if (second != INVALID_SOCKET_HANDLE)
            SockClose(second);
    }
}

TEST(TcpServer, IdleConnectionsAreClosedBusyOnesAreNot)
{
    Event release;
    EchoServer server([&](CPortIO* port) {
        char c;
        if (port->Read(&c, 1) == 1 && c == 'w')
            WaitForEvent(release, INFINITE);
        port->Write(&c, 1);
    });
    struct Releaser {
        Event& e;
        ~Releaser() { e.Set(); } // before the server's close joins the reader
    } releaser{release};
    // Idleness counts from the accept: the time-out leaves a loaded machine
    // ample time to run the first callback of a connection that sends at once.
    server.SetIdleTimeout(1000);
    uint16_t port = server.Open();
    ASSERT_NE(port, 0);

    // One that never sends, one that was answered and then says nothing.
    SocketHandle silent = RawConnect(port);
    SocketHandle answered = RawConnect(port);
    char c = 0;
    ASSERT_TRUE(RawSendAll(answered, "a", 1) && RawRecvAll(answered, &c, 1));
    EXPECT_TRUE(ClosedByPeer(silent));
    EXPECT_TRUE(ClosedByPeer(answered));
    EXPECT_TRUE(WaitUntil([&] { return server.Records() == 0; }));

    // A connection whose callback runs longer than the time-out stays.
    SocketHandle busy = RawConnect(port);
    ASSERT_TRUE(RawSendAll(busy, "w", 1));
    short ev = 0;
    EXPECT_EQ(SockPoll(busy, SOCK_POLLRDNORM, 2000, ev), 0) << "neither an answer nor a close";
    release.Set();
    ASSERT_TRUE(RawRecvAll(busy, &c, 1));
    EXPECT_EQ(c, 'w');
    EXPECT_TRUE(ClosedByPeer(busy)) << "idle once its callback returned";
    for (SocketHandle s : {silent, answered, busy})
        SockClose(s);
}

TEST(TcpServer, AConnectionWhoseAnswerTimesOutIsReleased)
{
    LogTail log;
    EchoServer server([](CPortIO* port) {
        char c;
        if (port->Read(&c, 1) != 1)
            return;
        std::vector<char> answer(16 << 20, c);
        port->Write(answer.data(), unsigned(answer.size()));
    });
    ASSERT_TRUE(SetSendTimeout(server.Listener(), 200));
    uint16_t port = server.Open();
    ASSERT_NE(port, 0);
    // Asks for an answer larger than every buffer and reads none of it.
    SocketHandle stalled = RawConnect(port);
    ASSERT_TRUE(RawSendAll(stalled, "s", 1));
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("Send timed out after 200 ms"); }, 30000));
    EXPECT_TRUE(WaitUntil([&] { return server.Records() == 0; }, 30000));
    SocketHandle next = RawConnect(port);
    ASSERT_TRUE(RawSendAll(next, "n", 1));
    char c = 0;
    EXPECT_TRUE(RawRecvAll(next, &c, 1));
    EXPECT_EQ(c, 'n');
    for (SocketHandle s : {stalled, next})
        SockClose(s);
}

TEST(TcpServer, IdOfAnEndedConnectionIsFreeOnlyOnceItsReaderIsJoined)
{
    // The only id belongs to a connection that closed itself and whose
    // callback still runs: a new connection gets that id only once that
    // reader has been joined.
    Event release;
    std::atomic<bool> closed{false};
    EchoServer server(
        [&](CPortIO* port) {
            char c;
            if (port->Read(&c, 1) != 1)
                return;
            if (c == 'q') {
                port->Close();
                closed = true;
                WaitForEvent(release, INFINITE);
                return;
            }
            port->Write(&c, 1);
        },
        1);
    struct Releaser {
        Event& e;
        ~Releaser() { e.Set(); }
    } releaser{release};
    uint16_t port = server.Open();
    ASSERT_NE(port, 0);
    SocketHandle first = RawConnect(port);
    ASSERT_TRUE(RawSendAll(first, "q", 1));
    ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
    SocketHandle second = RawConnect(port);
    ASSERT_TRUE(RawSendAll(second, "e", 1));
    EXPECT_FALSE(WaitUntil([&] { return server.connects == 2; }, 500)) << "two readers with one id";
    release.Set();
    char c = 0;
    EXPECT_TRUE(RawRecvAll(second, &c, 1));
    EXPECT_EQ(c, 'e');
    EXPECT_EQ(server.connects, 2);
    for (SocketHandle s : {first, second})
        SockClose(s);
}

TEST(TcpServer, ServerOpenedAgainAfterItsCloseRefusesTheConnectionPastItsIds)
{
    // The close released a connection: an accept that finds no id free
    // afterwards refuses at once instead of waiting for releases.
    LogTail log;
    EchoServer server(EchoServer::Echo, 1);
    uint16_t port = server.Open();
    ASSERT_NE(port, 0);
    SocketHandle before = RawConnect(port);
    ASSERT_TRUE(Echoes(before));
    server.Close();
    EXPECT_TRUE(ClosedByPeer(before));
    SockClose(before);

    port = server.Open();
    ASSERT_NE(port, 0);
    SocketHandle held = RawConnect(port);
    ASSERT_TRUE(Echoes(held));
    SocketHandle extra = RawConnect(port);
    EXPECT_TRUE(ClosedByPeer(extra));
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("ERROR: Too many client\n"); }));
    EXPECT_TRUE(Echoes(held));
    for (SocketHandle s : {held, extra})
        SockClose(s);
}
