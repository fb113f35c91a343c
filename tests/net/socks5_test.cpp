/*
 * Plays a scripted SOCKS5 proxy on loopback against the client side of CPortIO_Socket. A proxy
 * thread accepts one connection and runs a script that checks the client's bytes and answers,
 * while the test thread opens the client and looks at the outcome. In the tests built on FakeProxy
 * the client is declared after the proxy, so it is destroyed first and its close lets the script
 * finish before the proxy joins its thread. The last test uses bare listeners instead and races
 * Close against an asynchronous open.
 */
#include "net/socket_port.h"

#include "core/string_format.h"
#include "platform/lasterror.h"
#include "tests/support/socket_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace socket_test;

namespace {

using Bytes = std::vector<uint8_t>;

// A proxy on a free loopback port that plays one script on the first
// connection it accepts.
class FakeProxy
{
public:
    explicit FakeProxy(std::function<void(CPortIO_Socket&)> script)
    {
        // The listener is open before the thread starts, so Port() is valid as soon as the
        // constructor returns and a client may connect at once.
        m_port = OpenLoopbackListener(m_listener);
        m_thread = std::thread([this, script] {
            CPortIO_Socket conn;
            if (m_listener.WaitForData(5000) && m_listener.Accept(&conn))
                script(conn);
        });
    }
    ~FakeProxy()
    {
        // Scripts hold references to the test's locals, so the thread must end before those do.
        // With no connection at all this takes up to five seconds.
        m_thread.join();
    }
    uint16_t Port() const { return m_port; }

private:
    CPortIO_Socket m_listener;
    uint16_t m_port = 0;
    std::thread m_thread;
};

Bytes Read(CPortIO_Socket& c, size_t n)
{
    // A failed read yields an empty vector, so a comparison with the expected bytes fails instead
    // of matching part of a message.
    Bytes b(n);
    if (!c.ReadExact(b.data(), static_cast<unsigned>(n), 5000))
        b.clear();
    return b;
}

void Send(CPortIO_Socket& c, const Bytes& b)
{
    c.Write(b.data(), static_cast<unsigned>(b.size()));
}

Bytes ConnectRequest(const std::string& host, uint16_t port)
{
    // Version 5, command connect, a reserved zero, address type 3 for a name, then the length in
    // one byte. The port follows the name high byte first: 8080 goes out as 0x1F 0x90. That makes
    // 7 bytes plus the name.
    Bytes r = {5, 1, 0, 3, static_cast<uint8_t>(host.size())};
    r.insert(r.end(), host.begin(), host.end());
    r.push_back(static_cast<uint8_t>(port >> 8));
    r.push_back(static_cast<uint8_t>(port & 0xFF));
    return r;
}

// Waits until the client has gone, so the proxy never closes first.
void UntilClientCloses(CPortIO_Socket& c)
{
    char b;
    // What arrives is thrown away. Five seconds of silence also end the wait.
    while (c.WaitForData(5000) && c.Read(&b, 1) > 0) {
    }
}

} // namespace

