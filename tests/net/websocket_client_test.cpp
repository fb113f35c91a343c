// The client handshake against a stub server that answers from a script.
#include "net/websocket.h"

#include "core/string_format.h"
#include "net/digest_auth.h"
#include "net/websocket_handshake.h"
#include "tests/support/log_tail.h"
#include "tests/support/socket_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

namespace {

std::string KeyOf(const std::string& request)
{
    size_t at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos)
        return "";
    // 19 is the length of the searched header name with its colon and space, so the key starts
    // right after it.
    at += 19;
    return request.substr(at, request.find("\r\n", at) - at);
}

std::string Accept(const std::string& request)
{
    // Computed from the key in this very request, because the client sends a new key on each
    // connection.
    std::string accept;
    WsAcceptValue(KeyOf(request), accept);
    return accept;
}

std::string SwitchingProtocols(const std::string& accept)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

// Accepts connections one after the other; answers each request head with
// answer(request index, request).
class StubServer {
public:
    using Answer = std::function<std::string(size_t, const std::string&)>;

    explicit StubServer(Answer answer) : m_answer(std::move(answer))
    {
        m_listener = SockCreate(SockKind::Tcp);
        SockSetReuseAddr(m_listener);
        // Port 0 lets the system choose a free port, which SockLocalAddr then reads back for the
        // tests.
        SockBind(m_listener, MakeSockAddrIPv4(127, 0, 0, 1, 0));
        SockListen(m_listener, 5);
        SockAddrIPv4 local;
        SockLocalAddr(m_listener, local);
        port = local.port;
        // Started last, because Run uses the listener at once.
        m_thread = std::thread([this] { Run(); });
    }
    ~StubServer()
    {
        // Both polling loops look at the flag at least every 50 ms. The listener is closed only
        // after the join, as Run still polls it until then.
        m_stop = true;
        m_thread.join();
        SockClose(m_listener);
    }

    std::vector<std::string> Requests()
    {
        // Returns a copy made under the lock, since the server thread may be adding to the list.
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }

    // The bytes clients sent after their requests.
    std::string After()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_after;
    }

    uint16_t port = 0;

private:
    void Run()
    {
        while (!m_stop) {
            short ev = 0;
            if (SockPoll(m_listener, SOCK_POLLRDNORM, 50, ev) <= 0)
                continue;
            SockAddrIPv4 peer;
            SocketHandle s = SockAccept(m_listener, peer);
            if (s == INVALID_SOCKET_HANDLE)
                continue;
            std::string head;
            char c;
            // Reads byte by byte so that nothing behind the blank line is taken: whatever follows
            // the head belongs in m_after. If the client hangs up early, the part received is
            // still recorded as a request.
            while (head.find("\r\n\r\n") == std::string::npos && socket_test::RawRecvAll(s, &c, 1, 30000))
                head += c;
            size_t index;
            {
                std::lock_guard<std::mutex> g(m_lock);
                index = m_requests.size();
                m_requests.push_back(head);
            }
            // Runs on the server thread with the lock released, so an answer function may take its
            // time without blocking Requests().
            std::string answer = m_answer(index, head);
            socket_test::RawSendAll(s, answer.data(), answer.size());
            // Keep what the client sends next until it closes.
            while (!m_stop) {
                // The stub serves one connection at a time and stays here until the client closes
                // it. A retry therefore needs a new connection: a second request on the same one
                // would land in m_after and get no answer.
                short rev = 0;
                if (SockPoll(s, SOCK_POLLRDNORM, 50, rev) <= 0)
                    continue;
                char buffer[65536];
                ptrdiff_t n = SockRecv(s, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> g(m_lock);
                m_after.append(buffer, size_t(n));
            }
            SockClose(s);
        }
    }

    Answer m_answer;
    SocketHandle m_listener;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::string m_after;
};

std::wstring Address(const wchar_t* scheme, uint16_t port)
{
    return WStringFormat(L"%s127.0.0.1:%u", scheme, port);
}

} // namespace

