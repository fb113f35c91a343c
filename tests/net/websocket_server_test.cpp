// Accepts, the upgrade, the origin policy and the connection limit.
#include "net/websocket_server.h"

#include "core/crypt_hash.h"
#include "core/log.h"
#include "core/utf_convert.h"
#include "net/digest_auth.h"
#include "net/thread_registry.h"
#include "tests/support/log_tail.h"
#include "tests/support/socket_test_util.h"
#include "tests/support/ws_raw_client.h"
#include "tests/support/ws_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

using ws_test::RawClient;
using ws_test::UpgradeRequest;

namespace {

// An echo server: each message goes back with the opcode it came with. The handlers are set in the
// constructor and the port is opened later by Open, so a test can still add a policy or
// authentication in between.
class TestServer {
public:
    TestServer()
    {
        // This runs once the upgrade is done, not at the accept: with fifty silent peers and one
        // that shakes hands, connects is 1. The new count also becomes the connection's own data.
        server.SetOnConnect([this](CPortIO_WebSocket<int>* c) { c->Data() = ++connects; });
        server.SetOnMessage([](CPortIO_WebSocket<int>* c, unsigned char* d, uint64_t n, int op) {
            c->SendMsg(op, d, uint32_t(n));
        });
    }
    uint16_t Open()
    {
        uint16_t port = OpenWebSocketLoopback(server);
        EXPECT_NE(port, 0);
        return port;
    }

    CPortIO_WebSocketServer<int> server;
    std::atomic<int> connects{0};
};

} // namespace

