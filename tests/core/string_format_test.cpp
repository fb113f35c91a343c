/*
 * Pins down the printf-like formatting of StringFormat, which returns UTF-8 bytes, and
 * WStringFormat, which returns wide text, by comparing results with literals. The expected integer
 * widths follow Windows, whatever the platform's own long is. The two differ on failure: the
 * narrow one throws std::runtime_error, the wide one returns the text produced before the failing
 * directive. The tests share no state, so they can run in any order.
 */
#include "core/string_format.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(StringFormat, Basics)
{
    EXPECT_EQ(StringFormat("plain"), "plain");
    EXPECT_EQ(StringFormat("%s", ""), "");
    EXPECT_EQ(StringFormat("\"%s\":", "key"), "\"key\":");
    EXPECT_EQ(StringFormat("%02X", 10u), "0A");
    EXPECT_EQ(StringFormat("\\u%04x", uint16_t(0x1f)), "\\u001f");
    EXPECT_EQ(StringFormat("%g", 0.5), "0.5");
    EXPECT_EQ(StringFormat("Line %d Col %d\n", 3, 4), "Line 3 Col 4\n");
    // The star takes 3 as the width of an empty string, leaving three blanks before the caret.
    EXPECT_EQ(StringFormat("\n%*s^\n", 3, ""), "\n   ^\n");
    EXPECT_EQ(StringFormat("%u.%u.%u.%u", 127, 0, 0, 1), "127.0.0.1");
    EXPECT_EQ(StringFormat("%llu", uint64_t(1) << 40), "1099511627776");
    EXPECT_EQ(StringFormat("%-4s|%4s|%.2s", "a", "b", "xyz"), "a   |   b|xy");
}

TEST(StringFormat, WindowsWidths)
{
    // "%lu" is 32-bit: a 64-bit value is cut to the width the format names.
    EXPECT_EQ(StringFormat("%lu", uint64_t(0x100000005)), "5");
    EXPECT_EQ(StringFormat("%hhu", 0x1ff), "255");
    EXPECT_EQ(StringFormat("%d", -1), "-1");
    EXPECT_EQ(StringFormat("%u", -1), "4294967295");
    EXPECT_EQ(StringFormat("%I64d", int64_t(-5000000000)), "-5000000000");
    // Only the low 32 bits count: -5000000000 + 4294967296 = -705032704, and 0x1000000ff keeps
    // 0xff.
    EXPECT_EQ(StringFormat("%I32d|%I32x", int64_t(-5000000000), uint64_t(0x1000000ff)), "-705032704|ff");
    EXPECT_EQ(StringFormat("%Iu", uint64_t(1) << 40), "1099511627776");
}

TEST(StringFormat, NulCharacterStaysInside)
{
    std::string s = StringFormat("%c", 0);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], '\0');
}

TEST(StringFormat, BadFormatThrows)
{
    EXPECT_THROW(StringFormat("%d"), std::runtime_error);
    EXPECT_THROW(StringFormat("%s", 5), std::runtime_error);
    EXPECT_THROW(StringFormat("%n", 5), std::runtime_error);
    try {
        StringFormat("%");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error during formatting.");
    }
}

TEST(WStringFormat, PercentSIsWide)
{
    EXPECT_EQ(WStringFormat(L"%s\n", L"w\u00e9"), L"w\u00e9\n");
    EXPECT_EQ(WStringFormat(L"[%s.%06lu] ", L"17/12/2026 09:21:52", 123456ul), L"[17/12/2026 09:21:52.123456] ");
    // Both %hs and %S take narrow text here, decoded as UTF-8: the bytes C3 A9 become one wide
    // character.
    EXPECT_EQ(WStringFormat(L"%hs|%S", "n\xc3\xa9", "x"), L"n\u00e9|x");
    EXPECT_EQ(WStringFormat(L"%c%c", L'\u00e9', 'a'), L"\u00e9a");
    EXPECT_EQ(WStringFormat(L"%%s %d", 7), L"%s 7");
    EXPECT_EQ(WStringFormat(L"%u.%u.%u.%u:%u", 10, 0, 0, 2, uint16_t(8080)), L"10.0.0.2:8080");
}

