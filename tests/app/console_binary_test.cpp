/*
 * Checks how a typed list such as "6,(int)10,1.5" becomes the bytes of a binary message.
 * ParseTypedValue turns one element into a VARIANT, whose type sets how many bytes it takes, and
 * BuildBinaryMessage writes the elements of a comma-separated list one after another and echoes
 * them in hexadecimal. The helpers build the expected bytes and echo independently, low byte
 * first. VT_NULL marks an element that cannot be read, and one such element refuses the whole
 * list.
 */
#include "app/console_binary.h"

#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The expected echo: 0A and FF give "0A FF " and a line end, with a space after the last byte too.
// The four chars of b hold two digits, the space and the terminating zero.
std::string Hex(const Bytes& bytes)
{
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", v);
        out += b;
    }
    return out + "\n";
}

// The message bytes, or nothing when the list is refused; checks the echo.
std::optional<Bytes> Build(const std::string& list)
{
    // A refused list must print nothing, even when its first elements were good, so the echo can
    // only come once the whole list has been read.
    CDataWriter w;
    bool ok = false;
    const std::string printed = CaptureStdout([&] { ok = BuildBinaryMessage(list, w); });
    if (!ok) {
        EXPECT_EQ(printed, "") << list;
        return std::nullopt;
    }
    // The message ends at w.pos, so bytes are taken up to there and no further.
    Bytes bytes(w.buffer->begin(), w.buffer->begin() + ptrdiff_t(w.pos));
    EXPECT_EQ(printed, Hex(bytes)) << list;
    return bytes;
}

// Gives the n low bytes of the value, lowest first: Le(0x0102, 2) is 02 01.
Bytes Le(uint64_t value, size_t n)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i)
        b.push_back(uint8_t(value >> (8 * i)));
    return b;
}

// The bits are copied, not converted: 10.0 is 0x4024000000000000 and gives six zero bytes, then 24
// 40.
Bytes Double(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return Le(bits, 8);
}

Bytes Single(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return Le(bits, 4);
}

} // namespace

TEST(ParseTypedValue, EachFormGivesItsType)
{
    // The number of hexadecimal digits sets the width, not the value: up to two give one byte, up
    // to four give two, more give four. So 0x0A, 0x000A and 0x0000000A are all 10 in three types.
    // A plain decimal takes one byte unless a cast widens it.
    struct Case {
        const char* element;
        VARTYPE vt;
        uint64_t value; // the integer, or the bits of the real
    } cases[] = {
        {"10", VT_UI1, 10},
        {"  10\t", VT_UI1, 10},
        {"(int)10", VT_UI4, 10},
        {" (int) 10 ", VT_UI4, 10},
        {"(short)10", VT_UI2, 10},
        {"0x0A", VT_UI1, 10},
        {"0x000A", VT_UI2, 10},
        {"0x0000000A", VT_UI4, 10},
        {"0x1FF", VT_UI2, 0x1FF},
        {"0x12345", VT_UI4, 0x12345},
        {"0x", VT_UI1, 0},
        {"1e5", VT_UI1, 1},       // holds a hex letter: read as the decimal 1
        {"10f", VT_UI1, 10},
        {"abc", VT_UI1, 0},
        {"1-2", VT_UI1, 1},       // the C runtime's reading stops at the second sign
        {"+-3", VT_UI1, 0},
        {"-", VT_UI1, 0},
        {"\"prova\"", VT_NULL, 0},
        {"", VT_NULL, 0},
        {"1 2", VT_NULL, 0},
        {"(int)0x10", VT_NULL, 0},
        {"-0x10", VT_NULL, 0},
        {"(long)1", VT_NULL, 0},
        {"1.5.5g", VT_NULL, 0},
    };
    for (const Case& c : cases) {
        VARIANT v;
        VARIANT& r = ParseTypedValue(v, c.element);
        EXPECT_EQ(&r, &v);
        ASSERT_EQ(v.vt, c.vt) << c.element;
        // The type was asserted just before, so the member read is the one that was set. VT_NULL
        // compares as 0.
        const uint64_t got = c.vt == VT_UI1 ? v.bVal : c.vt == VT_UI2 ? v.uiVal : c.vt == VT_UI4 ? v.ulVal : 0;
        EXPECT_EQ(got, c.value) << c.element;
    }

    // A real needs four bytes only with both a point and the f ending; "10f" in the table above
    // has no point and gives a byte.
    VARIANT v;
    EXPECT_EQ(ParseTypedValue(v, "1.5e3").vt, VT_R8);
    EXPECT_EQ(v.dblVal, 1500.0);
    EXPECT_EQ(ParseTypedValue(v, "-.25").vt, VT_R8);
    EXPECT_EQ(v.dblVal, -0.25);
    EXPECT_EQ(ParseTypedValue(v, "10.0f").vt, VT_R4);
    EXPECT_EQ(v.fltVal, 10.0f);
}