TEST(Socks5, ConnectSendsHostNameAndSkipsEachBoundAddressForm)
{
    const std::string host = "example.test";
    // Each form is the type byte, the address and a two-byte port: 7 bytes for IPv4, 19 for IPv6,
    // and for a name a length byte before its characters. For the unknown type the client is
    // expected to skip the type byte alone.
    struct { const char* label; Bytes bound; } forms[] = {
        {"IPv4", {1, 10, 0, 0, 1, 0x1F, 0x90}},
        {"name", {3, 4, 'p', 'r', 'x', 'y', 0x04, 0x38}},
        {"IPv6", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x04, 0x38}},
        {"unknown type", {9}},
    };
    for (auto& f : forms) {
        FakeProxy proxy([&](CPortIO_Socket& c) {
            EXPECT_EQ(Read(c, 3), (Bytes{5, 1, 0})) << f.label;
            Send(c, {5, 0});
            EXPECT_EQ(Read(c, 7 + host.size()), ConnectRequest(host, 8080)) << f.label;
            Bytes reply = {5, 0, 0};
            reply.insert(reply.end(), f.bound.begin(), f.bound.end());
            reply.insert(reply.end(), {'x', 'y', 'z'}); // the first bytes of the tunnel
            // Reply and tunnel bytes leave in one write, so a client that reads past the bound
            // address would swallow the 'x'.
            Send(c, reply);
            Bytes echo = Read(c, 2);
            Send(c, echo);
            UntilClientCloses(c);
        });
        CPortIO_Socket client;
        ASSERT_TRUE(client.OpenSpec(
            WStringFormat(L"example.test:8080:proxy:127.0.0.1:%u", unsigned(proxy.Port())).c_str()))
            << f.label << " " << GetLastError();
        // The endpoint is the proxy's address, not the target named in the request.
        EXPECT_EQ(client.GetEndpoint(), WStringFormat(L"127.0.0.1:%u", unsigned(proxy.Port())));
        char b[3];
        ASSERT_TRUE(client.ReadExact(b, 3, 5000)) << f.label;
        EXPECT_EQ(std::string(b, 3), "xyz") << f.label << ": exactly the bound address was skipped";
        ASSERT_TRUE(client.Write("ok", 2));
        ASSERT_TRUE(client.ReadExact(b, 2, 5000));
        EXPECT_EQ(std::string(b, 2), "ok");
        client.Close();
    }
}