TEST(WebSocketServer, AnswersTheUpgradeWithLocationAndAccept)
{
    TestServer t;
    RawClient client(t.Open());
    // The key is the sample from RFC 6455, whose accept value is laid down there, so the whole
    // answer can be compared as text. The location is built from the Host header and the request
    // path: daq.lab:4444 and /ws.
    ASSERT_TRUE(client.Send("GET /ws HTTP/1.1\r\nHost: daq.lab:4444\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n"));
    EXPECT_EQ(client.ReadHead(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "WebSocket-Location: ws://daq.lab:4444/ws\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // The client may have the answer before the connect handler has run, so the count is waited
    // for.
    EXPECT_TRUE(socket_test::WaitUntil([&] { return t.connects == 1; }));
}

TEST(WebSocketServer, RequestsRefusedWithoutAnswer)
{
    TestServer t;
    const uint16_t port = t.Open();
    // The second request has the control byte 7F in its Host value. The last one keeps every line
    // under 2 KiB, but nine lines of 2010 bytes make 18090, more than the 16384 allowed for the
    // whole head.
    const std::string refused[] = {
        "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: k\r\n\r\n",          // no version
        "GET / HTTP/1.1\r\nHost: a\x7f\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n",
        UpgradeRequest("Cookie: " + std::string(3000, 'c') + "\r\n"),        // line over 2 KiB
        UpgradeRequest(std::string(9, 'x').insert(0, "X-Pad: ") + "\r\n" +
                       [] { std::string s; for (int i = 0; i < 9; ++i) s += "Cookie: " + std::string(2000, 'c') + "\r\n"; return s; }()),
    };
    for (const std::string& request : refused) {
        LogTail log;
        RawClient client(port);
        ASSERT_TRUE(client.Send(request));
        EXPECT_TRUE(client.WaitClosed()) << request.substr(0, 60);
        // The peer can see the close before the line reaches the log, hence the wait.
        EXPECT_TRUE(socket_test::WaitUntil([&] { return log.Contains("HANDSHAKE"); })) << request.substr(0, 60);
    }
    EXPECT_EQ(t.connects, 0);
}

TEST(WebSocketServer, HeadOfSixteenKibibytesIsTaken)
{
    TestServer t;
    RawClient client(t.Open());
    std::string cookies;
    // Each pass adds exactly 2048 bytes: 8 for the name, 2038 for the value and 2 for the line
    // end. The loop stops when another line would pass 16384, which leaves the head between 14337
    // and 16384 bytes and every line within its own limit.
    while (UpgradeRequest(cookies).size() + 2048 <= 16384)
        cookies += "Cookie: " + std::string(2038, 'c') + "\r\n";
    std::string request = UpgradeRequest(cookies);
    ASSERT_LE(request.size(), 16384u);
    ASSERT_GT(request.size(), 14000u);
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadHead().rfind("HTTP/1.1 101 ", 0), 0u);
}

TEST(WebSocketServer, SilentConnectionsDoNotDelayAnotherHandshake)
{
    // Each upgrade is read on its connection's own thread: fifty peers that
    // never send theirs hold nothing up, and each is closed by its own
    // handshake deadline.
    TestServer t;
    const uint16_t port = t.Open();
    // Each accept is logged from level 2 on and counted there: on a slow
    // machine the first silent ones may meet their deadline, and leave the
    // server's list, before the last one comes.
    struct KeepFlags
    {
        const uint32_t flags = g_LogFlags.load();
        ~KeepFlags() { g_LogFlags = flags; }
    } keep;
    // Only the low four bits, which hold the level, are replaced by 2; the other flags stay as
    // they were.
    g_LogFlags = (keep.flags & ~0xFu) | 2;
    LogTail log;
    // Counts the accept lines in the log so far. Unlike the server's connection count, this number
    // does not fall when a silent peer reaches its deadline.
    const auto accepted = [&] {
        const std::string text = log.Text();
        size_t n = 0;
        for (size_t at = text.find("new client "); at != std::string::npos; at = text.find("new client ", at + 1))
            ++n;
        return n;
    };
    std::vector<std::unique_ptr<RawClient>> silent;
    std::vector<uint32_t> connecting; // each one's deadline ends after this tick
    for (size_t i = 0; i < 50; ++i) {
        // One at a time: a burst beyond the listen backlog would wait for
        // the kernel's connect retry, a second later.
        connecting.push_back(GetTickCount());
        silent.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(silent.back()->Connected()) << i;
        ASSERT_TRUE(socket_test::WaitUntil([&] { return accepted() == i + 1; }, 30000))
            << "connection " << i << " not entered";
    }
    const uint32_t start = GetTickCount();
    RawClient normal(port);
    ASSERT_TRUE(normal.Handshake());
    const uint32_t elapsed = GetTickCount() - start;
    RecordProperty("handshake_ms", int(elapsed));
    EXPECT_LT(elapsed, CWebSocketLink::kHandshakeDeadlineMs) << "before the silent ones' deadline";
    // Every silent one whose deadline cannot have passed yet is still open
    // (on a slow machine the first ones may have met theirs meanwhile).
    const size_t listed = t.server.ConnectionCount();
    std::vector<bool> open;
    for (auto& s : silent)
        open.push_back(!s->WaitClosed(0));
    // Taken after the last probe: a connection still within its deadline at this tick was also
    // within it when it was probed.
    const uint32_t seen = GetTickCount();
    size_t due = 0;
    for (size_t i = 0; i < silent.size(); ++i) {
        // The unsigned difference stays right when the tick count wraps. Connections that may have
        // timed out are skipped, since open and closed are both correct for them.
        if (seen - connecting[i] >= CWebSocketLink::kHandshakeDeadlineMs)
            continue;
        ++due;
        EXPECT_TRUE(open[i]) << "silent connection " << i << " is still open";
    }
    // Without this the loop above could skip every connection and pass without having checked one.
    EXPECT_GT(due, 0u) << "the last silent one was still within its deadline";
    EXPECT_GE(listed, due + 1);
    EXPECT_TRUE(socket_test::WaitUntil([&] { return t.connects == 1; }));
    for (auto& s : silent)
        EXPECT_TRUE(s->WaitClosed(CWebSocketLink::kHandshakeDeadlineMs + 10000));
    // The one left is the normal client, which has finished its handshake and is no longer under
    // that deadline.
    EXPECT_TRUE(socket_test::WaitUntil([&] { return t.server.ConnectionCount() == 1; }));
}

TEST(WebSocketServer, EndedConnectionsAreReleasedWithoutAnotherAccept)
{
    TestServer t;
    const uint16_t port = t.Open();
    // Taken after the port is open, so any threads started by opening it belong to the baseline
    // and the growth below comes from the connections alone, one thread each.
    const size_t registered = ThreadRegistrySize();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->Handshake()) << i;
    }
    ASSERT_TRUE(socket_test::WaitUntil([&] { return t.connects == 20; }));
    EXPECT_EQ(ThreadRegistrySize(), registered + 20);
    const uint32_t start = GetTickCount();
    for (auto& c : clients)
        c->Close();
    // Released (readers joined, ids freed) with no accept to sweep them.
    EXPECT_TRUE(socket_test::WaitUntil([&] { return t.server.ConnectionCount() == 0; }, 10000))
        << t.server.ConnectionCount() << " still listed";
    RecordProperty("release_ms", int(GetTickCount() - start));
    // Leaving the connection list and leaving the registry are waited for separately, as the first
    // does not have to mean the second.
    EXPECT_TRUE(socket_test::WaitUntil([&] { return ThreadRegistrySize() == registered; }, 10000));
    RawClient again(port);
    ASSERT_TRUE(again.Handshake());
    EXPECT_EQ(t.server.ConnectionCount(), 1u);
}