TEST(WStringFormat, StopsAtNulAndGrows)
{
    // The wide result ends at the first NUL, whereas StringFormat keeps it as a character.
    EXPECT_EQ(WStringFormat(L"%c", 0), L"");
    std::wstring big(1000, L'x');
    EXPECT_EQ(WStringFormat(L"%s!", big), big + L"!");
}

TEST(WStringFormat, NeverThrows)
{
    EXPECT_EQ(WStringFormat(L"a%d"), L"a");
    EXPECT_EQ(WStringFormat(L"%s", L"\xD800"), L"\xD800");
    EXPECT_EQ(WStringFormat(L"%*d", 1 << 30, 1), L"");
}

TEST(StringFormat, StarWidthAndPrecision)
{
    EXPECT_EQ(StringFormat("[%*d]", 4, 7), "[   7]");
    // A negative star width means left-aligned in its absolute value; a negative star precision,
    // below, counts as none given.
    EXPECT_EQ(StringFormat("[%*d]", -4, 7), "[7   ]");
    EXPECT_EQ(StringFormat("[%.*s]", 2, "abcd"), "[ab]");
    EXPECT_EQ(StringFormat("[%.*s]", -1, "abcd"), "[abcd]");
    EXPECT_EQ(StringFormat("[%*.*f]", 6, 2, 3.14159), "[  3.14]");
    EXPECT_EQ(StringFormat("[%05d|%-3u|%+d|%#x|%o]", 42, 1u, 5, 255, 8), "[00042|1  |+5|0xff|10]");
    EXPECT_EQ(StringFormat("[0x%0*X] %s\n", 2, uint8_t(6), "binjson"), "[0x06] binjson\n");
    EXPECT_EQ(WStringFormat(L"exit=%lld 0x%X %s", int64_t(-1), 0x1ABu, L"p"), L"exit=-1 0x1AB p");
    // The star consumes 5 as the width, so nothing is left for the value itself.
    EXPECT_THROW(StringFormat("%*d", 5), std::runtime_error);
    EXPECT_THROW(StringFormat("%*d", "x", 5), std::runtime_error);
}

TEST(StringFormat, LargestWidthsAndPrecisionsAreRefused)
{
    EXPECT_THROW(StringFormat("%2147483647d", 5), std::runtime_error);
    EXPECT_THROW(StringFormat("%.2147483647f", 1.0), std::runtime_error);
    EXPECT_THROW(StringFormat("%*d", 2147483647, 5), std::runtime_error);
    EXPECT_THROW(StringFormat("%.*u", 2147483647, 5u), std::runtime_error);
    EXPECT_EQ(WStringFormat(L"a%2147483647x", 5u), L"a");
}

TEST(StringFormat, PrecisionBoundsTheReadOfAStringWithoutNul)
{
    // None of these arrays ends in NUL, so the precision must also bound the read, not just the
    // output.
    const char bytes[4] = {'a', 'b', 'c', 'd'};
    const wchar_t wide[3] = {L'x', L'\u00e9', L'z'};
    const char utf8[5] = {'n', '\xc3', '\xa9', 'q', 'r'};
    EXPECT_EQ(StringFormat("[%.*s]", 4, bytes), "[abcd]");
    EXPECT_EQ(StringFormat("[%.3s]", bytes), "[abc]");
    // Narrow output counts precision in UTF-8 bytes: 1 + 2 + 1 = 4. With 2, the two-byte character
    // no longer fits after "x" and is dropped whole.
    EXPECT_EQ(StringFormat("[%.*ls]", 4, wide), "[x\xc3\xa9z]");
    EXPECT_EQ(StringFormat("[%.2ls]", wide), "[x]");  // no half character
    EXPECT_EQ(WStringFormat(L"[%.*s]", 3, wide), L"[x\u00e9z]");
    // Wide output counts characters instead: 4 of them use up all 5 bytes.
    EXPECT_EQ(WStringFormat(L"[%.*hs]", 4, utf8), L"[n\u00e9qr]");
    EXPECT_EQ(WStringFormat(L"[%.2hs]", utf8), L"[n\u00e9]");
    EXPECT_EQ(StringFormat("[%.9s]", "ab"), "[ab]");
}
