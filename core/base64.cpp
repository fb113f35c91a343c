/*
 * Packs digest bytes three at a time into a 24-bit number, first byte highest, and looks up one
 * character for each 6-bit slice.
 */
#include "core/base64.h"

#include <cstdlib>

namespace {

constexpr size_t kDigestSize = 20;
constexpr size_t kTextSize = 28;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

char* Base64Encode(const uint8_t* digest, size_t& length)
{
    length = kTextSize;
    char* text = static_cast<char*>(std::malloc(kTextSize));
    if (!text)
        return nullptr;
    char* p = text;
    // Six groups of three bytes, then a last group of two.
    for (size_t i = 0; i < kDigestSize; i += 3) {
        const uint32_t b0 = digest[i];
        const uint32_t b1 = digest[i + 1];
        // In the last group i is 18, so only bytes 18 and 19 exist: zero takes the place of byte
        // 20, which lies past the digest.
        const uint32_t b2 = i + 2 < kDigestSize ? digest[i + 2] : 0;
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        *p++ = kAlphabet[(group >> 18) & 0x3F];
        *p++ = kAlphabet[(group >> 12) & 0x3F];
        *p++ = kAlphabet[(group >> 6) & 0x3F];
        *p++ = i + 2 < kDigestSize ? kAlphabet[group & 0x3F] : '=';
    }
    return text;
}