TEST(WebSocketServer, HandlerThatClosesItsConnectionMayStillAskTheServer)
{
    // The handler closes its own connection and then asks for the count
    // while that connection is being released: releasing never holds the
    // client-list lock, so nothing waits on the other.
    CPortIO_WebSocketServer<int> server;
    std::atomic<bool> closed{false};
    // Starts at -1 because 0 is a valid answer: the handler's own connection may already have left
    // the list.
    std::atomic<long> counted{-1};
    std::atomic<int> closedId{-1};
    server.SetOnMessage([&](CPortIO_WebSocket<int>* c, unsigned char*, uint64_t, int) {
        // Created before the close, so the release line cannot be written before the log is being
        // watched.
        LogTail log;
        closedId = c->Id();
        c->Close();
        closed = true;
        // Until its release has begun (the line is logged before it).
        socket_test::WaitUntil([&] { return log.Contains(WideToUtf8Lossy(WStringFormat(L"Close client %d\n", c->Id()))); });
        // This is the call that would hang if the release held the list lock while waiting for
        // this very handler to return.
        counted = long(server.ConnectionCount());
    });
    const uint16_t port = OpenWebSocketLoopback(server);
    ASSERT_NE(port, 0);
    RawClient first(port);
    ASSERT_TRUE(first.Handshake());
    ASSERT_TRUE(first.SendFrame(1, "bye"));
    ASSERT_TRUE(socket_test::WaitUntil([&] { return closed.load(); }));
    RawClient second(port); // an accept while the first is released
    ASSERT_TRUE(second.Handshake());
    EXPECT_TRUE(socket_test::WaitUntil([&] { return counted >= 0; }, 10000)) << "the handler waits for the lock";
    // The first connection goes once its handler returns, and the second stays.
    EXPECT_TRUE(socket_test::WaitUntil([&] { return server.ConnectionCount() == 1; }, 10000));
    server.Close();
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(WebSocketServer, ClosedFromTwoThreadsWhileHandlersAskForTheCount)
{
    // Close takes the list under its lock: two closers and the handlers
    // still running share it without a race.
    CPortIO_WebSocketServer<int> server;
    std::atomic<int> asking{0};
    server.SetOnMessage([&](CPortIO_WebSocket<int>*, unsigned char*, uint64_t, int) {
        ++asking;
        // Many calls in a row keep the handlers taking the lock while both closers work, which
        // makes an unguarded access likely to show.
        for (int i = 0; i < 20000; ++i)
            server.ConnectionCount();
    });
    const uint16_t port = OpenWebSocketLoopback(server);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->Handshake());
        ASSERT_TRUE(clients.back()->SendFrame(1, "count"));
    }
    // At least one handler has to be inside its loop before the closing starts, otherwise nothing
    // would overlap.
    ASSERT_TRUE(socket_test::WaitUntil([&] { return asking > 0; }));
    std::thread other([&] { server.Close(); });
    // Either thread may get the list first; the other must cope with finding it taken and return
    // normally.
    server.Close();
    other.join();
    EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST(WebSocketServer, OriginPolicy)
{
    TestServer t;
    t.server.SetOriginPolicy(OriginPolicy{8080, true});
    const uint16_t port = t.Open();
    struct Case { const char* origin; bool accepted; };
    // A null pointer sends no Origin header at all, and such a request is accepted. The text
    // "null" is a real header value, which browsers send for pages without a usable origin, and is
    // refused.
    const Case cases[] = {
        {nullptr, true},
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.1:9999", false},
        {"http://evil.example:8080", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        ASSERT_TRUE(client.Send(UpgradeRequest(c.origin ? std::string("Origin: ") + c.origin + "\r\n" : "")));
        const std::string head = client.ReadHead();
        if (c.accepted) {
            EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << (c.origin ? c.origin : "none");
        } else {
            // The refusal is a complete HTTP answer with an empty body, and the connection ends
            // after it. Rows in this branch all have an origin, so it can be printed without a
            // null check.
            EXPECT_EQ(head, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") << c.origin;
            EXPECT_TRUE(client.WaitClosed());
        }
    }
}

TEST(WebSocketServer, WithoutPolicyAnOriginIsRefused)
{
    TestServer t;
    RawClient client(t.Open());
    // Even a local origin on the default port is turned away until a policy is set. Requests
    // without the header still pass, as the tests above that set no policy rely on.
    ASSERT_TRUE(client.Send(UpgradeRequest("Origin: http://127.0.0.1\r\n")));
    EXPECT_EQ(client.ReadHead().rfind("HTTP/1.1 403 ", 0), 0u);
}

TEST(WebSocketServer, TheTwoHundredFiftySeventhConnectionIsClosed)
{
    TestServer t;
    const uint16_t port = t.Open();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 256; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->Handshake()) << i;
    }
    EXPECT_TRUE(socket_test::WaitUntil([&] { return t.connects == 256; }));
    {
        LogTail log;
        RawClient extra(port);
        // The system completes the TCP connect before the server looks at it, so the extra client
        // does connect and is closed only afterwards, when the limit is checked.
        ASSERT_TRUE(extra.Connected());
        EXPECT_TRUE(extra.WaitClosed());
        EXPECT_TRUE(socket_test::WaitUntil([&] { return log.Contains("ERROR: Too many client\n"); }));
    }
    // One goes; it is released and its id handed out again.
    clients[7]->Close();
    // The place is free only after the release. Connecting sooner could still meet the limit of
    // 256.
    EXPECT_TRUE(socket_test::WaitUntil([&] { return t.server.ConnectionCount() == 255; }));
    RawClient again(port);
    ASSERT_TRUE(again.Handshake());
    // The echo shows that a connection in a reused place works fully and did not merely get
    // through its handshake.
    ASSERT_TRUE(again.SendFrame(1, "echo"));
    int opcode;
    std::string back;
    ASSERT_TRUE(again.ReadFrame(opcode, back));
    EXPECT_EQ(back, "echo");
    EXPECT_EQ(t.server.ConnectionCount(), 256u);
    t.server.Close();
    EXPECT_EQ(t.server.ConnectionCount(), 0u);
}

