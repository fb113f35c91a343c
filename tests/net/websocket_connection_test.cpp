// A connection served by the WebSocket server, driven by a raw client.
#include "net/websocket_server.h"

#include "platform/lasterror.h"
#include "tests/support/log_tail.h"
#include "tests/support/resident_pages.h"
#include "tests/support/socket_test_util.h"
#include "tests/support/ws_raw_client.h"
#include "tests/support/ws_test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

using ws_test::RawClient;

namespace {

// One message as the callback saw it. zeroAfterText is true for non-text opcodes without any
// check, so it tells something only when opcode is 1.
struct Received {
    int opcode;
    std::string data;
    bool zeroAfterText;
};

// Echoes every message and records it.
class EchoServer {
public:
    // A receiveBuffer of 0 leaves the connection with the buffer it was built with. The callbacks
    // are set before the port opens, so the first client already meets them.
    explicit EchoServer(size_t receiveBuffer = 0)
    {
        m_server.SetOnConnect([receiveBuffer](CPortIO_WebSocket<int>* c) {
            if (receiveBuffer)
                c->ReceiveBuffer().resize(receiveBuffer);
        });
        m_server.SetOnMessage([this](CPortIO_WebSocket<int>* c, unsigned char* data, uint64_t length, int opcode) {
            {
                // The lock covers the recording only and is released before SendMsg, so a slow
                // send cannot hold up ReceivedMessages. Recording comes before the echo, so a test
                // that has read the echo finds the message in the list.
                std::lock_guard<std::mutex> g(m_lock);
                // The byte at data[length] lies past the payload and is read only for text,
                // because the test on opcode short-circuits for the rest.
                m_received.push_back({opcode, std::string(reinterpret_cast<char*>(data), length),
                                      opcode != 1 || data[length] == 0});
            }
            c->SendMsg(opcode, data, uint32_t(length));
        });
        port = OpenWebSocketLoopback(m_server);
        // Port 0 means the server did not open. EXPECT is used because a gtest ASSERT returns from
        // its function and cannot stand in a constructor.
        EXPECT_NE(port, 0);
    }
    // The readers end before the members their callbacks write.
    ~EchoServer() { m_server.Close(); }

    // Returns a copy made under the lock, so a test can inspect it while callbacks go on
    // appending.
    std::vector<Received> ReceivedMessages()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_received;
    }

    // Declared before m_lock and m_received and therefore destroyed after them, which is why the
    // destructor has to call Close itself.
    CPortIO_WebSocketServer<int> m_server;
    uint16_t port = 0;

private:
    std::mutex m_lock;
    std::vector<Received> m_received;
};

} // namespace

// The sizes sit on both sides of each change in length encoding: up to 125 the header is 2 bytes,
// from 126 to 65535 it is 4, and from 65536 it is 10. Server frames carry no mask key, which would
// add 4. The last size, 0x1FFFFF, is one byte below the 0x200000 buffer.
TEST(WebSocketConnection, EchoesPayloadsWithTheirHeaderSizes)
{
    EchoServer echo(0x200000);
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    struct Case { size_t size; size_t header; };
    for (Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}, Case{0x1FFFFF, 10}}) {
        std::string payload(c.size, 'x');
        // A repeating alphabet makes lost or displaced bytes visible, which a payload of one
        // letter would hide.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = char('a' + i % 26);
        ASSERT_TRUE(client.SendFrame(2, payload));
        int opcode = 0;
        std::string back;
        size_t header = 0;
        ASSERT_TRUE(client.ReadFrame(opcode, back, &header)) << c.size;
        EXPECT_EQ(opcode, 2);
        EXPECT_EQ(header, c.header);
        EXPECT_EQ(back, payload);
    }
}

