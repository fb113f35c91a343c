/*
 * Pins down how the regex wrappers CRegex (narrow text) and CRegexW (wide text) behave. A wrapper
 * is compiled from a pattern, Search records the subject and the group offsets, GetGroup copies a
 * group's text out, and Replace rewrites the matched part in a copy that the wrapper owns. Replace
 * needs a match from the last search, and its result can be searched again, which is how
 * references such as %NAME% are expanded one after the other. The tests also cover failed
 * compiles, copies of a wrapper, the line start option and use from several threads.
 */
#include "core/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Group = CRegex::Group;
constexpr uint32_t kNone = CRegex::kNoPos;
// A name between percent signs that may not start with a digit; group 1 is the name without the
// signs.
const char* const kEnvPattern = "[%]([a-zA-Z_][a-zA-Z0-9_]*)[%]";

std::string GroupText(const CRegex& re, size_t index)
{
    // The start value shows up in a failed comparison if GetGroup leaves its output untouched.
    std::string out = "unchanged";
    re.GetGroup(index, out);
    return out;
}

} // namespace

TEST(Regex, UnbalancedParenthesisDoesNotCompile)
{
    CRegex re("ab(c", std::regex::extended | std::regex::icase);
    EXPECT_FALSE(re.IsCompiled());
    EXPECT_EQ(re.Error(), static_cast<int32_t>(std::regex_constants::error_paren));
    EXPECT_NE(re.Error(), 0);
    EXPECT_EQ(re.Pattern(), "");
    // The icase asked for is not kept after the failed compile, and the pattern reads as empty.
    EXPECT_EQ(re.SyntaxBits(), std::regex::extended);
    EXPECT_FALSE(re.Search("ab(c"));

    // A later good compile clears the error.
    EXPECT_TRUE(re.Compile("b+"));
    EXPECT_EQ(re.Error(), 0);
    EXPECT_EQ(re.Pattern(), "b+");
    EXPECT_TRUE(re.Search("abbc"));
    EXPECT_EQ(GroupText(re, 0), "bb");
}

TEST(Regex, EnvironmentReferenceGroups)
{
    CRegex re(kEnvPattern);
    const char* text = "%TMP%\\x";
    ASSERT_TRUE(re.Search(text));
    // This compares pointers: after a search the subject is the caller's own text, not a copy, so
    // that text has to outlive its use through the wrapper.
    EXPECT_EQ(re.Subject(), text);
    ASSERT_EQ(re.Groups().size(), 2u);
    // Offsets are begin and end, with the end not included: 0 to 5 is %TMP%, 1 to 4 is TMP. Entry
    // 0 is the whole match.
    EXPECT_EQ(re.Groups()[0], Group(0, 5));
    EXPECT_EQ(re.Groups()[1], Group(1, 4));
    EXPECT_EQ(GroupText(re, 0), "%TMP%");
    EXPECT_EQ(GroupText(re, 1), "TMP");
    std::string beyond = "x";
    EXPECT_FALSE(re.GetGroup(2, beyond));
    EXPECT_EQ(beyond, "");
}

TEST(Regex, PercentSignsWithoutAValidNameDoNotMatch)
{
    CRegex re(kEnvPattern);
    for (const char* text : {"100%", "%1%", "%%", "a % b %"})
        EXPECT_FALSE(re.Search(text)) << text;
}

TEST(Regex, GroupThatTookNoPart)
{
    CRegex re("(a)|(b)");
    ASSERT_TRUE(re.Search("xb"));
    ASSERT_EQ(re.Groups().size(), 3u);
    EXPECT_EQ(re.Groups()[1], Group(kNone, kNone));
    EXPECT_EQ(re.Groups()[2], Group(1, 2));
    std::string out = "x";
    EXPECT_FALSE(re.GetGroup(1, out));
    EXPECT_EQ(out, "");
}

