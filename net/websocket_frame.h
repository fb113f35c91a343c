// RFC 6455 frame layout: the header as written and read by a connection,
// masking, and the checks applied to received messages.
#pragma once

#include <cstddef>
#include <cstdint>

enum WsOpcode : int {
    WS_CONTINUATION = 0,
    WS_TEXT = 1,
    WS_BINARY = 2,
    WS_CLOSE = 8,
    WS_PING = 9,
    WS_PONG = 10,
};

// Longest frame header: 2 bytes, 8 of length, 4 of masking key.
inline constexpr size_t kWsMaxHeader = 14;

// Close, ping and pong (and the reserved 11 to 15) are control frames: they
// carry at most 125 bytes and are never fragmented (RFC 6455 5.5).
inline constexpr uint64_t kWsMaxControlPayload = 125;
constexpr bool WsIsControl(int opcode)
{
    return (opcode & 8) != 0;
}
// Whether a frame may have this opcode, FIN bit and payload length; the
// same rule for frames read and frames written.
constexpr bool WsFrameAllowed(int opcode, bool fin, uint64_t length)
{
    return !WsIsControl(opcode) || (fin && length <= kWsMaxControlPayload);
}

// The header of a final frame, written to out; returns its size (2, 4 or 10
// bytes, 4 more with a masking key), or 0 for a control frame too long to be
// sent.
size_t WsEncodeFrameHeader(uint8_t* out, int opcode, uint64_t length, const uint8_t* maskKey);

// Bytes of extended length that follow a second header byte: 0, 2 or 8.
size_t WsExtendedLengthSize(uint8_t byte1);
// The big-endian value of n bytes.
uint64_t WsReadBigEndian(const uint8_t* bytes, size_t n);

// XOR with key[(offset + i) % 4].
void WsMask(uint8_t* data, size_t length, const uint8_t key[4], size_t offset = 0);

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool WsIsValidUtf8(const uint8_t* data, size_t length);

// Close status sent for a text message that is not UTF-8 (1007).
inline constexpr uint8_t kWsCloseInvalidPayload[2] = {0x03, 0xEF};
