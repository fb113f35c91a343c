/*
 * Converts frame headers to and from bytes and applies the payload mask, working only on the
 * caller's memory with no state kept between calls.
 */
#include "net/websocket_frame.h"

#include <utf8.h>

// The buffer out must hold kWsMaxHeader bytes. A length of 300 (0x012C) is written as code 126
// followed by 0x01 and 0x2C, so the size is 4, or 8 with a key.
size_t WsEncodeFrameHeader(uint8_t* out, int opcode, uint64_t length, const uint8_t* maskKey)
{
    if (!WsFrameAllowed(opcode & 15, true, length))
        return 0;
    out[0] = uint8_t(0x80 | (opcode & 15));
    const uint8_t maskBit = maskKey ? 0x80 : 0;
    size_t size;
    if (length <= 125) {
        out[1] = uint8_t(maskBit | length);
        size = 2;
    } else if (length <= 0xFFFF) {
        out[1] = maskBit | 126;
        out[2] = uint8_t(length >> 8);
        out[3] = uint8_t(length);
        size = 4;
    } else {
        out[1] = maskBit | 127;
        for (int i = 0; i < 8; ++i)
            out[2 + i] = uint8_t(length >> (56 - 8 * i));
        size = 10;
    }
    if (maskKey) {
        for (int i = 0; i < 4; ++i)
            out[size + i] = maskKey[i];
        size += 4;
    }
    return size;
}

size_t WsExtendedLengthSize(uint8_t byte1)
{
    switch (byte1 & 127) {
    case 126: return 2;
    case 127: return 8;
    default: return 0;
    }
}

uint64_t WsReadBigEndian(const uint8_t* bytes, size_t n)
{
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// XOR undoes itself, so the same call masks and unmasks. The offset lets a payload be handled in
// pieces without losing its place in the key.
void WsMask(uint8_t* data, size_t length, const uint8_t key[4], size_t offset)
{
    for (size_t i = 0; i < length; ++i)
        data[i] ^= key[(offset + i) & 3];
}

bool WsIsValidUtf8(const uint8_t* data, size_t length)
{
    const char* text = reinterpret_cast<const char*>(data);
    return utf8::is_valid(text, text + length);
}
