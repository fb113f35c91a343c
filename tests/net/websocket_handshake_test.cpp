/*
 * Checks both ends of the WebSocket opening handshake as text in and text out, without a socket.
 * On the server side a request head is parsed into its fields, and the accept value and the 101 or
 * 401 answer are built from them. On the client side the request and the Digest authorization line
 * are formatted, and the server's answer is read back, including its challenge. Expected output is
 * compared byte for byte, so a change in header order or spacing fails here.
 */
#include "net/websocket_handshake.h"

#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

namespace {

// The key is the sample from RFC 6455, whose accept value is published there, so the expected hash
// below is independent of the code under test.
const char kRfcRequest[] =
    "GET /chat HTTP/1.1\r\n"
    "Host: server.example.com:4444\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: http://example.com\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

} // namespace

TEST(WebSocketHandshake, ParsesTheRfcRequestAndAccept)
{
    UpgradeRequest request;
    ASSERT_TRUE(ParseUpgradeRequest(kRfcRequest, request));
    EXPECT_EQ(request.uri, "/chat");
    EXPECT_EQ(request.host, "server.example.com:4444");
    EXPECT_EQ(request.key, "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_TRUE(request.hasOrigin);
    EXPECT_EQ(request.origin, "http://example.com");
    EXPECT_FALSE(request.hasAuthorization);
    std::string accept;
    ASSERT_TRUE(WsAcceptValue(request.key, accept));
    EXPECT_EQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(FormatSwitchingProtocols(request.host, request.uri, accept),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "WebSocket-Location: ws://server.example.com:4444/chat\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// Header names match in any case, but the key must keep its own, because Base64 is case-sensitive
// and the accept value is computed from it. The request is also accepted without Upgrade or
// Connection headers.
TEST(WebSocketHandshake, HeaderNamesInAnyCaseValuesKeepTheirs)
{
    UpgradeRequest request;
    ASSERT_TRUE(ParseUpgradeRequest("GET /x HTTP/1.1\r\nhost: Box:1\r\nsec-websocket-key: AbC==\r\n"
                                    "SEC-WEBSOCKET-VERSION: 13\r\n\r\n",
                                    request));
    EXPECT_EQ(request.host, "Box:1");
    EXPECT_EQ(request.key, "AbC==");
    EXPECT_FALSE(request.hasOrigin);
}

TEST(WebSocketHandshake, RefusedRequests)
{
    // Every entry departs from an acceptable request in one point, so its refusal can be traced to
    // that point. The last two put a control character, 0x01 and then a tab, inside the Host
    // value.
    const char* const refused[] = {
        "get / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n", // method case
        "POST / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n",
        "GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n",            // no Host
        "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Version: 13\r\n\r\n",                          // no key
        "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: k\r\n\r\n",                               // no version
        "GET / HTTP/1.1\r\nX-Host: h\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n", // not at line start
        "GET / HTTP/1.1\r\nHost: h\x01x\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n", // control char
        "GET / HTTP/1.1\r\nHost: h\tx\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n",
    };
    for (const char* text : refused) {
        // A new object for each text, so that fields filled by an earlier one cannot help a later
        // one pass.
        UpgradeRequest request;
        EXPECT_FALSE(ParseUpgradeRequest(text, request)) << text;
    }
}

TEST(WebSocketHandshake, HeadWithoutItsBlankLineIsRefused)
{
    // A head cut off by the read limit is never handshaken.
    UpgradeRequest request;
    // All the required headers are present and complete, so the refusal rests on the missing blank
    // line alone.
    EXPECT_FALSE(ParseUpgradeRequest("GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: k\r\n"
                                     "Sec-WebSocket-Version: 13\r\nCookie: abc",
                                     request));
}

// The version header has to be there, as RefusedRequests shows, but its value is not compared with
// 13.
TEST(WebSocketHandshake, AnyVersionIsAccepted)
{
    UpgradeRequest request;
    EXPECT_TRUE(ParseUpgradeRequest("GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: k\r\n"
                                    "Sec-WebSocket-Version: whatever\r\n\r\n",
                                    request));
}

TEST(WebSocketHandshake, LongLinesAreRefused)
{
    std::string base = "GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n";
    std::string cookieName = "Cookie: ";
    // The limit includes the line's CRLF: 8 characters of name, kWsMaxHeadLine - 10 of value and 2
    // of line end give exactly the limit. The line called over has one more character and is
    // refused.
    std::string fits = cookieName + std::string(kWsMaxHeadLine - cookieName.size() - 2, 'c') + "\r\n";
    ASSERT_EQ(fits.size(), kWsMaxHeadLine);
    UpgradeRequest request;
    EXPECT_TRUE(ParseUpgradeRequest(base + fits + "\r\n", request));
    std::string over = cookieName + std::string(kWsMaxHeadLine - cookieName.size() - 1, 'c') + "\r\n";
    EXPECT_FALSE(ParseUpgradeRequest(base + over + "\r\n", request));
    std::vector<std::string> lines;
    // Lines keep their CRLF, and a last piece without one is returned as a line of its own.
    EXPECT_TRUE(SplitHeadLines("a\r\nb", lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"a\r\n", "b"}));
}

// An origin of "null" is a real value and sets hasOrigin; the blanks around it are trimmed. The
// authorization field instead keeps the whole line, with the name as it was sent and the CRLF.
TEST(WebSocketHandshake, AuthorizationLineAndOriginNull)
{
    UpgradeRequest request;
    ASSERT_TRUE(ParseUpgradeRequest("GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n"
                                    "origin: null \r\nauthorization: Digest username=\"u\"\r\n\r\n",
                                    request));
    EXPECT_TRUE(request.hasOrigin);
    EXPECT_EQ(request.origin, "null");
    EXPECT_TRUE(request.hasAuthorization);
    EXPECT_EQ(request.authorization, "authorization: Digest username=\"u\"\r\n");
}

TEST(WebSocketHandshake, ClientRequestBytes)
{
    // The empty third argument adds nothing to the head.
    EXPECT_EQ(FormatUpgradeRequest("localhost", "KEY", ""),
              "GET / HTTP/1.1\r\nCache-Control: no-cache\r\nConnection: Upgrade\r\nHost: localhost\r\n"
              "Pragma: no-cache\r\nSec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
              "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n");
    // Five different short strings make swapped arguments visible. The result is a complete header
    // line with its CRLF, and its uri "/" matches the path of the request above.
    EXPECT_EQ(FormatAuthorization("u", "r", "n", "resp", "cn"),
              "Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/\", response=\"resp\", "
              "qop=auth, nc=00000001, cnonce=\"cn\"\r\n");
    EXPECT_EQ(FormatUnauthorized("R", "N"),
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\", qop=\"auth\"\r\n"
              "Content-Type: text/html\r\nContent-Length: 0\r\nServer: websocket\r\n\r\n");
}

TEST(WebSocketHandshake, ServerAnswers)
{
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    HandshakeAnswer ok = ParseHandshakeAnswer(
        "HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", key);
    EXPECT_TRUE(ok.accepted);
    EXPECT_EQ(ok.status, 101u);

    // Differs from the right value only in the case of its last letter, so the value is compared
    // exactly although the header name is not. An answer without the header is not accepted
    // either.
    HandshakeAnswer wrong = ParseHandshakeAnswer(
        "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOO=\r\n\r\n", key);
    EXPECT_FALSE(wrong.accepted);
    EXPECT_FALSE(ParseHandshakeAnswer("HTTP/1.1 101 Switching Protocols\r\n\r\n", key).accepted);

    HandshakeAnswer notFound = ParseHandshakeAnswer("HTTP/1.1 404 Not Found\r\n\r\n", key);
    EXPECT_TRUE(notFound.statusLine);
    // The status line is recognized, but 404 is not passed on as a status and stays 0.
    EXPECT_EQ(notFound.status, 0u);

    LogTail log;
    // An HTTP/1.0 answer does not count as having a status line at all, whatever its code.
    EXPECT_FALSE(ParseHandshakeAnswer("HTTP/1.0 200 OK\r\n\r\n", key).statusLine);
    EXPECT_TRUE(log.Contains("HTTP/1.1 not match\n"));
}

TEST(WebSocketHandshake, Challenges)
{
    struct Case { const char* head; unsigned status; const char* qop; };
    // 401 is reported only when realm, nonce and qop are all found, otherwise the status is 0.
    // From "auth,auth-int" the choice is "auth", while "auth-int" is taken when it stands alone.
    // In the last case cnonce must not be mistaken for nonce.
    const Case cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\", qop=\"auth\"\r\n\r\n", 401, "auth"},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\", qop=\"auth,auth-int\"\r\n\r\n", 401, "auth"},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\", qop=\"auth-int\"\r\n\r\n", 401, "auth-int"},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\"\r\n\r\n", 0, ""},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", cnonce=\"N\", qop=\"auth\"\r\n\r\n", 0, "auth"},
    };
    for (const Case& c : cases) {
        HandshakeAnswer answer = ParseHandshakeAnswer(c.head, "k");
        EXPECT_EQ(answer.status, c.status) << c.head;
        EXPECT_EQ(answer.qop, c.qop) << c.head;
        // The realm is filled in even for the cases whose status ends up 0, so a caller has to go
        // by the status and not by the fields.
        EXPECT_EQ(answer.realm, "R") << c.head;
    }
    LogTail log;
    // A 401 without any challenge header also gives 0, and is logged.
    EXPECT_EQ(ParseHandshakeAnswer("HTTP/1.1 401 Unauthorized\r\n\r\n", "k").status, 0u);
    EXPECT_TRUE(log.Contains("WWW-Authenticate not match\n"));
}

TEST(WebSocketHandshake, NonceSeedText)
{
    std::string seed = NonceSeedText();
    // An ASSERT, because the subtraction below would wrap for a shorter text. It also requires
    // something in front of the 20-character tail.
    ASSERT_GT(seed.size(), 20u);
    std::string tail = seed.substr(seed.size() - 20);
    // The tail may hold letters, digits and the listed signs. The cast is needed because isalnum
    // is undefined for negative char values.
    for (char c : tail)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string("!#$%&()*").find(c) != std::string::npos);
}
