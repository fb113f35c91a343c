/*
 * Pins the binary form of a CJson tree byte by byte and checks that reading it restores the tree.
 * tobin writes through a CDataWriter; FromBin reads from a CDataView, advances its position and
 * turns what Parser throws into false and an error text. A node is a type byte and its payload,
 * with lengths and counts in four little-endian bytes, and children repeat the same layout. Input
 * that is cut short, too deep or over the asked number of values is refused.
 */
#include "core/json.h"

#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Cuts the storage at the writer's position, so that only bytes actually written are compared.
Bytes ToBin(const CJson& j)
{
    CDataWriter w;
    j.tobin(w);
    w.storage.resize(w.pos);
    return w.storage;
}

TEST(JsonBinary, ExactBytesOfSmallDocuments)
{
    struct Case {
        const char* text;
        Bytes bytes;
    };
    // In the first row 4 is the object, then come the count 1, the name length 1 and 'a'; 2 is a
    // number, followed by the eight bytes of the double 1.0. Bare words and numbers have a blank
    // after them because the text reader needs something to end them.
    const Case cases[] = {
        {"{\"a\":1}", {4, 1, 0, 0, 0, 1, 0, 0, 0, 'a', 2, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"null ", {0}},
        {"\"hi\"", {1, 2, 0, 0, 0, 'h', 'i'}},
        {"\"\"", {1, 0, 0, 0, 0}},
        {"-2 ", {2, 0, 0, 0, 0, 0, 0, 0, 0xC0}},
        {"true ", {3, 1}},
        {"false ", {3, 0}},
        {"[1,null]", {5, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0}},
        {"[[true]]", {5, 1, 0, 0, 0, 5, 1, 0, 0, 0, 3, 1}},
    };
    for (const Case& c : cases) {
        CJson j;
        ASSERT_TRUE(j.Parse(c.text)) << c.text;
        EXPECT_EQ(ToBin(j), c.bytes) << c.text;
    }
    CJson bin;
    bin = Bytes{0x01, 0xAB};
    EXPECT_EQ(ToBin(bin), (Bytes{7, 2, 0, 0, 0, 0x01, 0xAB}));
    // The text reader turns {} and [] into null, so an empty container has to be made by setting
    // the type.
    CJson emptyObject;
    emptyObject.type = CJson::JSON_OBJECT;
    EXPECT_EQ(ToBin(emptyObject), (Bytes{4, 0, 0, 0, 0}));
    CJson emptyArray;
    emptyArray.type = CJson::JSON_ARRAY;
    EXPECT_EQ(ToBin(emptyArray), (Bytes{5, 0, 0, 0, 0}));
}

TEST(JsonBinary, RoundTripKeepsTypesNamesAndOrder)
{
    CJson doc;
    doc.GetAt("z") = std::string("text \xc3\xa9");
    doc.GetAt("n") = -1.25e-300;
    doc.GetAt("b") = true;
    // Asking for a missing member adds it as null, which is all this member needs.
    doc.GetAt("nul");
    doc.GetAt("bin") = Bytes(5000, 0x5A);
    // Index 2 pads elements 0 and 1 with nulls, so they are part of the round trip too.
    doc.GetAt("arr").GetAt(2).GetAt("deep") = 1;
    doc.GetAt("eo").type = CJson::JSON_OBJECT;
    doc.GetAt("ea").type = CJson::JSON_ARRAY;
    Bytes bytes = ToBin(doc);
    CJson back;
    CDataView view(bytes.data(), 0, uint32_t(bytes.size()));
    ASSERT_TRUE(back.FromBin(view)) << back.error;
    EXPECT_EQ(view.pos, bytes.size());
    EXPECT_EQ(back.tostring(), doc.tostring());
    // The printed text cannot tell a binary value from a string of the same hex digits; equal
    // bytes can.
    EXPECT_EQ(ToBin(back), bytes);
    EXPECT_EQ(std::as_const(back).GetAt("eo").type, CJson::JSON_OBJECT) << "empty containers stay containers";
    EXPECT_EQ(std::as_const(back).GetAt("ea").type, CJson::JSON_ARRAY);
    EXPECT_EQ(std::as_const(back).GetAt("bin").bytes, Bytes(5000, 0x5A));
}

TEST(JsonBinary, NamelessMembersAreLeftOutAndNamesKeptAsRead)
{
    CJson doc;
    doc.GetAt("a") = 1;
    doc.children.emplace_back() = 2;
    // The count is 1 although there are two children: a nameless member must be left out of the
    // count as well, or a reader would look for a second one.
    EXPECT_EQ(ToBin(doc), (Bytes{4, 1, 0, 0, 0, 1, 0, 0, 0, 'a', 2, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));

    // The reader keeps an empty name and a name of digits as they are.
    const Bytes in = {4, 2, 0, 0, 0, 0, 0, 0, 0, 3, 1, 2, 0, 0, 0, '1', '2', 3, 0};
    CJson j;
    CDataView view(in.data(), 0, uint32_t(in.size()));
    ASSERT_TRUE(j.FromBin(view)) << j.error;
    ASSERT_EQ(j.children.size(), 2u);
    EXPECT_EQ(j.children.front().name, "");
    EXPECT_EQ(j.children.back().name, "12");
    // Printing drops the nameless member. The name 12 stays a name here, while the text reader
    // would take such a first name as an array index.
    EXPECT_EQ(j.tostring(), "{\"12\":false}");
}

TEST(JsonBinary, BoolByteNonZeroIsTrue)
{
    const Bytes in = {3, 2};
    CJson j;
    CDataView view(in.data(), 0, 2);
    ASSERT_TRUE(j.FromBin(view));
    EXPECT_TRUE(j.flag);
    // Writing normalizes the flag: a 2 that was read goes out as 1.
    EXPECT_EQ(ToBin(j), (Bytes{3, 1}));
}

TEST(JsonBinary, ViewOffsetAndPositionAreHonoured)
{
    const Bytes in = {0xEE, 0x06, 3, 1, 0xFF};
    CJson j;
    CDataView view(in.data(), 1, 4);
    // Position 1 counts from the view's offset 1, so reading starts at the byte 3 in the array.
    // Type and flag take two bytes and leave the position at 3, before the 0xFF.
    view.pos = 1;
    ASSERT_TRUE(j.FromBin(view));
    EXPECT_TRUE(j.flag);
    EXPECT_EQ(view.pos, 3u);
}

TEST(JsonBinary, MalformedInputFailsWithItsText)
{
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
        const char* logged;   // a whole line; null: nothing particular
    };
    const char* endObj = "CJson::Parser() invalid object: this is end obj";
    // The lengths of 0xFFFFFFFF are there for the bounds check: in the string row 5 bytes are read
    // by then, and 5 + 0xFFFFFFFF wraps to 4 in 32 bits, which would seem to fit a view of 6.
    const Case cases[] = {
        {"empty", {}, "out of size", "CDataView::getInt8: offset out of size\n"},
        {"type 6", {6}, endObj, "invalid object: this is end obj\n"},
        {"type 8", {8}, endObj, nullptr},
        {"type 0x80", {0x80}, endObj, nullptr},
        {"type 0xFF", {0xFF}, endObj, nullptr},
        {"string without length", {1, 2, 0}, "out of size", "CDataView::getUint32: offset out of size\n"},
        {"string cut short", {1, 3, 0, 0, 0, 'a', 'b'}, "out of size", nullptr},
        {"string length 0xFFFFFFFF", {1, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, "out of size", nullptr},
        {"number cut short", {2, 0, 0, 0, 0, 0, 0, 0}, "out of size", "CDataView::getFloat64: offset out of size\n"},
        {"bool without byte", {3}, "out of size", "CDataView::getInt8: offset out of size\n"},
        {"binary cut short", {7, 4, 0, 0, 0, 1, 2, 3}, "out of size", nullptr},
        {"binary length 0xFFFFFFFF", {7, 0xFF, 0xFF, 0xFF, 0xFF}, "out of size", nullptr},
        {"object without count", {4, 1}, "out of size", "CDataView::getUint32: offset out of size\n"},
        {"object count 0xFFFFFFFF", {4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, "out of size", nullptr},
        {"name cut short", {4, 1, 0, 0, 0, 5, 0, 0, 0, 'a'}, "out of size", nullptr},
        {"name length 0xFFFFFFFF", {4, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, "out of size", nullptr},
        {"member value missing", {4, 1, 0, 0, 0, 1, 0, 0, 0, 'a'}, "out of size", nullptr},
        {"array count 0xFFFFFFFF", {5, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, "out of size", nullptr},
        {"bad type inside array", {5, 2, 0, 0, 0, 0, 9}, endObj, nullptr},
    };
    for (const Case& c : cases) {
        LogTail log;
        CJson j;
        j = 5;
        CDataView view(c.bytes.data(), 0, uint32_t(c.bytes.size()));
        EXPECT_FALSE(j.FromBin(view)) << c.what;
        EXPECT_EQ(j.error, c.error) << c.what;
        if (c.logged) {
            // The bracket in front ties the match to the start of the message, after the prefix of
            // the log line.
            EXPECT_TRUE(log.Contains(std::string("] ") + c.logged)) << c.what << ": " << log.Text();
        }
    }
}

TEST(JsonBinary, FailureKeepsThePartReadAndThePosition)
{
    const Bytes in = {5, 3, 0, 0, 0, 3, 1, 0, 8};
    CJson j;
    CDataView view(in.data(), 0, uint32_t(in.size()));
    EXPECT_FALSE(j.FromBin(view));
    // The third element was already added when its type byte 8 was refused, so it stays as a null.
    // That byte has been consumed, which puts the position at the end.
    EXPECT_EQ(j.tostring(), "[true,null,null]");
    EXPECT_EQ(view.pos, in.size());

    const Bytes bad = {6};
    CJson k;
    CDataView v2(bad.data(), 0, 1);
    EXPECT_FALSE(k.FromBin(v2));
    EXPECT_EQ(k.type, CJson::JSON_NULL) << "a bad type byte leaves the node null";
}

TEST(JsonBinary, DepthLimit)
{
    auto nested = [](int depth) {
        Bytes b;
        for (int i = 0; i < depth; ++i)
            b.insert(b.end(), {5, 1, 0, 0, 0});
        // The one element of the innermost array, a null.
        b.push_back(0);
        return b;
    };
    CJson j;
    Bytes ok = nested(CJson::kMaxDepth);
    CDataView v1(ok.data(), 0, uint32_t(ok.size()));
    EXPECT_TRUE(j.FromBin(v1)) << j.error;
    Bytes deep = nested(100000);
    CDataView v2(deep.data(), 0, uint32_t(deep.size()));
    EXPECT_FALSE(j.FromBin(v2));
    // Unlike the text reader, which points at a line and column, the binary reader names the
    // reason.
    EXPECT_EQ(j.error, "CJson::Parser() nesting too deep");
}

TEST(JsonBinary, FromBinRefusesMoreValuesThanAsked)
{
    // An object of an array of three nulls and a text: six values.
    const Bytes six = {4, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 5, 3, 0, 0, 0, 0, 0, 0,
                       1, 0, 0, 0, 'b', 1, 1, 0, 0, 0, 'x'};
    CJson j;
    CDataView ok(six.data(), 0, uint32_t(six.size()));
    EXPECT_TRUE(j.FromBin(ok, 6)) << j.error;
    EXPECT_EQ(j.tostring(), R"({"a":[null,null,null],"b":"x"})");
    CDataView over(six.data(), 0, uint32_t(six.size()));
    EXPECT_FALSE(j.FromBin(over, 5));
    EXPECT_EQ(j.error, "CJson::Parser() too many values");
    // A claimed count costs nothing before its values are read.
    const Bytes claim = {5, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    CDataView claimed(claim.data(), 0, uint32_t(claim.size()));
    // The array and its null are two values; the third has no type byte. The data runs out before
    // the limit of 3 is passed, so the error is about size and not about too many values.
    EXPECT_FALSE(j.FromBin(claimed, 3));
    EXPECT_EQ(j.error, "out of size");
}

TEST(JsonBinary, ParserRaisesAndFromBinCatches)
{
    const Bytes in = {9};
    CJson j;
    CDataView view(in.data(), 0, 1);
    // Code that calls Parser directly has to catch this itself; only FromBin turns it into a
    // result.
    EXPECT_THROW(j.Parser(view), std::runtime_error);
}

TEST(JsonBinary, TobinAppendsAtWriterPosition)
{
    Bytes target = {0x86};
    CDataWriter w(target);
    // Writing starts behind the byte already there. With a target given, the output goes into it
    // and the writer's own storage stays empty.
    w.pos = 1;
    CJson j;
    j = true;
    j.tobin(w);
    EXPECT_EQ(target, (Bytes{0x86, 3, 1}));
    EXPECT_EQ(w.pos, 3u);
    EXPECT_TRUE(w.storage.empty());
}

TEST(JsonBinary, NanSurvivesAsItsBytes)
{
    CJson j;
    j = std::nan("");
    Bytes bytes = ToBin(j);
    CJson back;
    CDataView view(bytes.data(), 0, uint32_t(bytes.size()));
    ASSERT_TRUE(back.FromBin(view));
    EXPECT_TRUE(std::isnan(back.number));
    // NaN is unequal to itself, so the bytes are compared.
    EXPECT_EQ(ToBin(back), bytes);
}

} // namespace
