/*
 * Checks Base64Encode on 20-byte digests, against texts worked out beforehand and against the
 * shape such a text must have. Both tests go through Encode, which checks the length, copies the
 * returned text into a string and frees it.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::vector<uint8_t>& digest)
{
    // The call is given no input size, so the vector has to hold the full 20 bytes; length only
    // carries the result out.
    size_t length = 0;
    char* text = Base64Encode(digest.data(), length);
    EXPECT_NE(text, nullptr);
    EXPECT_EQ(length, 28u);
    std::string result(text, length);
    std::free(text);
    return result;
}

} // namespace

TEST(Base64, TwentyBytes)
{
    std::vector<uint8_t> counting(20);
    for (int i = 0; i < 20; ++i)
        counting[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Encode(counting), "AAECAwQFBgcICQoLDA0ODxAREhM=");
    EXPECT_EQ(Encode(std::vector<uint8_t>(20, 0x00)), "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    // The last two bytes leave 16 bits, padded with two zeros: 111111 111111 111100, so the text
    // ends in 8 and one pad.
    EXPECT_EQ(Encode(std::vector<uint8_t>(20, 0xff)), "//////////////////////////8=");
}

TEST(Base64, AnyDigestGives27CharactersAndOnePad)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> digest(20);
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 20; ++i)
            digest[i] = static_cast<uint8_t>(round * 37 + i * 101);
        const std::string text = Encode(digest);
        ASSERT_EQ(text.size(), 28u);
        EXPECT_EQ(text.find_first_not_of(alphabet), 27u) << text;
        EXPECT_EQ(text[27], '=');
    }
}
