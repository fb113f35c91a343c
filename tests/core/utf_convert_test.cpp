/*
 * Checks conversion between UTF-8 and wide text. The strict functions write into the caller's
 * container, return a pointer to the text and throw on malformed input; the lossy ones put U+FFFD
 * in its place.
 */
#include "core/utf_convert.h"

#include <gtest/gtest.h>

#include <utf8.h>

TEST(Utf8ToWide, ThreeForms)
{
    std::wstring w = L"old";
    EXPECT_EQ(Utf8ToWide(nullptr, w), nullptr);
    // Null input returns null and leaves the target as it was.
    EXPECT_EQ(w, L"old");
    EXPECT_STREQ(Utf8ToWide("", w), L"");
    EXPECT_STREQ(Utf8ToWide("a\xc3\xa9\xf0\x9f\x98\x80", w), L"a\u00e9\U0001F600");

    std::vector<wchar_t> v;
    EXPECT_STREQ(Utf8ToWide("ab", v), L"ab");
    // The vector's size includes the terminating NUL: 2 + 1.
    EXPECT_EQ(v.size(), 3u);

    WTextPool pool;
    const wchar_t* first = Utf8ToWide("GET", pool);
    for (int i = 0; i < 100; ++i)
        Utf8ToWide("/index.html", pool);
    // Pointers handed out earlier must survive the pool's growth.
    EXPECT_STREQ(first, L"GET");
    EXPECT_EQ(pool.size(), 101u);
}

TEST(Utf8ToWide, InvalidThrows)
{
    std::wstring w;
    EXPECT_THROW(Utf8ToWide("a\xff", w), utf8::invalid_utf8);
    EXPECT_THROW(Utf8ToWide("a\xc3", w), utf8::not_enough_room);
}

TEST(WideToUtf8, Converts)
{
    std::string s = "old";
    EXPECT_EQ(WideToUtf8(nullptr, s), nullptr);
    EXPECT_EQ(s, "old");
    EXPECT_STREQ(WideToUtf8(L"a\u00e9\U0001F600", s), "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_THROW(WideToUtf8(L"\xD800", s), utf8::invalid_code_point);
}

TEST(Utf8Lossy, ReplacesInvalid)
{
    // The literal is split because "\xffb" would read b as another hex digit.
    EXPECT_EQ(Utf8ToWideLossy("a\xff" "b"), L"a\uFFFDb");
    EXPECT_EQ(Utf8ToWideLossy("a\xc3"), L"a\uFFFD");
    EXPECT_EQ(WideToUtf8Lossy(L"x\xD800"), "x\xef\xbf\xbd");
}