TEST(WebSocketServer, DigestChallengeAndAnswerOnTheNextConnection)
{
    std::string ha1;
    DigestHA1("joe", "daq", "secret", ha1);
    const std::string passwd = std::string(std::getenv("TMP")) + "/ws_passwd";
    // The line holds user, realm and the hash of user, realm and password, not the password
    // itself. The stream is a temporary, so the file is written and closed at the end of this
    // statement, before the server is given its path.
    std::ofstream(passwd) << "joe:daq:" << ha1 << "\n";

    TestServer t;
    t.server.SetAuthentication(1, passwd, "daq");
    const uint16_t port = t.Open();

    CPortIO_WebSocket<int> client;
    client.SetCredentials("joe", "secret");
    // The client cannot know a nonce beforehand, so OpenSpec has to take the server's 401 first
    // and then answer it. The final status is 101, and the realm is the one learned from that
    // challenge.
    EXPECT_TRUE(client.OpenSpec(WStringFormat(L"ws:127.0.0.1:%u", port).c_str()));
    EXPECT_EQ(client.HttpStatus(), 101u);
    EXPECT_EQ(client.Realm(), "daq");
    client.Close();

    CPortIO_WebSocket<int> wrong;
    wrong.SetCredentials("joe", "guess");
    EXPECT_FALSE(wrong.OpenSpec(WStringFormat(L"ws:127.0.0.1:%u", port).c_str()));

    // A replayed answer: its nonce was used once.
    RawClient raw(port);
    ASSERT_TRUE(raw.Send(UpgradeRequest()));
    const std::string challenge = raw.ReadHead();
    ASSERT_EQ(challenge.rfind("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"daq\", nonce=\"", 0), 0u);
    // The 7 skips nonce=" with its quote, and 32 is the length of the nonce in hex digits.
    const std::string nonce = challenge.substr(challenge.find("nonce=\"") + 7, 32);
    std::string response;
    DigestResponse(ha1, nonce, "00000001", "cn", "auth", "/", "", response);
    const std::string answer = "Authorization: Digest username=\"joe\", realm=\"daq\", nonce=\"" + nonce +
                               "\", uri=\"/\", response=\"" + response + "\", qop=auth, nc=00000001, cnonce=\"cn\"\r\n";
    RawClient first(port);
    // The answer goes over a different connection from the one that brought the challenge, so a
    // nonce belongs to the server and not to a connection.
    ASSERT_TRUE(first.Send(UpgradeRequest(answer)));
    EXPECT_EQ(first.ReadHead().rfind("HTTP/1.1 101 ", 0), 0u);
    RawClient replay(port);
    // The bytes are the same as in the accepted request; only the nonce's earlier use makes the
    // difference.
    ASSERT_TRUE(replay.Send(UpgradeRequest(answer)));
    EXPECT_EQ(replay.ReadHead().rfind("HTTP/1.1 401 ", 0), 0u);

    // An answer for another uri or realm is refused.
    for (const char* bad : {"uri=\"/other\"", "realm=\"else\""}) {
        RawClient c(port);
        // Each round fetches a fresh nonce. With a used one the 401 would come for that reason and
        // say nothing about the changed field.
        ASSERT_TRUE(c.Send(UpgradeRequest()));
        std::string head = c.ReadHead();
        std::string n = head.substr(head.find("nonce=\"") + 7, 32);
        std::string r;
        // The response is computed for the right uri and realm, so the altered field below is the
        // only thing wrong with the answer.
        DigestResponse(ha1, n, "00000001", "cn", "auth", "/", "", r);
        std::string a = "Authorization: Digest username=\"joe\", realm=\"daq\", nonce=\"" + n + "\", uri=\"/\", response=\"" +
                        r + "\", qop=auth, nc=00000001, cnonce=\"cn\"\r\n";
        const std::string field = std::string(bad).substr(0, std::string(bad).find('='));
        // Finds the field and swaps it whole. For uri, at is the u, at + 5 is the first character
        // of the value, and end is its closing quote, so uri="/" becomes uri="/other".
        size_t at = a.find(field + "=\"");
        size_t end = a.find('"', at + field.size() + 2);
        a.replace(at, end + 1 - at, bad);
        RawClient d(port);
        ASSERT_TRUE(d.Send(UpgradeRequest(a)));
        EXPECT_EQ(d.ReadHead().rfind("HTTP/1.1 401 ", 0), 0u) << bad;
    }
}