TEST(WebSocketConnection, IdleConnectionsKeepTheirLargeReceiveBufferUnwritten)
{
    // The buffer is sized for the largest message but costs memory only as
    // messages fill it.
    constexpr size_t kBuffer = 0x200000;
    std::mutex lock;
    std::vector<const uint8_t*> buffers;
    CPortIO_WebSocketServer<int> server;
    server.SetOnConnect([&](CPortIO_WebSocket<int>* c) {
        c->ReceiveBuffer().resize(kBuffer);
        std::lock_guard<std::mutex> g(lock);
        // The address is taken after the resize, since growing the buffer may move its storage.
        buffers.push_back(c->ReceiveBuffer().data());
    });
    const uint16_t port = OpenWebSocketLoopback(server);
    // The clients are kept until the end of the test so that the connections, and with them the
    // recorded buffer addresses, stay alive while pages are counted.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->Handshake()) << i;
    }
    // A finished handshake on the client's side does not prove that the connect callback has run,
    // so the test waits until all 16 addresses are recorded.
    ASSERT_TRUE(socket_test::WaitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return buffers.size() == clients.size();
    }));
    std::lock_guard<std::mutex> g(lock);
    size_t resident = 0;
    for (const uint8_t* buffer : buffers)
        resident += memory_test::ResidentPages(buffer, kBuffer);
    // With 4 KiB pages, for example, 16 buffers of 2 MiB make 8192 pages, and fewer than 409 of
    // them may be resident. The allowance of a twentieth leaves room for pages touched by the
    // handshake or the allocator.
    const size_t pages = buffers.size() * (kBuffer / memory_test::kPageSize);
    EXPECT_LT(resident, pages / 20) << resident << " of " << pages << " pages resident";
}

// The largest message is one byte less than the buffer: 2047 bytes come back from a buffer of
// 2048, while 2048 bytes end the connection. That spare byte is where the zero after a text goes,
// and binary messages are held to the same limit.
TEST(WebSocketConnection, MessageLimitOfTheReceiveBuffer)
{
    EchoServer echo; // construction-time buffer of 2048 bytes
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.SendFrame(2, std::string(2047, 'a')));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(back.size(), 2047u);
    // Created before the oversized frame is sent, so that the line it provokes falls within the
    // watched part of the log.
    LogTail log;
    ASSERT_TRUE(client.SendFrame(2, std::string(2048, 'a')));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(log.Contains("PortIO_WebSocket::ReadFrame Buffer too small\n"));
}

// Both fragments would fit alone, so only their sum can decide. 0x100000 + 0xFFFFF is 0x1FFFFF,
// one below the buffer size, and is echoed; 0x100000 twice is 0x200000 and closes the connection.
// The second message also shows that the count starts again after a delivered one.
TEST(WebSocketConnection, LimitCountsAllFragments)
{
    EchoServer echo(0x200000);
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    const std::string half(0x100000, 'h');
    ASSERT_TRUE(client.SendFrame(2, half, false));
    ASSERT_TRUE(client.SendFrame(0, std::string(0xFFFFF, 't')));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(back.size(), 0x1FFFFFu);
    ASSERT_TRUE(client.SendFrame(2, half, false));
    client.SendFrame(0, half); // the server may close before all of it is sent
    EXPECT_TRUE(client.WaitClosed());
}

TEST(WebSocketConnection, EmptyTextHasItsZeroByteAndUnmaskedFramesAreRead)
{
    EchoServer echo;
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    // The last argument turns masking off. An empty text has no payload byte at all, so the zero
    // is expected at data[0]; for "plain" it is expected at data[5].
    ASSERT_TRUE(client.SendFrame(1, "", true, false));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(opcode, 1);
    EXPECT_EQ(back, "");
    ASSERT_TRUE(client.SendFrame(1, "plain", true, false));
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(back, "plain");
    auto got = echo.ReceivedMessages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].zeroAfterText);
    EXPECT_TRUE(got[1].zeroAfterText);
}

// A ping (opcode 9) is answered by the connection itself with a pong (opcode 10) and does not
// reach the message callback, hence the empty list at the end.
TEST(WebSocketConnection, PingIsAnsweredWithItsPayload)
{
    EchoServer echo;
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.SendFrame(9, "12345"));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(opcode, 10);
    EXPECT_EQ(back, "12345");
    EXPECT_TRUE(echo.ReceivedMessages().empty());
}

