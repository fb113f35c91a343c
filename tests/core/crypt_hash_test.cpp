/*
 * Checks the hash holder against known digests and through its life: data goes in by pieces, the
 * digest is read once as bytes or hex, and CreateHash then starts afresh. Md5Hex takes one text
 * along that path and gives the value that hashing in pieces must match. The last test joins SHA-1
 * with Base64Encode.
 */
#include "core/crypt_hash.h"

#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Md5Hex(const std::string& text)
{
    CCryptHash hash(CCryptHash::CALG_MD5);
    hash.HashData(text);
    std::string hex;
    EXPECT_TRUE(hash.GetHashHex(hex));
    return hex;
}

} // namespace

TEST(CryptHash, Md5Hex)
{
    const struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Md5Hex(c.text), c.hex) << c.text;
}

TEST(CryptHash, PiecesHashLikeTheWhole)
{
    CCryptHash hash(CCryptHash::CALG_MD5);
    hash.HashData("user:");
    // This overload hashes exactly the number of bytes given, and nothing is added between pieces.
    hash.HashData("realm", 5);
    hash.HashData(":pw");
    std::string hex;
    ASSERT_TRUE(hash.GetHashHex(hex));
    EXPECT_EQ(hex, Md5Hex("user:realm:pw"));
}

TEST(CryptHash, DigestCanBeReadOnce)
{
    CCryptHash hash(CCryptHash::CALG_SHA1);
    hash.HashData("abc");
    std::vector<uint8_t> digest;
    ASSERT_TRUE(hash.GetHash(digest));
    EXPECT_EQ(digest.size(), 20u);
    // Reading the digest ends the hash, whichever of the two forms was asked for.
    EXPECT_FALSE(hash.HashValid());
    // The outputs start with contents of their own to show that a failed read leaves them
    // untouched.
    std::vector<uint8_t> again{1, 2};
    EXPECT_FALSE(hash.GetHash(again));
    EXPECT_EQ(again, (std::vector<uint8_t>{1, 2}));
    std::string hex = "kept";
    EXPECT_FALSE(hash.GetHashHex(hex));
    EXPECT_EQ(hex, "kept");

    // A new hash on the same holder works again.
    ASSERT_TRUE(hash.CreateHash(CCryptHash::CALG_MD5));
    EXPECT_TRUE(hash.GetHashHex(hex));
    // The MD5 of no data, so nothing of the earlier "abc" has carried over.
    EXPECT_EQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CryptHash, UnknownAlgorithmLeavesTheDigestUnreadable)
{
    CCryptHash hash(0x1234);
    EXPECT_TRUE(hash.ProviderValid());
    EXPECT_FALSE(hash.HashValid());
    // Data given without a valid hash must be dropped quietly, without a throw.
    hash.HashData("ignored");
    std::vector<uint8_t> digest;
    EXPECT_FALSE(hash.GetHash(digest));
    EXPECT_TRUE(digest.empty());
}

TEST(CryptHash, HashToHex)
{
    std::string out = "old";
    HashToHex({}, out);
    EXPECT_EQ(out, "");
    // 0x00 and 0x0f show that each byte keeps its leading zero, and the old text is replaced, not
    // appended to.
    HashToHex({0x00, 0x0f, 0xa0, 0xff, 0x5c}, out);
    EXPECT_EQ(out, "000fa0ff5c");
}

// The accept key of the WebSocket opening handshake (RFC 6455, section 1.3).
TEST(CryptHash, WebSocketAcceptKeyExample)
{
    CCryptHash hash(CCryptHash::CALG_SHA1);
    hash.HashData(std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    std::vector<uint8_t> digest;
    ASSERT_TRUE(hash.GetHash(digest));
    ASSERT_EQ(digest.size(), 20u);
    size_t length = 0;
    char* text = Base64Encode(digest.data(), length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    std::free(text);
}
