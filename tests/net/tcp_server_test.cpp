#include "net/tcp_server.h"

#include "tests/support/log_tail.h"
#include "tests/support/socket_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace socket_test;

namespace {

struct EchoRecord {
    int connects = 0;
};

// A TCP server whose connections echo what they receive.
class EchoServer : public CTcpServer<EchoRecord> {
public:
    EchoServer()
    {
        SetConnectCallback([this](CPortIO*, void* record) {
            ++static_cast<EchoRecord*>(record)->connects;
            ++connects;
        });
        SetDataCallback([](CPortIO* port, void*) {
            char buf[256];
            int n = port->Read(buf, sizeof buf);
            if (n > 0)
                port->Write(buf, unsigned(n));
        });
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
        std::lock_guard lock(m_clientsLock);
        return m_clients.size();
    }
    std::atomic<int> connects{0};
};

bool Echoes(SocketHandle s)
{
    char reply[4] = {};
    return RawSendAll(s, "ping", 4) && RawRecvAll(s, reply, 4) && std::string(reply, 4) == "ping";
}

bool ClosedByPeer(SocketHandle s)
{
    short ev = 0;
    char c;
    return SockPoll(s, SOCK_POLLRDNORM, 5000, ev) > 0 && SockRecv(s, &c, 1) <= 0;
}

} // namespace

TEST(TcpServer, The33rdConnectionIsClosedAndIdsComeBackAfterTheSweep)
{
    LogTail log;
    EchoServer server;
    uint16_t port = server.Open();
    ASSERT_NE(port, 0);
    std::vector<SocketHandle> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(RawConnect(port));
        ASSERT_TRUE(Echoes(clients.back())) << i;
    }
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
        for (int i = 0; i < 5; ++i) {
            clients.push_back(RawConnect(port));
            ASSERT_TRUE(Echoes(clients.back()));
        }
        EXPECT_EQ(ThreadCount(), threads + 6);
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
