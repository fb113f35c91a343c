/*
 * Exercises the steps that take a request head apart: finding where it ends, splitting it into
 * method, URI, version and headers, and working out how many body bytes follow. The head parser
 * and the body length reader both take the raw head text, and they differ on purpose in these
 * tables: the parser matches names by case and keeps the first duplicate, while the length reader
 * ignores case and refuses conflicting duplicates.
 */
#include "net/http_request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using Headers = std::map<std::string, std::string>;

TEST(FindRequestHeadEnd, FindsTheFirstBlankLine)
{
    // The result is the offset just past the blank line: 14 characters of request line plus 4 for
    // the two line ends give 18.
    EXPECT_EQ(FindRequestHeadEnd("GET / HTTP/1.1\r\n\r\nrest"), 18u);
    EXPECT_EQ(FindRequestHeadEnd("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"), 18u);
    EXPECT_EQ(FindRequestHeadEnd("GET / HTTP/1.1\r\nHost: x\r\n"), std::string_view::npos);
    EXPECT_EQ(FindRequestHeadEnd("GET / HTTP/1.1\n\n"), std::string_view::npos);
    // The view has an explicit length of 3 + 4 = 7, so the null byte is ordinary data and must not
    // stop the search.
    EXPECT_EQ(FindRequestHeadEnd(std::string_view("a\0b\r\n\r\n", 7)), 7u);
}

TEST(ParseRequestHead, RequestLineAndHeaders)
{
    struct Case {
        const char* head;
        bool ok;
        const char* method;
        const char* uri;
        const char* version;
        Headers headers;
    };
    // Runs of blanks separate the words of the request line, and a fourth word is ignored. Fewer
    // than three words, a header line without a colon or one without a name makes the whole head
    // fail.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true, "GET", "/", "HTTP/1.1", {}},
        {"GET  /a?b=1   HTTP/1.0 extra\r\nHost: h\r\n\r\n", true, "GET", "/a?b=1", "HTTP/1.0",
         {{"Host", "h"}}},
        // The value keeps only the text before a further ':'.
        {"GET / HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", true, "GET", "/", "HTTP/1.1",
         {{"Host", "localhost"}}},
        // The first value of a name stays; names keep their case.
        {"GET / HTTP/1.1\r\nX-A: 1\r\nX-A: 2\r\nx-a: 3\r\n\r\n", true, "GET", "/", "HTTP/1.1",
         {{"X-A", "1"}, {"x-a", "3"}}},
        // Empty values are accepted.
        {"GET / HTTP/1.1\r\nEmpty:\r\nBlank: \t \r\n\r\n", true, "GET", "/", "HTTP/1.1",
         {{"Empty", ""}, {"Blank", ""}}},
        {"GET / HTTP/1.1\r\nA:\tvalue with blanks \r\n\r\n", true, "GET", "/", "HTTP/1.1",
         {{"A", "value with blanks "}}},
        {"POST /x HTTP/1.1\r\n\r\n", true, "POST", "/x", "HTTP/1.1", {}},
        {"GET /\r\n\r\n", false, "", "", "", {}},
        {"\r\nGET / HTTP/1.1\r\n\r\n", false, "", "", "", {}},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", false, "", "", "", {}},
        {"GET / HTTP/1.1\r\n: no name\r\n\r\n", false, "", "", "", {}},
        {"GET / HTTP/1.1\r\n:\r\n\r\n", false, "", "", "", {}},
        {"GET / HTTP/1.1\r\n::a\r\n\r\n", false, "", "", "", {}},
        // Split at every ':' dropping empty pieces: leading colons name no piece.
        {"GET / HTTP/1.1\r\n:a:b\r\n::c:: d\r\ne::f\r\n\r\n", true, "GET", "/", "HTTP/1.1",
         {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
    };
    for (const Case& c : cases) {
        std::string method, uri, version;
        // The map starts with an old entry, so the comparison below also shows that a successful
        // parse replaces earlier headers. For a failed parse the outputs are not checked.
        Headers headers{{"Stale", "from an earlier request"}};
        EXPECT_EQ(ParseRequestHead(c.head, method, uri, version, headers), c.ok) << c.head;
        if (!c.ok)
            continue;
        EXPECT_EQ(method, c.method) << c.head;
        EXPECT_EQ(uri, c.uri) << c.head;
        EXPECT_EQ(version, c.version) << c.head;
        EXPECT_EQ(headers, c.headers) << c.head;
    }
}

TEST(ParseRequestHead, StopsAtTheBlankLine)
{
    std::string method, uri, version;
    Headers headers;
    ASSERT_TRUE(ParseRequestHead("GET / HTTP/1.1\r\nA: 1\r\n\r\nB: 2\r\n", method, uri, version,
                                 headers));
    EXPECT_EQ(headers, (Headers{{"A", "1"}}));
}

TEST(RequestBodyLength, Table)
{
    struct Case {
        const char* head;
        bool ok;
        uint64_t length;
    };
    // Equal repeated lengths count as one, but 5 and 6 together are refused. A sign, inner blanks,
    // an empty value or a number too large for 64 bits also fail. A Transfer-Encoding header fails
    // even beside a valid Content-Length, and a head with neither has a body of 0 bytes.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", true, 12},
        {"POST / HTTP/1.1\r\ncontent-length:7 \r\n\r\n", true, 7},
        {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 0\r\n\r\n", true, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", true, 5},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, 0},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", false, 0},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", false, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, 0},
        {"POST / HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", true, 0},
        {"POST / HTTP/1.1\r\nContent-Length : 4\r\n\r\n", true, 4},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\ntransfer-encoding : gzip\r\n\r\n", false, 0},
        // Read even where the rest of the head is malformed.
        {"GET / HTTP/1.1\r\nContent-Length: 3\r\nbroken\r\n\r\n", true, 3},
    };
    for (const Case& c : cases) {
        // No case expects 99, so a result of 0 must have been written by the call.
        uint64_t length = 99;
        EXPECT_EQ(RequestBodyLength(c.head, length), c.ok) << c.head;
        if (c.ok) {
            EXPECT_EQ(length, c.length) << c.head;
        }
    }
}