TEST(WebSocketConnection, InvalidControlFramesCloseTheConnectionUnanswered)
{
    // The large buffer rules out the message limit as the reason for refusing the 65536-byte ping.
    EchoServer echo(0x200000);
    {
        RawClient client(echo.port);
        ASSERT_TRUE(client.Handshake());
        // 125 bytes is the longest payload a control frame may have. This answered ping shows that
        // the refusals below come from the extra byte or the missing FIN.
        ASSERT_TRUE(client.SendFrame(9, std::string(125, 'p')));
        int opcode;
        std::string back;
        ASSERT_TRUE(client.ReadFrame(opcode, back));
        EXPECT_EQ(opcode, 10);
        EXPECT_EQ(back, std::string(125, 'p'));
    }
    struct Case { const char* name; std::string frame; };
    // Each frame breaks one rule, either the length or the FIN bit. The long close is 2 bytes of
    // status code, 0x03E8 or 1000, plus 124 of reason, which makes 126.
    const Case cases[] = {
        {"ping of 126 bytes", RawClient::Frame(9, std::string(126, 'p'))},
        {"ping of 65536 bytes", RawClient::Frame(9, std::string(65536, 'p'))},
        {"ping without FIN", RawClient::Frame(9, "12345", false)},
        {"pong of 126 bytes", RawClient::Frame(10, std::string(126, 'p'))},
        {"close of 126 bytes", RawClient::Frame(8, "\x03\xe8" + std::string(124, 'r'))},
        {"close without FIN", RawClient::Frame(8, "\x03\xe8", false)},
    };
    for (const Case& c : cases) {
        RawClient client(echo.port);
        ASSERT_TRUE(client.Handshake()) << c.name;
        // A new LogTail for each case keeps the line logged for an earlier case from satisfying
        // this one.
        LogTail log;
        client.Send(c.frame); // the server may close before all of it is sent
        std::string answer;
        EXPECT_TRUE(client.ReadToEnd(answer)) << c.name;
        // Zero bytes before the end of the stream means that not even a close frame was sent.
        EXPECT_EQ(answer.size(), 0u) << c.name;
        EXPECT_TRUE(log.Contains("Invalid control frame, closing\n")) << c.name;
    }
    EXPECT_TRUE(echo.ReceivedMessages().empty());
}

TEST(WebSocketConnection, ControlFramesOver125BytesAreNeverSent)
{
    // Written by the connect callback and read by the test's own thread, hence atomic. The client
    // stays connected throughout, so the pointer remains usable for the sends below.
    std::atomic<CPortIO_WebSocket<int>*> connection{nullptr};
    CPortIO_WebSocketServer<int> server;
    server.SetOnConnect([&](CPortIO_WebSocket<int>* c) { connection = c; });
    RawClient client(OpenWebSocketLoopback(server));
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(socket_test::WaitUntil([&] { return connection.load() != nullptr; }));
    const std::string big(65536, 'x');
    // 126 is the first refused length and 65536 needs the longest header form, so both extended
    // encodings are tried with close, ping and pong.
    for (uint32_t length : {126u, 65536u}) {
        for (int opcode : {8, 9, 10}) {
            EXPECT_FALSE(connection.load()->SendMsg(opcode, big.data(), length)) << opcode << " " << length;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
    }
    // The longest allowed pong is sent last. Had one of the six refused calls put bytes on the
    // wire, the client would read those first.
    ASSERT_TRUE(connection.load()->SendMsg(10, big.data(), 125));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back)); // the first frame the client sees
    EXPECT_EQ(opcode, 10);
    EXPECT_EQ(back.size(), 125u);
}

TEST(WebSocketConnection, CloseIsAnsweredWithAnEmptyClose)
{
    EchoServer echo;
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    // The payload is status code 1000 (0x03E8). The answer does not repeat it, and the server then
    // ends the connection.
    ASSERT_TRUE(client.SendFrame(8, std::string("\x03\xe8", 2)));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(back, "");
    EXPECT_TRUE(client.WaitClosed());
}

// Control frames may come between fragments without ending or joining the message: "Hel", "lo "
// and "world" become "Hello world". The ping is answered at once, so its pong arrives before the
// echo, and the joined message keeps the opcode of its first fragment.
TEST(WebSocketConnection, FragmentsJoinAroundControlFrames)
{
    EchoServer echo;
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.SendFrame(1, "Hel", false));
    ASSERT_TRUE(client.SendFrame(9, "p"));
    ASSERT_TRUE(client.SendFrame(0, "lo ", false));
    ASSERT_TRUE(client.SendFrame(10, "unsolicited"));
    ASSERT_TRUE(client.SendFrame(0, "world"));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(opcode, 10);
    EXPECT_EQ(back, "p");
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(opcode, 1);
    EXPECT_EQ(back, "Hello world");
    auto got = echo.ReceivedMessages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].opcode, 1);
}

