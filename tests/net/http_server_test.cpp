#include "net/http_server.h"

#include "tests/support/socket_test_util.h"

#include <gtest/gtest.h>

#include <string>

using namespace socket_test;

TEST(HttpServerOpen, ListensAndFailsOnAPortInUse)
{
    CPortIO_Socket holder;
    uint16_t port = OpenLoopbackListener(holder);
    ASSERT_NE(port, 0);
    CHttpServer busy;
    SetIntSetting(busy.Listener(), CPortIO_Socket::SETTING_LOCALHOST_ONLY, 1);
    EXPECT_FALSE(busy.Open(port));
    holder.Close();

    CHttpServer http;
    SetIntSetting(http.Listener(), CPortIO_Socket::SETTING_LOCALHOST_ONLY, 1);
    ASSERT_TRUE(http.Open(port));
    EXPECT_EQ(http.Listener().GetName(), L"Server:" + std::to_wstring(port));
    EXPECT_EQ(http.Listener().GetEndpoint(), L"Server:" + std::to_wstring(port));
    SocketHandle s = RawConnect(port);
    EXPECT_NE(s, INVALID_SOCKET_HANDLE);
    SockClose(s);
}
