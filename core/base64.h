// Base64 of a 20-byte SHA-1 digest, as the WebSocket handshake keys use it.
#pragma once

#include <cstddef>
#include <cstdint>

// The standard base64 text of the 20 bytes at digest: 28 characters ending in
// one '=', in a new buffer of the C allocator without a terminating NUL,
// which the caller releases with free. length is always 28. Null when the
// allocation fails.
char* Base64Encode(const uint8_t* digest, size_t& length);