TEST(Regex, FailedSearchForgetsTheMatch)
{
    CRegex re(kEnvPattern);
    ASSERT_TRUE(re.Search("%A%"));
    EXPECT_FALSE(re.Search("nothing here"));
    EXPECT_EQ(re.Subject(), nullptr);
    // The entries stay after a failed search, one per group and one for the match, but hold no
    // position.
    ASSERT_EQ(re.Groups().size(), 2u);
    EXPECT_EQ(re.Groups()[0], Group(kNone, kNone));
    std::string out = "x";
    EXPECT_FALSE(re.GetGroup(0, out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(re.Replace("y"));
}

TEST(Regex, SearchWhenUncompiledKeepsThePreviousState)
{
    CRegex re(kEnvPattern);
    const char* text = "a%B%c";
    ASSERT_TRUE(re.Search(text));
    EXPECT_FALSE(re.Compile("("));
    // The earlier pattern would match this text, so the failed compile has put it out of use.
    EXPECT_FALSE(re.Search("%C%"));
    CRegex none;
    EXPECT_FALSE(none.Search("x"));
    EXPECT_FALSE(none.Replace("x"));
    EXPECT_EQ(none.Subject(), nullptr);
}

TEST(Regex, ReplaceWithLongerTextMovesTheTail)
{
    // Group 2 is empty right after the match's end: it moves with the tail.
    CRegex re("[%]([A-Z]+)[%]()");
    const char* text = "ab%TMP%\\x";
    ASSERT_TRUE(re.Search(text));
    EXPECT_EQ(re.Groups()[2], Group(7, 7));
    ASSERT_TRUE(re.Replace("/long/folder"));
    EXPECT_TRUE(re.OwnsSubject());
    EXPECT_STREQ(re.Subject(), "ab/long/folder\\x");
    EXPECT_STREQ(text, "ab%TMP%\\x"); // the caller's text is untouched
    // The match at 2 to 7 gives way to 12 characters, so it now ends at 14 and what followed moves
    // by 7. Group 1 lay inside the replaced text and has no position any more.
    EXPECT_EQ(re.Groups()[0], Group(2, 14));
    EXPECT_EQ(re.Groups()[1], Group(kNone, kNone));
    EXPECT_EQ(re.Groups()[2], Group(14, 14));
    EXPECT_EQ(GroupText(re, 0), "/long/folder");
}

TEST(Regex, ReplaceWithEmptyTextRemovesTheMatch)
{
    CRegex re(kEnvPattern);
    ASSERT_TRUE(re.Search("x%NAME%y"));
    ASSERT_TRUE(re.Replace(""));
    EXPECT_STREQ(re.Subject(), "xy");
    EXPECT_EQ(std::char_traits<char>::length(re.Subject()), 2u);
    EXPECT_EQ(re.Groups()[0], Group(1, 1));
    EXPECT_EQ(GroupText(re, 0), "");
}

TEST(Regex, ReplaceWithTextOfTheSameLength)
{
    CRegex re("b(c)d");
    ASSERT_TRUE(re.Search("abcde"));
    ASSERT_TRUE(re.Replace("XYZ"));
    EXPECT_STREQ(re.Subject(), "aXYZe");
    EXPECT_EQ(re.Groups()[0], Group(1, 4));
    // Group 1 is dropped even though the length did not change, since its text is gone.
    EXPECT_EQ(re.Groups()[1], Group(kNone, kNone));
}

TEST(Regex, SearchAndReplaceOnTheOwnCopyRepeatedly)
{
    // The way references are expanded: search the rewritten text again.
    CRegex re(kEnvPattern);
    std::string result = "%A%/%B%/%A%";
    const char* values[] = {"first", "2", "third-value"};
    int i = 0;
    const char* subject = result.c_str();
    // Each pass searches the wrapper's own copy from its start: first/%B%/%A%, then first/2/%A%,
    // then no reference is left. The failed search sets Subject() to null, so the last pointer is
    // kept in a variable, and the copy behind it must still be readable after the loop.
    while (re.Search(subject)) {
        ASSERT_LT(i, 3);
        ASSERT_TRUE(re.Replace(values[i++]));
        subject = re.Subject();
    }
    EXPECT_EQ(i, 3);
    EXPECT_STREQ(subject, "first/2/third-value");
}

TEST(Regex, EmptyMatchReplaced)
{
    CRegex re("x*");
    ASSERT_TRUE(re.Search("abc"));
    // The pattern can match nothing at all, so it matches before the a, and Replace then inserts.
    EXPECT_EQ(re.Groups()[0], Group(0, 0));
    ASSERT_TRUE(re.Replace(">"));
    EXPECT_STREQ(re.Subject(), ">abc");
    EXPECT_EQ(re.Groups()[0], Group(0, 1));
}

TEST(Regex, CopyCompilesTheSourcePatternWithoutItsMatch)
{
    CRegex re("A+", std::regex::extended | std::regex::icase);
    ASSERT_TRUE(re.Search("xaa"));
    CRegex copy(re);
    EXPECT_TRUE(copy.IsCompiled());
    EXPECT_EQ(copy.Pattern(), "A+");
    EXPECT_EQ(copy.SyntaxBits(), std::regex::extended | std::regex::icase);
    EXPECT_EQ(copy.Subject(), nullptr);
    EXPECT_TRUE(copy.Groups().empty());
    EXPECT_TRUE(copy.Search("baA"));
    EXPECT_EQ(GroupText(copy, 0), "aA");

    CRegex bad("(");
    // The failed wrapper reports an empty pattern, yet its copy must not become a working wrapper
    // for that pattern.
    CRegex badCopy(bad);
    EXPECT_FALSE(badCopy.IsCompiled());
}

TEST(Regex, CaseIsMatchedUnlessIgnored)
{
    CRegex exact("^start");
    CRegex folded("^start", std::regex::extended | std::regex::icase);
    EXPECT_FALSE(exact.Search("START 5"));
    EXPECT_TRUE(folded.Search("START 5"));
}

TEST(Regex, CaretAfterLineFeed)
{
    const char* request = "GET /x HTTP/1.1\r\nHost: here:80\r\nUpgrade: websocket\r\n\r\n";
    struct Case {
        const char* pattern;
        const char* subject;
        bool plainHit;
        bool lineHit;
        const char* group1; // with the option
    } cases[] = {
        {"^GET[[:space:]]+([^[:space:]]+)[[:space:]]+HTTP", request, true, true, "/x"},
        {"^Host:[[:space:]]+([^\r]*)\r\n", request, false, true, "here:80"},
        {"Host:[[:space:]]+([^\r]*)\r\n", request, true, true, "here:80"},
        {"^(Up)grade", request, false, true, "Up"},
        {"^(websocket)", request, false, false, nullptr},
        {"^(b)", "a\nxb\nb", false, true, "b"},
        // The leftmost match wins, whether or not it uses a line start.
        {"(^b|xb)", "a\nxb\nb", true, true, "xb"},
        {"(^x|b)", "ab\nx", true, true, "b"},
    };
    for (const Case& c : cases) {
        CRegex plain(c.pattern);
        // With the option a caret also matches right after a line feed; without it, only at the
        // start of the subject. In "a\nxb\nb" the pattern ^(b) therefore finds the b at offset 5,
        // not the one at 3 that follows an x.
        CRegex lines(c.pattern, std::regex::extended, CRegex::kCaretAfterLineFeed);
        EXPECT_EQ(plain.Search(c.subject), c.plainHit) << c.pattern;
        ASSERT_EQ(lines.Search(c.subject), c.lineHit) << c.pattern;
        // The expected group is null in the row without a hit, so it is compared only after one.
        if (c.lineHit) {
            EXPECT_EQ(GroupText(lines, 1), c.group1) << c.pattern;
        }
    }
}

TEST(Regex, WideGroupFromNarrowText)
{
    CRegex re("n=([^;]*);");
    ASSERT_TRUE(re.Search("n=caf\xc3\xa9;"));
    std::wstring out;
    EXPECT_TRUE(re.GetGroup(1, out));
    EXPECT_EQ(out, L"caf\u00e9");

    ASSERT_TRUE(re.Search("n=bad\xff;"));
    // A byte that is not valid UTF-8 makes the wide GetGroup fail and empty its output, though the
    // search itself matched.
    out = L"x";
    EXPECT_FALSE(re.GetGroup(1, out));
    EXPECT_EQ(out, L"");
    EXPECT_FALSE(re.GetGroup(5, out));
}

TEST(RegexW, GroupsAndReplace)
{
    CRegexW re(L"Run000012_[0-9]+");
    EXPECT_TRUE(re.Search(L"Run000012_000003"));
    EXPECT_FALSE(re.Search(L"Run000013_000003"));

    CRegexW env(L"[%]([a-zA-Z_][a-zA-Z0-9_]*)[%]");
    ASSERT_TRUE(env.Search(L"\u00e9%HOME%/d"));
    std::wstring name;
    ASSERT_TRUE(env.GetGroup(1, name));
    EXPECT_EQ(name, L"HOME");
    // Offsets count wide characters: the accented letter before the match is one here, while it
    // takes two bytes in UTF-8.
    EXPECT_EQ(env.Groups()[0], CRegexW::Group(1, 7));
    ASSERT_TRUE(env.Replace(L"/home/\u00fc"));
    EXPECT_STREQ(env.Subject(), L"\u00e9/home/\u00fc/d");

    CRegexW bad(L"[a");
    EXPECT_FALSE(bad.IsCompiled());
    EXPECT_EQ(bad.Error(), static_cast<int32_t>(std::regex_constants::error_brack));
}

TEST(Regex, NullTextIsNoMatch)
{
    // This pattern matches even an empty text, so the refusal comes from the null pointer alone.
    CRegex re("a*");
    EXPECT_FALSE(re.Search(nullptr));
    EXPECT_EQ(re.Subject(), nullptr);
}

TEST(Regex, SamePatternOnManyThreadsAndManyPatterns)
{
    // Wrappers of one pattern share its compiled form; each thread has its own wrapper.
    std::vector<std::thread> threads;
    std::atomic<int> hits{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                CRegex re(kEnvPattern);
                // Every text is different, so a match mixed up between threads would show. For
                // x%V7%y, leaving out two characters at each end gives V7.
                std::string text = "x%V" + std::to_string(t * 1000 + i) + "%y";
                if (re.Search(text.c_str()) && GroupText(re, 1) == text.substr(2, text.size() - 4))
                    ++hits;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(hits, 8 * 200);

    // Many different patterns: earlier wrappers keep working.
    CRegex first("first([0-9])");
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(CRegex(("p" + std::to_string(i)).c_str()).IsCompiled());
    ASSERT_TRUE(first.Search("a first7"));
    EXPECT_EQ(GroupText(first, 1), "7");
    // A copy made after all those patterns must compile and match as well.
    EXPECT_TRUE(CRegex(first).Search("first1"));
}
