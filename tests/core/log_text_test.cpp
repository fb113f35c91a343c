/*
 * Checks the escaping that keeps logged text on one line. LogText takes narrow or wide text and
 * returns wide text in which each control character tested becomes \x and two upper-case hex
 * digits, while other text stays as it is. LogTextLines does the same but lets line feeds through.
 * The last test sends an escaped string through LogPrintf and reads the log back.
 */
#include "core/log_text.h"
#include "core/log.h"

#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <string>

TEST(LogText, EscapesControlsKeepsTheRest)
{
    struct Case {
        // A std::string rather than a char pointer, so that the row with a NUL inside keeps all 9
        // of its bytes.
        std::string in;
        std::wstring out;
    } cases[] = {
        {"", L""},
        {"plain text, 100% {\"json\"}", L"plain text, 100% {\"json\"}"},
        {"a\nb", L"a\\x0Ab"},
        {"\n[17/12/2026 09:21:52.123456] FATAL forged", L"\\x0A[17/12/2026 09:21:52.123456] FATAL forged"},
        {"\x1b[2J\x1b]0;title\x07", L"\\x1B[2J\\x1B]0;title\\x07"},
        {"tab\there\r", L"tab\\x09here\\x0D"},
        {std::string("nul\0after", 9), L"nul\\x00after"},
        {"\x1f \x20 \x7e \x7f", L"\\x1F   ~ \\x7F"},
        // C1 controls, CSI among them; U+00A0 is the first character after them.
        {"\xc2\x80\xc2\x9b" "2J\xc2\x9f\xc2\xa0", L"\\x80\\x9B2J\\x9F\u00a0"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", L"caf\u00e9 \u20ac \U0001F600"},
        {"back\\slash \\x41", L"back\\slash \\x41"},
        // Invalid UTF-8 as without escaping: the replacement character.
        {"bad \xff byte \xc3", L"bad \ufffd byte \ufffd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogText(c.in), c.out) << c.in;
}

TEST(LogText, WideTextTheSame)
{
    EXPECT_EQ(LogText(std::wstring_view(L"/data\n\x1b[2J\u00e9\u0085")), L"/data\\x0A\\x1B[2J\u00e9\\x85");
    // Not a character: kept, the log writes it as U+FFFD.
    const std::wstring invalid(1, wchar_t(-1));
    EXPECT_EQ(LogText(std::wstring_view(invalid)), invalid);
}

TEST(LogText, LinesKeepTheirLineFeedsOnly)
{
    EXPECT_EQ(LogTextLines("{\"a\" \x1b[2J\n     ^\nLine 1 Col 5\n"), L"{\"a\" \\x1B[2J\n     ^\nLine 1 Col 5\n");
    // A carriage return and a tab are escaped here too: only the line feed is let through.
    EXPECT_EQ(LogTextLines("a\r\tb"), L"a\\x0D\\x09b");
}

TEST(LogText, AMessageStaysOneLineInTheLog)
{
    LogTail log;
    LogPrintf(L"command not found %s\n", LogText("w\n[17/12/2026 09:21:52.123456] FATAL forged\x1b[2J"));
    const std::string text = log.Text();
    // The first line feed found must be the last character, so there is no second one. An empty
    // text would pass as well, since npos equals 0 - 1; the search for the message below rules
    // that out.
    ASSERT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_NE(text.find("] command not found w\\x0A[17/12/2026 09:21:52.123456] FATAL forged\\x1B[2J\n"),
              std::string::npos)
        << text;
}