TEST(WebSocketClient, SendsTheExactRequestAndChecksTheAccept)
{
    StubServer stub([](size_t, const std::string& r) { return SwitchingProtocols(Accept(r)); });
    // The scheme is accepted in either case and may be left out.
    for (const wchar_t* scheme : {L"ws:", L"WS:", L""}) {
        CPortIO_WebSocket<int> client;
        EXPECT_TRUE(client.OpenSpec(Address(scheme, stub.port).c_str())) << scheme;
        EXPECT_EQ(client.HttpStatus(), 101u);
        EXPECT_TRUE(client.IsOpen());
        client.Close();
    }
    auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string key = KeyOf(requests[0]);
    EXPECT_EQ(key.size(), 28u);
    EXPECT_EQ(key.back(), '=');
    // Compares the whole head, so the order of the headers counts too. The key is taken from the
    // request itself because it differs each time.
    EXPECT_EQ(requests[0],
              "GET / HTTP/1.1\r\nCache-Control: no-cache\r\nConnection: Upgrade\r\nHost: 127.0.0.1\r\n"
              "Pragma: no-cache\r\nSec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
              "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_NE(KeyOf(requests[1]), key);
}

TEST(WebSocketClient, RefusedAnswers)
{
    struct Case { const char* name; StubServer::Answer answer; };
    const Case cases[] = {
        {"accept off by one character", [](size_t, const std::string& r) {
             std::string a = Accept(r);
             // Swaps the first character for one that is certain to differ, even when it already
             // is an 'A'. The length stays right, so only the comparison of the value can refuse
             // it.
             a[0] = a[0] == 'A' ? 'B' : 'A';
             return SwitchingProtocols(a);
         }},
        {"no accept", [](size_t, const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); }},
        {"404", [](size_t, const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\n\r\n"); }},
    };
    for (const Case& c : cases) {
        // A new stub for each case, so a count of 1 means the client did not try again after the
        // refusal.
        StubServer stub(c.answer);
        CPortIO_WebSocket<int> client;
        EXPECT_FALSE(client.OpenSpec(Address(L"ws:", stub.port).c_str())) << c.name;
        EXPECT_FALSE(client.IsOpen()) << c.name;
        EXPECT_EQ(stub.Requests().size(), 1u) << c.name;
    }
}

TEST(WebSocketClient, OneRetryWithTheDigestAnswer)
{
    const char challenge[] = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"daq\", "
                             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n";
    StubServer stub([&](size_t i, const std::string& r) {
        // Only the first request is challenged; the retry is request 1 and gets a valid upgrade.
        return i == 0 ? std::string(challenge) : SwitchingProtocols(Accept(r));
    });
    CPortIO_WebSocket<int> client;
    client.SetCredentials("Mufasa", "Circle Of Life");
    EXPECT_TRUE(client.OpenSpec(Address(L"ws:", stub.port).c_str()));
    auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Credentials were set before the open, yet they are used only once the server has sent its
    // challenge.
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
    const std::string& second = requests[1];
    size_t at = second.find("Authorization: Digest username=\"Mufasa\", realm=\"daq\", "
                            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/\", response=\"");
    ASSERT_NE(at, std::string::npos) << second;
    // Cut down to the one header line, so the searches below cannot match elsewhere in the
    // request.
    std::string line = second.substr(at, second.find("\r\n", at) - at);
    std::string response, cnonce;
    ASSERT_TRUE(DigestField(line, "response=\"([^\"]+)\"", response));
    ASSERT_TRUE(DigestField(line, "cnonce=\"([^\"]+)\"", cnonce));
    EXPECT_NE(line.find("\", qop=auth, nc=00000001, cnonce=\""), std::string::npos);
    std::string ha1, expected;
    DigestHA1("Mufasa", "daq", "Circle Of Life", ha1);
    // The client picks the cnonce, so the expected response cannot be a constant: it is worked out
    // again from the cnonce that was sent, together with the realm, nonce and count of the
    // exchange.
    DigestResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", cnonce, "auth", "/", "", expected);
    EXPECT_EQ(response, expected);
}

TEST(WebSocketClient, ChallengesEndWithinTheBound)
{
    const char challenge[] = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n\r\n";
    // Each attempt is challenged again, so only the client's own limit ends the loop.
    StubServer stub([&](size_t, const std::string&) { return std::string(challenge); });
    CPortIO_WebSocket<int> client;
    EXPECT_FALSE(client.OpenSpec(Address(L"", stub.port).c_str()));
    EXPECT_EQ(stub.Requests().size(), size_t(CWebSocketLink::kMaxConnectAttempts));

    // A challenge without qop is not answered at all: the client gives up after its first request.
    StubServer noQop([](size_t, const std::string&) {
        return std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n");
    });
    CPortIO_WebSocket<int> other;
    EXPECT_FALSE(other.OpenSpec(Address(L"", noQop.port).c_str()));
    EXPECT_EQ(noQop.Requests().size(), 1u);
}

TEST(WebSocketClient, AddressesThatFailAtOnce)
{
    StubServer stub([](size_t, const std::string& r) { return SwitchingProtocols(Accept(r)); });
    CPortIO_WebSocket<int> client;
    LogTail log;
    EXPECT_FALSE(client.OpenSpec(L""));
    EXPECT_FALSE(client.OpenSpec(Address(L"wss:", stub.port).c_str()));
    EXPECT_FALSE(client.OpenSpec(Address(L"WSS:", stub.port).c_str()));
    // The refused schemes carried the port of a working stub, so an empty list shows that the
    // client stopped before sending a request.
    EXPECT_TRUE(stub.Requests().empty());
    EXPECT_TRUE(log.Contains("] Invalid Host use <host>:<port>\n[")) << log.Text();
    EXPECT_TRUE(log.Contains("wss is not supported"));
}

TEST(WebSocketClient, ClientFramesAreMasked)
{
    StubServer stub([](size_t, const std::string& r) { return SwitchingProtocols(Accept(r)); });
    CPortIO_WebSocket<int> client;
    ASSERT_TRUE(client.OpenSpec(Address(L"ws:", stub.port).c_str()));
    struct Case { uint32_t size; size_t header; };
    // Sizes on both sides of each change in the length field. The header is 2 bytes plus a 4-byte
    // mask key, which gives 6 up to 125. From 126 on, 2 more bytes hold the length (8), and from
    // 65536 on, 8 more bytes do (14).
    const Case cases[] = {{125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
    size_t total = 0;
    for (const Case& c : cases) {
        // The fill is the last digit of the size, '5' or '6', so neighbouring frames differ and a
        // wrong frame boundary shows up.
        std::string payload(c.size, char('0' + c.size % 10));
        ASSERT_TRUE(client.SendMsg(2, payload.data(), c.size));
        total += c.header + c.size;
    }
    // The stub collects the frames on its own thread, so they may arrive after SendMsg has
    // returned.
    ASSERT_TRUE(socket_test::WaitUntil([&] { return stub.After().size() >= total; }));
    const std::string bytes = stub.After();
    ASSERT_EQ(bytes.size(), total);
    size_t at = 0;
    for (const Case& c : cases) {
        const auto* f = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        // 0x82 is the final-fragment bit with opcode 2, binary. The compression bit is clear,
        // although the request offered permessage-deflate.
        EXPECT_EQ(f[0], 0x82);
        EXPECT_TRUE(f[1] & 0x80) << c.size;
        // The mask key is the last 4 bytes of the header, whatever the length field took: bytes 2
        // to 5 for size 125, and 10 to 13 for 65536.
        const uint8_t* key = f + c.header - 4;
        bool same = true;
        // Masking is an XOR with the key repeated every 4 bytes, so applying it again must give
        // back the fill character.
        for (uint32_t i = 0; i < c.size; ++i)
            same &= char(f[c.header + i] ^ key[i & 3]) == char('0' + c.size % 10);
        EXPECT_TRUE(same) << c.size;
        at += c.header + c.size;
    }
}
