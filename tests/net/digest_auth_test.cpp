/*
 * Checks the digest calculation against fixed and recomputed hashes, the password file lookup
 * against small files written to the TMP folder, and the extraction of parameters from an
 * Authorization header. Expected hashes without a published value are built step by step from
 * plain MD5, which keeps them independent of the response function under test. The lookup tests
 * also pin how line ends are consumed and that a failed lookup leaves the output string alone.
 */
#include "net/digest_auth.h"

#include "core/crypt_hash.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

std::string Md5(const std::string& text)
{
    CCryptHash hash(CCryptHash::CALG_MD5);
    hash.HashData(text);
    std::string hex;
    hash.GetHashHex(hex);
    return hex;
}

// The stream is a temporary that closes at the end of its statement, so the content is on disk
// before the path is returned.
std::string WriteFile(const char* name, const std::string& content)
{
    std::string path = std::string(std::getenv("TMP")) + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

} // namespace

// RFC 2617 section 3.5.
TEST(DigestAuth, ReproducesTheRfc2617Example)
{
    std::string ha1, response;
    DigestHA1("Mufasa", "testrealm@host.com", "Circle Of Life", ha1);
    EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    DigestResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth",
                   "/dir/index.html", "", response);
    EXPECT_EQ(response, "6629fae49393a05397450978507c4ef1");
}

TEST(DigestAuth, ShortFormWithoutQopAndAuthInt)
{
    const std::string ha1 = "939e7578ed9e3c518a452acee763bce9";
    std::string response;
    // With an empty qop the count and the client nonce stay out of the hash: only HA1, the nonce
    // and the hash of "GET:/" are joined.
    DigestResponse(ha1, "abc", "00000001", "c", "", "/", "", response);
    EXPECT_EQ(response, Md5(ha1 + ":abc:" + Md5("GET:/")));
    // The upper-case qop is still recognised as auth-int, which adds the body hash to the inner
    // string, and it enters the outer hash exactly as spelled.
    DigestResponse(ha1, "abc", "00000001", "c", "AUTH-INT", "/", "ebody", response);
    EXPECT_EQ(response, Md5(ha1 + ":abc:00000001:c:AUTH-INT:" + Md5("GET:/:ebody")));
}

TEST(DigestAuth, PasswordFileLookup)
{
    const std::string path = WriteFile("passwd",
        "joe:realm:0123abcdef\r\n"
        "ann:other:1111\n"
        "ann:realm:ABCDEF01\r\n"
        "ann:realm:beef99zz\n"
        "bob:realm:\n"
        "last:realm:cafe");
    struct Case { const char* user; const char* realm; bool found; const char* ha1; };
    const Case cases[] = {
        {"joe", "realm", true, "0123abcdef"},
        {"ann", "realm", true, "beef99"},  // the upper-case line is no match; the run of hex ends at 'z'
        {"oe", "realm", false, ""},       // tail of another name
        {"Joe", "realm", false, ""},      // case-sensitive
        {"bob", "realm", false, ""},      // no digest
        {"last", "realm", true, "cafe"},  // last line without line end
        {"ann", "Realm", false, ""},
    };
    for (const Case& c : cases) {
        // The sentinel shows that a lookup without a match does not clear or overwrite the output.
        std::string ha1 = "unchanged";
        EXPECT_EQ(DigestHA1FromPasswdFile(c.user, c.realm, path, ha1), c.found) << c.user;
        EXPECT_EQ(ha1, c.found ? c.ha1 : "unchanged") << c.user;
    }
}

TEST(DigestAuth, CarriageReturnSkipsTheNextByte)
{
    // After a lone CR the next byte is taken to be the line feed.
    const std::string path = WriteFile("passwd_cr", "a:r:11\rXb:r:22\r\nc:r:33\n");
    std::string ha1;
    // The X is swallowed with the CR, so the second line begins at "b"; otherwise its user would
    // read as "Xb" and not be found.
    EXPECT_TRUE(DigestHA1FromPasswdFile("b", "r", path, ha1));
    EXPECT_EQ(ha1, "22");
    EXPECT_TRUE(DigestHA1FromPasswdFile("c", "r", path, ha1));
    EXPECT_EQ(ha1, "33");
}

TEST(DigestAuth, MissingPasswordFileIsLogged)
{
    LogTail log;
    std::string ha1;
    EXPECT_FALSE(DigestHA1FromPasswdFile("a", "r", std::string(std::getenv("TMP")) + "/none", ha1));
    EXPECT_TRUE(log.Contains("Open Passwd file error\n"));
}

TEST(DigestAuth, FieldsStartAParameter)
{
    // The decoys come first: cnonce before nonce and xrealm before realm. A plain substring search
    // would return "cn" and "no" instead of "n1" and "r".
    const std::string header =
        "Authorization: Digest cnonce=\"cn\", username=\"Mufasa\", xrealm=\"no\", realm=\"r\", "
        "nonce=\"n1\", nc=00000001, qop=auth, response=\"abc\"\r\n";
    struct Case { const char* pattern; bool found; const char* value; };
    const Case cases[] = {
        {"nonce=\"([^\"]+)\"", true, "n1"},
        {"cnonce=\"([^\"]+)\"", true, "cn"},
        {"realm=\"([^\"]+)\"", true, "r"},
        {"username=\"([^\"]+)\"", true, "Mufasa"},
        {"qop=([^[:space:],]+)", true, "auth"},
        {"nc=([0-9A-Fa-f]+)", true, "00000001"},
        {"uri=\"([^\"]+)\"", false, ""},
    };
    for (const Case& c : cases) {
        std::string value;
        EXPECT_EQ(DigestField(header, c.pattern, value), c.found) << c.pattern;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.pattern;
        }
    }
    // Without a real nonce to fall back on, the tail of cnonce must still not count as a match.
    std::string value;
    EXPECT_FALSE(DigestField("Authorization: Digest cnonce=\"only\"", "nonce=\"([^\"]+)\"", value));
}
