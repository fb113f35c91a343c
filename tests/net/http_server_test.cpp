/*
 * Opens HTTP servers on the loopback address and checks the listening port, the listener's name
 * and the error for an occupied port. The localhost setting goes in before Open, which creates the
 * listening socket.
 */
#include "net/http_server.h"

#include "platform/lasterror.h"
#include "tests/support/socket_test_util.h"

#include <gtest/gtest.h>

#include <string>

using namespace socket_test;

TEST(HttpServerOpen, ListensAndFailsOnAPortInUse)
{
    CHttpServer http;
    SetIntSetting(http.Listener(), CPortIO_Socket::SETTING_LOCALHOST_ONLY, 1);
    // Port 0 lets the system choose, so the real port comes from the local address, while the name
    // keeps the requested 0.
    ASSERT_TRUE(http.Open(0));
    SockAddrIPv4 local;
    ASSERT_TRUE(http.Listener().GetLocalAddress(local));
    const uint16_t port = local.port;
    EXPECT_EQ(http.Listener().GetName(), L"Server:0");
    EXPECT_EQ(http.Listener().GetEndpoint(), L"Server:0");
    SocketHandle s = RawConnect(port);
    EXPECT_NE(s, INVALID_SOCKET_HANDLE);
    SockClose(s);

    CHttpServer busy;
    SetIntSetting(busy.Listener(), CPortIO_Socket::SETTING_LOCALHOST_ONLY, 1);
    EXPECT_FALSE(busy.Open(port));
    EXPECT_EQ(GetLastError(), WSAEADDRINUSE);
}

TEST(HttpServerOpen, ListenerNamesTheGivenPort)
{
    CHttpServer http;
    SetIntSetting(http.Listener(), CPortIO_Socket::SETTING_LOCALHOST_ONLY, 1);
    uint16_t port = 0;
    ASSERT_TRUE(OpenOnFreePort([&](uint16_t free) {
        // Recorded on each attempt, so after success it holds the port that opened.
        port = free;
        return http.Open(port);
    }));
    EXPECT_EQ(http.Listener().GetName(), L"Server:" + std::to_wstring(port));
    EXPECT_EQ(http.Listener().GetEndpoint(), L"Server:" + std::to_wstring(port));
}