// The first frame to come back is the echo of the text, so the pong caused neither an answer nor a
// callback.
TEST(WebSocketConnection, UnsolicitedPongIsIgnored)
{
    EchoServer echo;
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.SendFrame(10, "hb"));
    ASSERT_TRUE(client.SendFrame(1, "still here"));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(back, "still here");
    EXPECT_EQ(echo.ReceivedMessages().size(), 1u);
}

TEST(WebSocketConnection, StrayContinuationIsRefusedConnectionStays)
{
    EchoServer echo;
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    LogTail log;
    ASSERT_TRUE(client.SendFrame(0, "orphan"));
    ASSERT_TRUE(client.SendFrame(1, "next"));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(back, "next");
    // fopt is the opcode of the message in progress, -1 when there is none, and topt is the opcode
    // that arrived.
    EXPECT_TRUE(log.Contains("fopt=-1, topt=0\n"));
    // A new data opcode inside a fragmented message drops the message.
    ASSERT_TRUE(client.SendFrame(1, "part", false));
    // Text (1) is still open when binary (2) arrives, which gives the second log line. Neither
    // "part" nor "new" is echoed, and "after" shows that a fresh message is accepted again.
    ASSERT_TRUE(client.SendFrame(2, "new"));
    ASSERT_TRUE(client.SendFrame(1, "after"));
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(back, "after");
    EXPECT_TRUE(log.Contains("fopt=1, topt=2\n"));
}

TEST(WebSocketConnection, InvalidUtf8TextClosesWith1007)
{
    EchoServer echo;
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    // The first fragment is valid UTF-8 and the second encodes a surrogate, which UTF-8 forbids.
    // The close payload 0x03EF is 3 * 256 + 239 = 1007, and the callback never sees the text.
    ASSERT_TRUE(client.SendFrame(1, "\xce\xba", false));
    ASSERT_TRUE(client.SendFrame(0, "\xed\xa0\x80"));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(back, std::string("\x03\xef", 2));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(echo.ReceivedMessages().empty());
}

TEST(WebSocketConnection, TextSplitInsideACharacterIsValid)
{
    EchoServer echo;
    RawClient client(echo.port);
    ASSERT_TRUE(client.Handshake());
    // CE opens a two-byte character and BA completes it. Neither is valid alone, so the verdict
    // has to come from the joined text and not from single fragments.
    ASSERT_TRUE(client.SendFrame(1, "\xce", false));
    ASSERT_TRUE(client.SendFrame(0, "\xba"));
    int opcode;
    std::string back;
    ASSERT_TRUE(client.ReadFrame(opcode, back));
    EXPECT_EQ(back, "\xce\xba");
}

namespace {

// Posts eight binary frames of a MiB each on "post" (frame i filled with
// byte i), and sends the text "last" on "send".
// The largest buffer a TCP socket of this machine may grow to in the
// direction named by the setting ("tcp_wmem" or "tcp_rmem"): its third value.
size_t TcpBufferMax(const char* setting)
{
    std::ifstream in(std::string("/proc/sys/net/ipv4/") + setting);
    size_t low = 0, initial = 0, max = 0;
    in >> low >> initial >> max;
    // A missing or unreadable setting leaves the stream failed and gives 8 MiB. With that value in
    // both directions kFrames is 16 + 2 = 18.
    return in ? max : size_t(8) << 20;
}

// The text "post" queues kFrames frames from inside the message callback, and "send" then tries an
// ordinary send behind them. Other texts are ignored. The outcomes go into atomics, which the
// test's thread polls.
class PostingServer {
public:
    static constexpr size_t kFrameSize = 1 << 20;
    // Far more than the server's send buffer and the client's receive
    // buffer can ever hold together, however this machine sizes them.
    static inline const int kFrames =
        std::max(8, int((TcpBufferMax("tcp_wmem") + TcpBufferMax("tcp_rmem")) / kFrameSize) + 2);

