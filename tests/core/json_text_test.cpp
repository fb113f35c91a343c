/*
 * Fixes what the lenient text reader accepts, how it reports what it refuses, and how a tree is
 * printed. Parse fills the node it is called on; on failure it returns false and keeps both the
 * part already read and a message in error. LoadFile checks the file first and then hands its text
 * to the same reader. Many expectations go through tostring, so a change in printing also shows up
 * in the reading tests.
 */
#include "core/json.h"

#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns the error as text on failure, so a failed comparison shows why the reader stopped.
std::string Compact(const char* text)
{
    CJson j;
    if (!j.Parse(text))
        return "FAIL: " + j.error;
    return j.tostring();
}

TEST(JsonText, ReadsDocuments)
{
    struct Case {
        const char* text;
        const char* compact;
    };
    // A container gets its type with its first entry, so {} and [] stay null. Unknown words such
    // as tru count as the number 0. A first name made of digits turns the object into an array:
    // {"2":"x",5} pads elements 0 and 1, and the nameless 5 then goes to element 1. Reading ends
    // when the outermost value closes, so what follows it is ignored.
    const Case cases[] = {
        {"{\"a\":1,\"b\":[true,\"x\"]}", "{\"a\":1,\"b\":[true,\"x\"]}"},
        {" \t\r\n{ \"a\" : 1 , \"b\" : [ false , null ] } ", "{\"a\":1,\"b\":[false,null]}"},
        {"{}", "null"},
        {"[]", "null"},
        {"{ \"a\" : [ ] }", "{\"a\":null}"},
        {"123 ", "123"},
        {"-1.5e3\n", "-1500"},
        {"true ", "true"},
        {"\"true\"", "\"true\""},
        {"[tru,nul,+x,fals]", "[0,0,0,0]"},
        {"[1:2]", "[1]"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"{\"a\":1,\"b\":2,\"a\":{\"c\":3}}", "{\"a\":{\"c\":3},\"b\":2}"},
        {"{\"0\":\"x\"}", "[\"x\"]"},
        {"{\"2\":\"x\",5}", "[null,5,\"x\"]"},
        {"{\"1\":\"x\"}", "[null,\"x\"]"},
        {"[[1,[2]],{\"k\":[]}]", "[[1,[2]],{\"k\":null}]"},
        {"[nan,-inf,+nan,0x10,1e999]", "[0,0,0,0,1e+999]"},
        {"[1] trailing garbage", "[1]"},
        {"[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"]", "[\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\"]"},
        {"[\"\\q\\'\"]", "[\"q'\"]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Compact(c.text), c.compact) << c.text;
}

TEST(JsonText, MemberOrderAndReplacementInPlace)
{
    CJson j;
    ASSERT_TRUE(j.Parse("{\"z\":1,\"a\":2,\"m\":3,\"z\":4}"));
    std::string order;
    for (const CJson& c : j.children)
        order += c.name;
    // The second z takes the place of the first; had it been removed and added again, the order
    // would be amz.
    EXPECT_EQ(order, "zam");
    EXPECT_EQ(int(std::as_const(j).GetAt("z")), 4);
}

TEST(JsonText, StringEscapesAndUnicodePairs)
{
    struct Case {
        const char* text;
        const char* utf8;
    };
    // A high and a low half combine: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600.
    // A half without its partner becomes U+FFFD, and what follows is read afresh, so in d83d d83d
    // de00 the second half still finds its partner.
    const Case cases[] = {
        {"\"\\u00e9\"", "\xc3\xa9"},
        {"\"\\u00E9\"", "\xc3\xa9"},
        {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
        {"\"\\ud83d\"", "\xef\xbf\xbd"},
        {"\"\\ude00\"", "\xef\xbf\xbd"},
        {"\"\\ud83dx\"", "\xef\xbf\xbdx"},
        {"\"\\ud83d\\u0041\"", "\xef\xbf\xbd" "A"},
        {"\"\\ud83d\\ud83d\\ude00\"", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"\"\\u0041\\u20ac\"", "A\xe2\x82\xac"},
        {"\"raw\ttab\x01\xff\"", "raw\ttab\x01\xff"},
    };
    for (const Case& c : cases) {
        CJson j;
        ASSERT_TRUE(j.Parse(c.text)) << c.text << ": " << j.error;
        EXPECT_EQ(j.text, c.utf8) << c.text;
    }
    CJson nul;
    ASSERT_TRUE(nul.Parse("\"a\\u0000b\""));
    // The length is given because a plain literal would end at the NUL.
    EXPECT_EQ(nul.text, std::string("a\0b", 3));
}

TEST(JsonText, ErrorTextsAndPositions)
{
    struct Case {
        const char* text;
        // May be empty although Parse failed, as for a bare 123 with nothing to end it, so success
        // has to be taken from the return value.
        const char* error;
    };
    // The excerpt holds up to ten characters on either side of the one refused, with line breaks
    // shown as blanks and the caret below that character. Lines count from 1 and columns from 0:
    // the ? in the last row has 24 characters before it, so it is at column 24, but the caret
    // follows ten blanks.
    const Case cases[] = {
        {"{\"a\":1 \"b\":2}", "{\"a\":1 \"b\":2}\n       ^\nLine 1 Col 7\n"},
        {"[1,2}", "[1,2}\n    ^\nLine 1 Col 4\n"},
        {"{\"a\":1]", "{\"a\":1]\n      ^\nLine 1 Col 6\n"},
        {"{\"a\":1,}", "{\"a\":1,}\n       ^\nLine 1 Col 7\n"},
        {"[1,]", "[1,]\n   ^\nLine 1 Col 3\n"},
        {"123", ""},
        // No value at all: said so, as there is no character to point at.
        {"", "No JSON value: the text is empty or blank\n"},
        {"   ", "No JSON value: the text is empty or blank\n"},
        {" \r\n\t\n", "No JSON value: the text is empty or blank\n"},
        {"[", ""},
        {"{", ""},
        {"[ ", ""},
        {"{ \n\t", ""},
        {"[1,2", "[1,2\n ^\nLine 1 Col 1\n"},
        {"\"open", ""},
        {"{\"a\":1,\"0\":2}", "CJson::GetAt() invalid name."},
        {"{\"\":1}", "CJson::GetAt() invalid name."},
        {"{\"5000000\":1}", "CJson::GetAt() invalid index."},
        {"\xef\xbb\xbf{}", "\xef\xbb\xbf{}\n^\nLine 1 Col 0\n"},
        {"{\"a\" \"b\":1}", "{\"a\" \"b\":1}\n     ^\nLine 1 Col 5\n"},
        {"{:1}", "{:1}\n ^\nLine 1 Col 1\n"},
        {"{\"a\":1,\"b", "{\"a\":1,\"b\n         ^\nLine 1 Col 9\n"},
        {"[\"\\u12x4\"]", "[\"\\u12x4\"]\n      ^\nLine 1 Col 6\n"},
        {"]", "]\n^\nLine 1 Col 0\n"},
        {"{\n  \"first\": 1,\n\t\"second\": ]\n}",
         "\"second\": ] }\n          ^\nLine 3 Col 11\n"},
        {"[\"0123456789abcdefghij\",?,\"0123456789abcdefghij\"]",
         "cdefghij\",?,\"01234567\n          ^\nLine 1 Col 24\n"},
    };
    for (const Case& c : cases) {
        CJson j;
        EXPECT_FALSE(j.Parse(c.text)) << c.text;
        EXPECT_EQ(j.error, c.error) << c.text;
    }
}

TEST(JsonText, FailedParseKeepsWhatWasRead)
{
    CJson j;
    // The x stands where a comma or bracket is due. Both the outer object and the unfinished array
    // keep their entries.
    EXPECT_FALSE(j.Parse("{\"a\":1,\"b\":[2,3 x"));
    EXPECT_EQ(j.tostring(), "{\"a\":1,\"b\":[2,3]}");
    EXPECT_TRUE(j.Parse("1 "));
    EXPECT_TRUE(j.error.empty()) << "a new parse empties the error";
}

TEST(JsonText, ParseReplacesOnlyTheMember)
{
    CJson doc;
    doc.GetAt("a") = 1;
    CJson& b = doc.GetAt("b");
    b = 2;
    // Parsing into a member replaces its value but neither its name nor its siblings, so part of a
    // document can be reread in place.
    ASSERT_TRUE(b.Parse("[3,4]"));
    EXPECT_EQ(b.name, "b");
    EXPECT_EQ(doc.tostring(), "{\"a\":1,\"b\":[3,4]}");
}

TEST(JsonText, DepthLimit)
{
    auto nested = [](int depth) {
        return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
    };
    CJson j;
    EXPECT_TRUE(j.Parse(nested(CJson::kMaxDepth).c_str()));
    EXPECT_FALSE(j.Parse(nested(CJson::kMaxDepth + 1).c_str()));
    // With a limit of 200, the bracket refused is the 201st, at column 200.
    EXPECT_NE(j.error.find("^\nLine 1 Col 200\n"), std::string::npos) << j.error;
    std::string objects;
    // One object more than allowed. Each level takes five characters, so the brace refused is at
    // column 200 * 5 = 1000; the text needs no closing braces, as it is refused before its end.
    for (int i = 0; i <= CJson::kMaxDepth; ++i)
        objects += "{\"a\":";
    EXPECT_FALSE(j.Parse(objects.c_str()));
    EXPECT_NE(j.error.find("Line 1 Col 1000\n"), std::string::npos) << j.error;
}

TEST(JsonText, IndexPaddingIsBoundedPerParse)
{
    CJson j;
    EXPECT_TRUE(j.Parse("{\"999999\":{\"0\":0}}"));
    EXPECT_EQ(j.children.size(), 1000000u);
    // Padding is added up over the whole parse, not per array: 999990 + 10 is 1000000 and refused,
    // while 999990 + 9 is 999999 and still accepted.
    EXPECT_FALSE(j.Parse("[{\"999990\":0},{\"10\":0}]"));
    EXPECT_EQ(j.error, "CJson::GetAt() invalid index.");
    EXPECT_TRUE(j.Parse("[{\"999990\":0},{\"9\":0}]"));
}

TEST(JsonText, LargeObjectsFindRepeatedNames)
{
    // Enough members that a search of every earlier one per member would
    // not end within the test's time.
    constexpr int kMembers = 100000;
    std::string text = "{";
    for (int i = 0; i < kMembers; ++i)
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats replace in place, the first one included; a name is read up to
    // an escaped NUL.
    text += "\"m0\":-1,\"m77777\":-2,\"m3\\u0000x\":-3,\"new\":-4}";
    CJson j;
    ASSERT_TRUE(j.Parse(text.c_str())) << j.error.substr(0, 200);
    // Only "new" adds a member. The other three repeat earlier names, m3 because its name ends at
    // the escaped NUL.
    ASSERT_EQ(j.children.size(), size_t(kMembers) + 1);
    const CJson& c = j;
    EXPECT_EQ(int(c.GetAt("m0")), -1);
    EXPECT_EQ(int(c.GetAt("m77777")), -2);
    EXPECT_EQ(int(c.GetAt("m3")), -3);
    EXPECT_EQ(int(c.GetAt("m99999")), 99999);
    EXPECT_EQ(j.children.front().name, "m0");
    EXPECT_EQ(j.children.back().name, "new");

    // The same refusals as in a small object.
    std::string digits = "{";
    for (int i = 0; i < 40; ++i)
        digits += "\"m" + std::to_string(i) + "\":0,";
    // After named members a name of digits can no longer turn the object into an array, so it is
    // refused.
    EXPECT_FALSE(j.Parse((digits + "\"12\":0}").c_str()));
    EXPECT_EQ(j.error, "CJson::GetAt() invalid name.");
    EXPECT_FALSE(j.Parse((digits + "\"\":0}").c_str()));
    EXPECT_EQ(j.error, "CJson::GetAt() invalid name.");
}

TEST(JsonText, ObjectTurnedArrayReadsManyElements)
{
    // The entries after a first numeric name are elements 1, 2, ...: each
    // one is taken from the last, not counted from the front.
    constexpr int kElements = 100000;
    // The first name pads elements 0 to 99999 with nulls and puts -1 at 100000. The plain entries
    // then fill from element 1, overwrite the -1 and add two more at the end, which makes
    // kElements + 3 in all.
    std::string text = "{\"" + std::to_string(kElements) + "\":-1";
    for (int i = 1; i < kElements + 3; ++i)
        text += "," + std::to_string(i);
    text += "}";
    CJson j;
    ASSERT_TRUE(j.Parse(text.c_str())) << j.error.substr(0, 200);
    ASSERT_EQ(j.type, CJson::JSON_ARRAY);
    ASSERT_EQ(j.children.size(), size_t(kElements) + 3);
    int expected = 0;
    for (const CJson& e : j.children) {
        if (expected == 0)
            EXPECT_EQ(e.type, CJson::JSON_NULL) << "element 0 is padding";
        else
            EXPECT_EQ(int(e), expected);
        ++expected;
    }
}

TEST(JsonText, PrintsCompactAndPretty)
{
    CJson j;
    ASSERT_TRUE(j.Parse("{\"a\":1,\"b\":[true,\"x\"]}"));
    EXPECT_EQ(j.tostring(false), "{\"a\":1,\"b\":[true,\"x\"]}");
    EXPECT_EQ(j.tostring(true), "{\n  \"a\":1,\n  \"b\":[\n    true,\n    \"x\"\n  ]\n}");
    CJson empty;
    empty.GetAt("x");
    // Clearing the children leaves the type, which gives an empty object that prints as {} and not
    // as null.
    empty.children.clear();
    EXPECT_EQ(empty.tostring(false), "{}");
    EXPECT_EQ(empty.tostring(true), "{\n  \n}");
    std::string out = "<";
    // Starts as if two levels deep: entries are indented by six blanks and the closing bracket by
    // four, while the opening one follows the text already there. The depth is passed by reference
    // and must come back as it was.
    int depth = 2;
    j.GetAt("b").tostring(out, depth, true);
    EXPECT_EQ(out, "<[\n      true,\n      \"x\"\n    ]");
    EXPECT_EQ(depth, 2);
}

TEST(JsonText, PrintsScalars)
{
    struct Case {
        std::function<void(CJson&)> set;
        const char* text;
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Numbers print with six significant digits unless the node has a format of its own, so
    // 1234567 loses its last digit in text; the binary form keeps it. JSON has no NaN or infinity:
    // NaN becomes null, and infinity a number too large for a double.
    const Case cases[] = {
        {[](CJson& j) { j = 4444; }, "4444"},
        {[](CJson& j) { j = 0.5; }, "0.5"},
        {[](CJson& j) { j = 1000000; }, "1e+06"},
        {[](CJson& j) { j = 1234567.0; }, "1.23457e+06"},
        {[](CJson& j) { j = 1e-5; }, "1e-05"},
        {[](CJson& j) { j = -0.0; }, "-0"},
        {[](CJson& j) { j = std::nan(""); }, "null"},
        {[](CJson& j) { j = inf; }, "1e+999"},
        {[](CJson& j) { j = -inf; }, "-1e+999"},
        {[](CJson& j) { j = std::vector<uint8_t>{0x01, 0xAB}; }, "\"01AB\""},
        {[](CJson& j) { j = std::vector<uint8_t>{}; }, "\"\""},
        {[](CJson& j) { j = false; }, "false"},
        {[](CJson&) {}, "null"},
        {[](CJson& j) { j = 2.0; j.format = "%.3f"; }, "2.000"},
    };
    for (const Case& c : cases) {
        CJson j;
        c.set(j);
        EXPECT_EQ(j.tostring(), c.text);
    }
}

TEST(JsonText, InfinityReadsBack)
{
    CJson j;
    j.GetAt(0) = std::numeric_limits<double>::infinity();
    j.GetAt(1) = -std::numeric_limits<double>::infinity();
    CJson back;
    // 1e+999 overflows on reading and so becomes infinity again, with its sign.
    ASSERT_TRUE(back.Parse(j.tostring().c_str()));
    EXPECT_EQ(double(back.GetAt(0)), std::numeric_limits<double>::infinity());
    EXPECT_EQ(double(back.GetAt(1)), -std::numeric_limits<double>::infinity());
}

TEST(JsonText, NamelessMembersAreLeftOut)
{
    CJson j;
    j.GetAt("a") = 1;
    // One nameless member stands between named ones and one at the end, so a separator written for
    // either would show as a stray comma.
    j.children.emplace_back() = 2;
    j.GetAt("b") = 3;
    j.children.emplace_back() = 4;
    EXPECT_EQ(j.tostring(), "{\"a\":1,\"b\":3}");
    CJson only;
    // Elements of an array have no names either, yet they must be printed.
    only.GetAt(1);
    EXPECT_EQ(only.tostring(), "[null,null]");
    CJson o;
    o.GetAt("x");
    o.children.front().name.clear();
    EXPECT_EQ(o.tostring(), "{}");
}

TEST(JsonText, EscapeString)
{
    struct Case {
        std::string text;
        const char* escaped;
    };
    const Case cases[] = {
        {"plain /text/", "plain /text/"},
        {"q\"b\\", "q\\\"b\\\\"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x01\x1f\0", 3), "\\u0001\\u001f\\u0000"},
        {"\x7f", "\x7f"},
        {"\xc3\xa9", "\\u00e9"},
        {"\xe2\x82\xac", "\\u20ac"},
        {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
        {"\xf4\x8f\xbf\xbf", "\\udbff\\udfff"},
        {"\xf4\x90\x80\x80", "\\ufffd"},
        {"\x80", "\\ufffd"},
        {"\xff" "a", "\\ufffda"},
        {"\xc3", "\\ufffd"},
        {"\xe2\x82", "\\ufffd"},
        {"\xc3" "a", "\\ufffda"},
        {"\xe2\x82\xc3\xa9", "\\ufffd\\u00e9"},
        {"\xf0\x9f\x98", "\\ufffd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CJson::EscapeString(c.text), c.escaped) << c.text;
}

TEST(JsonText, TextRoundTripOfUnicode)
{
    CJson j;
    j = std::string("\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(j.tostring(), "\"\\u00e9\\ud83d\\ude00\"");
    CJson back;
    ASSERT_TRUE(back.Parse(j.tostring().c_str()));
    EXPECT_EQ(back.text, j.text);
}

TEST(JsonText, EndObjectPrintLogs)
{
    LogTail log;
    // The end object is a marker and not a value: printing it raises an error and logs it.
    EXPECT_THROW((void)CJson::EndObj().tostring(), std::runtime_error);
    EXPECT_TRUE(log.Contains("invalid object: this is end obj"));
}

TEST(JsonText, LoadFile)
{
    std::string dir = std::getenv("TMP");
    std::string path = dir + "/doc.json";
    {
        // The block closes the stream, so the text is in the file before LoadFile opens it.
        std::ofstream f(path, std::ios::binary);
        f << "{\"a\":[1,2]}\n";
    }
    CJson j;
    ASSERT_TRUE(j.LoadFile(std::wstring(path.begin(), path.end())));
    EXPECT_EQ(j.tostring(), "{\"a\":[1,2]}");
    EXPECT_TRUE(j.error.empty());

    // A missing name, a folder and a path below a regular file all give the same error.
    const std::string missing[] = {dir + "/none.json", dir, path + "/below"};
    for (const std::string& m : missing) {
        CJson k;
        k = 5;
        EXPECT_FALSE(k.LoadFile(std::wstring(m.begin(), m.end()))) << m;
        EXPECT_EQ(k.error, "File Not Found\n") << m;
        EXPECT_EQ(int(k), 5) << "the node is unchanged";
    }

    {
        std::ofstream f(path, std::ios::binary);
        // The length of 9 is needed to write the NUL and the [3] behind it.
        f.write("[1,2]\0[3]", 9);
    }
    ASSERT_TRUE(j.LoadFile(std::wstring(path.begin(), path.end())));
    EXPECT_EQ(j.tostring(), "[1,2]") << "reading stops at a NUL byte";
    {
        std::ofstream f(path, std::ios::binary);
        f << "{\n\"a\":1,\n\"b\" 2}";
    }
    EXPECT_FALSE(j.LoadFile(std::wstring(path.begin(), path.end())));
    // The ten characters before the 2 reach back into the second line, whose line break appears as
    // a blank.
    EXPECT_EQ(j.error, "a\":1, \"b\" 2}\n          ^\nLine 3 Col 4\n");
    for (const char* blank : {"", "\n  \n"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << blank;
        EXPECT_FALSE(j.LoadFile(std::wstring(path.begin(), path.end())));
        EXPECT_EQ(j.error, "No JSON value: the text is empty or blank\n");
    }
}

// No more than the bound is read, and nothing but a regular file: a device
// or a FIFO at the name (directly or through a link) is refused at once.
TEST(JsonText, LoadFileReadsOnlyARegularFileWithinTheBound)
{
    const std::string dir = std::getenv("TMP");
    const std::string full = dir + "/full.json";
    const std::string over = dir + "/over.json";
    {
        std::string text = "[1]";
        // Blanks fill the file to exactly the bound and the other file has one more, so only the
        // size decides between them.
        text.resize(CJson::kMaxFileBytes, ' ');
        std::ofstream(full, std::ios::binary) << text;
        std::ofstream(over, std::ios::binary) << text << ' ';
    }
    CJson j;
    ASSERT_TRUE(j.LoadFile(std::wstring(full.begin(), full.end()))) << j.error;
    EXPECT_EQ(j.tostring(), "[1]");

    const std::string fifo = dir + "/fifo.json";
    const std::string zero = dir + "/zero.json";
    // Leftovers of an earlier run have to go, since mkfifo and symlink fail on a name that exists.
    std::remove(fifo.c_str());
    std::remove(zero.c_str());
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a
    // loader that did not check the kind of file first would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const struct {
        std::string path;
        const char* error;
    } refused[] = {
        {over, "File larger than 16 MiB\n"},
        {zero, "Not a regular file\n"},
        {"/dev/zero", "Not a regular file\n"},
        {fifo, "Not a regular file\n"},
    };
    for (const auto& r : refused) {
        CJson k;
        // A value set beforehand shows that a refusal comes before the node is touched, unlike a
        // failed parse, which keeps what it read.
        k = 5;
        EXPECT_FALSE(k.LoadFile(std::wstring(r.path.begin(), r.path.end()))) << r.path;
        EXPECT_EQ(k.error, r.error) << r.path;
        EXPECT_EQ(int(k), 5) << "the node is unchanged";
    }
}

} // namespace