TEST(ParseTypedValue, IntegersSaturateThenKeepTheLowBits)
{
    // Without a cast the number is first held to 32 bits, with (int) or (short) to 64, and then
    // cut to its width. 300 is 0x12C and leaves 0x2C; 2147483648 is held at 0x7FFFFFFF and leaves
    // 0xFF; -2147483649 is held at 0x80000000 and leaves 0x00.
    struct Case {
        const char* element;
        uint64_t value;
    } cases[] = {
        {"300", 0x2C},
        {"-1", 0xFF},
        {"-129", 0x7F},
        {"2147483647", 0xFF},
        {"2147483648", 0xFF},         // saturates at INT_MAX
        {"99999999999999999999999", 0xFF},
        {"-2147483648", 0x00},
        {"-2147483649", 0x00},        // saturates at INT_MIN
        {"-99999999999999999999999", 0x00},
        {"(int)-1", 0xFFFFFFFF},
        {"(int)4294967296", 0},       // fits 64 bits: only cut
        {"(int)4294967297", 1},
        {"(int)9223372036854775807", 0xFFFFFFFF},
        {"(int)9223372036854775808", 0xFFFFFFFF},  // saturates at INT64_MAX
        {"(int)-9223372036854775808", 0},
        {"(int)-9223372036854775809", 0},          // saturates at INT64_MIN
        {"(short)-1", 0xFFFF},
        {"(short)70000", 70000 & 0xFFFF},
        {"(short)99999999999999999999999", 0xFFFF},
        {"(short)-99999999999999999999999", 0},
        {"0x10000000000000001", 1},   // hexadecimal wraps in 64 bits, then is cut
    };
    for (const Case& c : cases) {
        VARIANT v;
        ParseTypedValue(v, c.element);
        const uint64_t got = v.vt == VT_UI1 ? v.bVal : v.vt == VT_UI2 ? v.uiVal : v.ulVal;
        EXPECT_EQ(got, c.value) << c.element;
    }
}

TEST(ParseTypedValue, RealsOutOfRangeBecomeInfinities)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* element;
        float value;
    } cases[] = {
        {"1.0e39f", inf},
        {"-1.0e39f", -inf},
        {"3.5e38f", inf},
        {"1.e999f", inf},
        {"3.4e38f", 3.4e38f},
        // The usual decimal form of the largest float rounds to it.
        {"3.4028235e38f", std::numeric_limits<float>::max()},
        {"-3.4028235e38f", -std::numeric_limits<float>::max()},
        {"3.4028235677973362e38f", std::numeric_limits<float>::max()},
        {"3.4028235677973366e38f", inf}, // halfway: rounds to even, the infinity
        {"3.4028236e38f", inf},
        {"-3.4e38f", -3.4e38f},
        {"1.0e-50f", 0.0f},
    };
    for (const Case& c : cases) {
        VARIANT v;
        ASSERT_EQ(ParseTypedValue(v, c.element).vt, VT_R4) << c.element;
        EXPECT_EQ(v.fltVal, c.value) << c.element;
    }
    VARIANT v;
    // A sign makes the difference here: "-1e999" has no point either, yet is read as a double,
    // while "1e5" gives a byte.
    ParseTypedValue(v, "-1e999");
    EXPECT_EQ(v.dblVal, -std::numeric_limits<double>::infinity());
}

TEST(BuildBinaryMessage, ListsGiveTheirExactBytes)
{
    // Elements are packed without padding: the second list takes 1 + 4 + 2 + 1 + 2 + 4 = 14 bytes.
    // In "6,1.0e39f" the float overflows to infinity, 0x7F800000, written low byte first.
    struct Case {
        const char* list;
        Bytes bytes;
    } cases[] = {
        {"6", {0x06}},
        {"10,(int)10,(short)10,0x0A,0x000A,0x0000000A",
         {0x0A, 0x0A, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x0A, 0x0A, 0x00, 0x0A, 0x00, 0x00, 0x00}},
        {"10.0", Double(10.0)},
        {"10.0f", Single(10.0f)},
        {"300", {0x2C}},
        {"-1", {0xFF}},
        {"(int)-1", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"0x1FF", {0xFF, 0x01}},
        {"0x12345", {0x45, 0x23, 0x01, 0x00}},
        {"1e5", {0x01}},
        {"1.5e3", Double(1500.0)},
        {" 7 , 8 ", {0x07, 0x08}},
        {"6,1.0e39f", {0x06, 0x00, 0x00, 0x80, 0x7F}},
        {"1e39f", {0x01}},                  // a hex letter again: form 2
    };
    for (const Case& c : cases) {
        std::optional<Bytes> got = Build(c.list);
        ASSERT_TRUE(got) << c.list;
        EXPECT_EQ(*got, c.bytes) << c.list;
    }
}

TEST(BuildBinaryMessage, MalformedListsAreRefused)
{
    // A comma always separates two elements, so "1," and ",1" hold an empty one and are refused,
    // as is the empty list.
    for (const char* list : {"1,,2", "1,", ",1", "\"abc\"", "1,2,x y", "", " ", "(int)", "1;2"})
        EXPECT_FALSE(Build(list)) << list;
}

TEST(BuildBinaryMessage, StartsAtTheWriterStartEachTime)
{
    // One writer serves all three calls. Had the second message been appended, the position would
    // be 5 and the first byte still 1.
    CDataWriter w;
    CaptureStdout([&] {
        EXPECT_TRUE(BuildBinaryMessage("1,2,3,4", w));
        EXPECT_TRUE(BuildBinaryMessage("9", w));
    });
    EXPECT_EQ(w.pos, 1u);
    EXPECT_EQ(w.storage[0], 9);
    // A refused list leaves the position after what was written before it.
    CaptureStdout([&] { EXPECT_FALSE(BuildBinaryMessage("5,6,bad!", w)); });
    // The 5 and the 6 were written before the bad element was met. A caller must therefore go by
    // the return value: the position alone does not show a refusal.
    EXPECT_EQ(w.pos, 2u);
}