TEST(Socks5, RefusalsFailTheOpen)
{
    struct { const char* label; std::function<void(CPortIO_Socket&)> script; } cases[] = {
        {"method refused", [](CPortIO_Socket& c) { Read(c, 3); Send(c, {5, 0xFF}); UntilClientCloses(c); }},
        {"wrong version", [](CPortIO_Socket& c) { Read(c, 3); Send(c, {4, 0}); UntilClientCloses(c); }},
        {"connect refused", [](CPortIO_Socket& c) {
             Read(c, 3);
             Send(c, {5, 0});
             Read(c, 7 + 4);
             // A complete ten-byte reply whose second byte is not zero: the open has to fail on
             // that code and not on a short read.
             Send(c, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
             UntilClientCloses(c);
         }},
        {"proxy hangs up", [](CPortIO_Socket& c) { Read(c, 3); }},
    };
    for (auto& k : cases) {
        // Taken before the proxy and client exist and compared after the inner block has destroyed
        // both, so the sockets of either side count.
        int refs = WSAStartupCount();
        {
            FakeProxy proxy(k.script);
            CPortIO_Socket client;
            EXPECT_FALSE(
                client.OpenSpec(WStringFormat(L"host:80:proxy:127.0.0.1:%u", unsigned(proxy.Port())).c_str()))
                << k.label;
            EXPECT_FALSE(client.IsOpen()) << k.label;
        }
        EXPECT_EQ(WSAStartupCount(), refs) << k.label << ": every reference released";
    }
}

// A proxy side that only records what it is sent.
static auto RecordInto(Bytes& seen)
{
    // The vector is filled on the proxy's thread without a lock. Read it only after the FakeProxy
    // has been destroyed, which joins that thread.
    return [&seen](CPortIO_Socket& c) {
        char b[16];
        int n;
        while (c.WaitForData(5000) && (n = c.Read(b, sizeof b)) > 0)
            seen.insert(seen.end(), b, b + n);
    };
}

TEST(Socks5, OtherProxyTypesAreNotSupported)
{
    for (int type : {0, 2}) {
        Bytes seen;
        {
            FakeProxy proxy(RecordInto(seen));
            CPortIO_Socket client;
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_BSTR;
            v.bstrVal = SysAllocString(L"127.0.0.1");
            client.SetSettingByName(L"Proxy", &v);
            SetIntSetting(client, CPortIO_Socket::SETTING_PROXY_PORT, proxy.Port());
            SetIntSetting(client, CPortIO_Socket::SETTING_EN_PROXY, 1);
            SetIntSetting(client, CPortIO_Socket::SETTING_PROXY_TYPE, type);
            EXPECT_FALSE(client.Open()) << type;
            EXPECT_EQ(GetLastError(), ERROR_DS_NOT_SUPPORTED) << type;
            EXPECT_FALSE(client.IsOpen());
        } // the client's close ends the proxy
        EXPECT_TRUE(seen.empty()) << type << ": nothing was sent to the proxy";
    }
}

TEST(Socks5, HostTooLongForTheRequestFailsBeforeSending)
{
    Bytes seen;
    {
        FakeProxy proxy(RecordInto(seen));
        CPortIO_Socket client;
        // The request holds the name's length in one byte, so 255 is the longest that fits and 256
        // is the first that cannot be sent.
        std::wstring address(256, L'h');
        address += WStringFormat(L":80:proxy:127.0.0.1:%u", unsigned(proxy.Port()));
        EXPECT_FALSE(client.OpenSpec(address.c_str()));
        EXPECT_FALSE(client.IsOpen());
    }
    EXPECT_TRUE(seen.empty());
}

TEST(Socks5, CloseRightAfterTheProxyConnectIsNotForgotten)
{
    // A proxy that takes connections and never answers: an exchange that
    // missed the Close would wait its full minute. Each attempt closes the
    // port a moment after an asynchronous open began; the moment tracks the
    // point where the greeting starts to go out, so the Closes keep landing
    // around the end of the connect. Several openers run at once.
    constexpr int kOpeners = 4;
    constexpr int kAttempts = 150;
    std::atomic<int> lost{0}, greeted{0};
    auto opener = [&] {
        // Nothing accepts on this listener while an attempt runs. The system still completes the
        // connect from the backlog, so the client gets as far as its greeting.
        CPortIO_Socket silent;
        const uint16_t proxyPort = OpenLoopbackListener(silent);
        const std::wstring address = WStringFormat(L"example.test:80:proxy:127.0.0.1:%u", unsigned(proxyPort));
        int delayUs = 50;
        // The counter is shared, so one lost Close stops all the openers.
        for (int i = 0; i < kAttempts && lost == 0; ++i) {
            CPortIO_Socket client;
            SetIntSetting(client, CPortIO_Socket::SETTING_OPEN_ASYNC, 1);
            if (!client.OpenSpec(address.c_str()))
                continue;
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delayUs);
            // Spins because a sleep is too coarse for a delay of some microseconds.
            while (std::chrono::steady_clock::now() < until) {
            }
            const uint32_t start = GetTickCount();
            client.Close();
            if (GetTickCount() - start > 10000)
                ++lost;
            bool greeting = false;
            CPortIO_Socket conn;
            // Takes the finished attempt's connections off the backlog, so they do not pile up. A
            // greeting counts only if all three bytes arrived.
            while (silent.WaitForData(0) && silent.Accept(&conn)) {
                uint8_t hello[3];
                greeting = greeting || conn.ReadExact(hello, 3, 1000);
                conn.Close();
            }
            greeted += greeting;
            // A greeting makes the next Close 2 microseconds earlier, none makes it 1 later: from
            // 50 to 48, then 49, then 50. The delay thus hovers around the point where the
            // greeting goes out, and never drops below zero.
            delayUs = std::max(0, delayUs + (greeting ? -2 : 1));
        }
    };
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i)
        openers.emplace_back(opener);
    for (std::thread& t : openers)
        t.join();
    EXPECT_EQ(lost.load(), 0) << "a Close was forgotten and waited for the proxy";
    // Without this the test would also pass if each Close had come too early to meet the exchange.
    EXPECT_GT(greeted.load(), 0) << "no Close landed after the connect";
}