    explicit PostingServer(uint32_t sendTimeoutMs = CPortIO_Socket::kDefaultSendTimeoutMs)
    {
        // The timeout is set before the port opens, so that it is in place for the first
        // connection.
        socket_test::SetSendTimeout(m_server, sendTimeoutMs);
        m_server.SetOnMessage([this](CPortIO_WebSocket<int>* c, unsigned char* data, uint64_t length, int) {
            const std::string text(reinterpret_cast<char*>(data), length);
            if (text == "post") {
                bool all = true;
                for (int i = 0; i < kFrames; ++i) {
                    // The string ends with each pass, while its frame may still be waiting to go
                    // out. The fill byte wraps after 256 frames, and the reading test builds its
                    // expectation with the same cast.
                    const std::string frame(kFrameSize, char(i));
                    // PostMsg stands left of && so that it is called for the remaining frames even
                    // after one has failed.
                    all = c->PostMsg(2, frame.data(), uint32_t(frame.size())) && all;
                }
                // Stored before posted, so a waiter that sees posted set reads the final result.
                postedAll = all;
                posted = true;
            } else if (text == "send") {
                sentLast = c->SendMsg(1, "last", 4) ? 1 : 0;
            }
        });
        port = OpenWebSocketLoopback(m_server);
        EXPECT_NE(port, 0);
    }
    // The readers end before the flags their callbacks set.
    ~PostingServer() { m_server.Close(); }

    CPortIO_WebSocketServer<int> m_server;
    uint16_t port = 0;
    std::atomic<bool> posted{false}, postedAll{false};
    // -1 until the send has returned, then 1 for success or 0 for failure, so waiting for a value
    // of at least 0 covers both outcomes.
    std::atomic<int> sentLast{-1};
};

} // namespace

TEST(WebSocketConnection, PostedFramesNeverWaitAndGoOutInOrderBeforeTheNextSend)
{
    PostingServer server;
    RawClient client(server.port);
    ASSERT_TRUE(client.Handshake());
    // Far more than the buffers hold, while the client reads nothing.
    ASSERT_TRUE(client.SendFrame(1, "post"));
    // The client has read nothing yet, so posted can become true only if PostMsg returns without
    // waiting for the socket to drain.
    ASSERT_TRUE(socket_test::WaitUntil([&] { return server.posted.load(); }, 30000));
    EXPECT_TRUE(server.postedAll);
    // This SendMsg has to get the queued frames out before its own, which becomes possible once
    // the loop below starts reading.
    ASSERT_TRUE(client.SendFrame(1, "send"));
    for (int i = 0; i < PostingServer::kFrames; ++i) {
        int opcode = 0;
        std::string payload;
        ASSERT_TRUE(client.ReadFrame(opcode, payload)) << i;
        EXPECT_EQ(opcode, 2);
        EXPECT_EQ(payload, std::string(PostingServer::kFrameSize, char(i))) << i;
    }
    int opcode = 0;
    std::string last;
    ASSERT_TRUE(client.ReadFrame(opcode, last));
    EXPECT_EQ(last, "last");
    // The frame can arrive before the server's SendMsg has returned.
    ASSERT_TRUE(socket_test::WaitUntil([&] { return server.sentLast >= 0; }, 30000));
    EXPECT_EQ(server.sentLast, 1);
}

TEST(WebSocketConnection, ASendThatCannotFlushThePostedFramesEndsTheConnection)
{
    LogTail log;
    // The client never reads, so the posted frames cannot drain and SendMsg gives up after 300 ms
    // with false.
    PostingServer server(300);
    RawClient client(server.port);
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.SendFrame(1, "post"));
    ASSERT_TRUE(client.SendFrame(1, "send"));
    ASSERT_TRUE(socket_test::WaitUntil([&] { return server.sentLast >= 0; }, 30000));
    EXPECT_EQ(server.sentLast, 0);
    EXPECT_TRUE(log.Contains("Send timed out after 300 ms"));
    // Polled, because the callback records the failed send before the server has dropped the
    // connection.
    EXPECT_TRUE(socket_test::WaitUntil([&] { return server.m_server.ConnectionCount() == 0; }, 30000));
}
