/*
 * Checks the WebSocket frame helpers on plain byte arrays, without a socket. The header encoder is
 * compared with sizes and bytes worked out by hand, then its output is fed to the length decoding
 * functions to confirm that both sides agree. Masking, the rules for control frames and UTF-8
 * validation are tested as separate functions. The tests share no state and can run in any order.
 */
#include "net/websocket_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The size is 2 bytes, plus 2 from length 126 or 8 from 65536, plus 4 when a key is given. The
// largest result, 14, has to fit in kWsMaxHeader.
TEST(WebSocketFrame, HeaderSizesByLength)
{
    const uint8_t key[4] = {1, 2, 3, 4};
    struct Case { uint64_t length; size_t plain; size_t masked; };
    const Case cases[] = {{0, 2, 6}, {125, 2, 6}, {126, 4, 8}, {65535, 4, 8}, {65536, 10, 14}, {0x1FFFFF, 10, 14}};
    for (const Case& c : cases) {
        uint8_t out[kWsMaxHeader];
        EXPECT_EQ(WsEncodeFrameHeader(out, WS_TEXT, c.length, nullptr), c.plain) << c.length;
        EXPECT_EQ(WsEncodeFrameHeader(out, WS_TEXT, c.length, key), c.masked) << c.length;
    }
}

TEST(WebSocketFrame, HeaderBytes)
{
    uint8_t out[kWsMaxHeader];
    ASSERT_EQ(WsEncodeFrameHeader(out, WS_BINARY, 5, nullptr), 2u);
    // 0x82 is the FIN bit 0x80 with opcode 2.
    EXPECT_EQ(out[0], 0x82);
    EXPECT_EQ(out[1], 5);

    ASSERT_EQ(WsEncodeFrameHeader(out, WS_TEXT, 300, nullptr), 4u);
    // 126 announces a two-byte length, high byte first: 300 is 0x012C.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x81, 126, 0x01, 0x2C}));

    const uint8_t key[4] = {0xA, 0xB, 0xC, 0xD};
    // 0x12 is cut to 2, so the first byte is again 0x82. 0xFF is the mask bit with 127, which
    // announces an eight-byte length, and the key comes last.
    ASSERT_EQ(WsEncodeFrameHeader(out, 0x12, 65536, key), 14u); // opcode keeps its low four bits
    EXPECT_EQ(std::vector<uint8_t>(out, out + 14),
              (std::vector<uint8_t>{0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0xA, 0xB, 0xC, 0xD}));
}

TEST(WebSocketFrame, ControlFramesAreFinalAndAtMost125Bytes)
{
    struct Case { int opcode; bool fin; uint64_t length; bool allowed; };
    // Opcode 11 is not defined, yet it is held to the control frame limit like 8, 9 and 10. Data
    // frames may be long or lack FIN.
    const Case cases[] = {
        {WS_PING, true, 125, true},   {WS_PING, true, 126, false},  {WS_PING, true, 65536, false},
        {WS_PING, false, 5, false},   {WS_PONG, true, 125, true},   {WS_PONG, true, 126, false},
        {WS_CLOSE, true, 0, true},    {WS_CLOSE, true, 126, false}, {WS_CLOSE, false, 2, false},
        {11, true, 126, false},       {WS_TEXT, true, 126, true},   {WS_BINARY, false, 65536, true},
        {WS_CONTINUATION, false, 126, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WsFrameAllowed(c.opcode, c.fin, c.length), c.allowed) << c.opcode << " " << c.fin << " " << c.length;
        // The encoder takes no FIN argument and sets the bit itself, so just the final cases can
        // be compared. It returns 0 for a frame it refuses.
        if (c.fin) {
            uint8_t out[kWsMaxHeader];
            EXPECT_EQ(WsEncodeFrameHeader(out, c.opcode, c.length, nullptr) != 0, c.allowed) << c.opcode << " " << c.length;
        }
    }
}

TEST(WebSocketFrame, ExtendedLengthRoundTrip)
{
    for (uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, 0x123456789ull}) {
        uint8_t out[kWsMaxHeader];
        WsEncodeFrameHeader(out, WS_BINARY, length, nullptr);
        size_t n = WsExtendedLengthSize(out[1]);
        // With no extended length the value is in the low seven bits of the second byte.
        // 0x123456789 needs more than 32 bits and would expose a truncated length.
        uint64_t decoded = n ? WsReadBigEndian(out + 2, n) : (out[1] & 127);
        EXPECT_EQ(decoded, length);
    }
}

TEST(WebSocketFrame, MaskIsItsOwnInverseAcrossSplits)
{
    // RFC 6455 5.7: "Hello" masked with 37 fa 21 3d.
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::vector<uint8_t> data{'H', 'e', 'l', 'l', 'o'};
    WsMask(data.data(), data.size(), key);
    EXPECT_EQ(data, (std::vector<uint8_t>{0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    WsMask(data.data(), 3, key);
    // The offset 3 continues the key where the first call stopped: byte 3 uses key[3] and byte 4
    // wraps to key[0]. Without it the tail would be unmasked with key[0] and key[1].
    WsMask(data.data() + 3, 2, key, 3);
    EXPECT_EQ(std::string(data.begin(), data.end()), "Hello");
}

TEST(WebSocketFrame, Utf8Validation)
{
    struct Case { std::string bytes; bool valid; };
    // Covers both edges of the range: U+10FFFF passes and the next code point fails. Empty input
    // counts as valid.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", true}, // Greek
        {"\xf0\x9f\x98\x80", true},                              // U+1F600
        {"\xf4\x8f\xbf\xbf", true},                              // U+10FFFF
        {"\xc0\xaf", false},                                     // overlong '/'
        {"\xed\xa0\x80", false},                                 // surrogate
        {"\xf4\x90\x80\x80", false},                             // past U+10FFFF
        {"\xce", false},                                         // cut off
        {"\xff", false},
        {"ok\x80", false},                                       // lone continuation
    };
    for (const Case& c : cases)
        EXPECT_EQ(WsIsValidUtf8(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.valid)
            << testing::PrintToString(c.bytes);
}
