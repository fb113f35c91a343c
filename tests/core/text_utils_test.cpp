/*
 * Checks the narrow and wide text helpers: case-blind comparison, splitting, number parsing,
 * folder listing and expansion of %NAME% variables. Most tests run a table through one loop that
 * streams the input on failure, so a failing row can be identified. The folder tests create
 * entries under the test temp directory, and the environment test sets process-wide variables that
 * it does not restore.
 */
#include "core/text_utils.h"

#include "core/utf_convert.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(StrIEqual, Table)
{
    struct Case { const char* a; const char* b; bool equal; };
    // '[' and '{', like '@' and '`', differ by 0x20 just as 'A' and 'a' do, so a fold that merely
    // ignored that bit would wrongly match them.
    const Case cases[] = {
        {"Start", "START", true},
        {"Start", "Start ", false},
        {"", "", true},
        {"help", "HeLp", true},
        {"a", "", false},
        {"\xc3\xa9", "\xc3\x89", false},  // only A-Z fold
        {"[", "{", false},
        {"@", "`", false},
        {"Z", "z", true},
    };
    // Each pair is compared both ways round, since the result must not depend on argument order.
    for (const Case& c : cases) {
        EXPECT_EQ(StrIEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(StrIEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_FALSE(StrIEqual("x", nullptr));
}

TEST(WStrIEqual, Table)
{
    struct Case { const wchar_t* a; const wchar_t* b; bool equal; };
    const Case cases[] = {
        {L"Upgrade", L"upgrade", true},
        {L"Sec-WebSocket-Key", L"sec-websocket-key", true},
        {L"\u00e9", L"\u00c9", false},
        {L"Host", L"Host:", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WStrIEqual(c.a, c.b), c.equal) << c.a;
}

TEST(Split, Table)
{
    using V = std::vector<std::string>;
    struct Case { const char* text; char sep; bool drop; V parts; };
    // Without drop, n separators give n + 1 parts: " a  b " has four blanks and yields five parts,
    // three of them empty. So empty text gives one empty part, and no parts at all with drop.
    const Case cases[] = {
        {"a b", ' ', false, {"a", "b"}},
        {" a  b ", ' ', true, {"a", "b"}},
        {" a  b ", ' ', false, {"", "a", "", "b", ""}},
        {"a,,b", ',', false, {"a", "", "b"}},
        {"a,,b", ',', true, {"a", "b"}},
        {"", ',', false, {""}},
        {"", ',', true, {}},
        {"a,", ',', false, {"a", ""}},
        {",", ',', false, {"", ""}},
        {"abc", ',', false, {"abc"}},
        {"GET /index.html HTTP/1.1", ' ', false, {"GET", "/index.html", "HTTP/1.1"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Split(c.text, c.sep, c.drop), c.parts) << '"' << c.text << "\" drop " << c.drop;
}

TEST(SplitW, KeepsEmptyParts)
{
    using V = std::vector<std::wstring>;
    EXPECT_EQ(SplitW(L"tcp:127.0.0.1:80", L':'), (V{L"tcp", L"127.0.0.1", L"80"}));
    EXPECT_EQ(SplitW(L"a::b:", L':'), (V{L"a", L"", L"b", L""}));
    EXPECT_EQ(SplitW(L"", L':'), (V{L""}));
}

TEST(ParseNumberW, Table)
{
    // In these rows widthClass is 1 for decimal text of whatever size, while hex gives 1, 2 or 4
    // with growing length: 0x1F, 0x123, 0x12345.
    struct Case { const wchar_t* text; int64_t value; uint32_t widthClass; };
    // Parsing skips leading blanks, takes at most one sign and stops at the first character that
    // is no digit. The 0x prefix counts only without a sign and right at the start of the number:
    // "-0x10" and "00x5" both read zeros, stop at the x and give 0.
    const Case cases[] = {
        {L"  -42", -42, 1},
        {L"0x1F", 31, 1},
        {L"0x123", 291, 2},
        {L"0x1234", 0x1234, 2},
        {L"0x12345", 74565, 4},
        {L"0xFFFFFFFF", 0xFFFFFFFF, 4},
        {L"-0x10", 0, 1},
        {L"0x", 0, 1},
        {L"1 2", 1, 1},
        {L"", 0, 1},
        {L"abc", 0, 1},
        {L"12ab", 12, 1},
        {L"+7", 7, 1},
        {L"\t 99", 99, 1},
        {L"--5", 0, 1},
        {L"5-", 5, 1},
        {L"00x5", 0, 1},
        {L"1x5", 1, 1},
        {L"0xabcdef", 0xabcdef, 4},
        {L"0x1g", 1, 1},
        {L"- 5", 0, 1},
        {L"123456", 123456, 1},
        {L"0x0x1", 0, 1},
        {L"18446744073709551615", -1, 1},  // wraps in 64 bits, no check
    };
    for (const Case& c : cases) {
        // No row expects 99, so a call that fails to write the width class is caught.
        uint32_t cls = 99;
        EXPECT_EQ(ParseNumberW(c.text, &cls), c.value) << c.text;
        EXPECT_EQ(cls, c.widthClass) << c.text;
        // The width pointer is optional, and leaving it out must not change the value.
        EXPECT_EQ(ParseNumberW(c.text), c.value) << c.text;
    }
}

TEST(ListFolderFiles, MissingEmptyAndFull)
{
    fs::path dir = TestTmpDir() / "list";
    std::vector<std::wstring> names{L"stale"};
    // A missing folder gives -1 and an empty one 0; both clear what the caller's vector held
    // before.
    EXPECT_EQ(ListFolderFiles(dir.wstring().c_str(), names), -1);
    EXPECT_TRUE(names.empty());

    fs::create_directories(dir);
    names = {L"stale"};
    EXPECT_EQ(ListFolderFiles(dir.wstring().c_str(), names), 0);
    EXPECT_TRUE(names.empty());

    std::ofstream(dir / "run_1.dat") << "x";
    std::ofstream(dir / "r\xc3\xa9sum\xc3\xa9.txt") << "x";
    fs::create_directory(dir / "sub");
    // The result is a status, not a count: it stays 0 with three entries. Subfolders are listed
    // along with files.
    EXPECT_EQ(ListFolderFiles(dir.wstring().c_str(), names), 0);
    // Directory iteration has no specified order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"run_1.dat", L"r\u00e9sum\u00e9.txt", L"sub"}));

    std::vector<std::string> narrow;
    EXPECT_EQ(ListFolderFilesA(dir.c_str(), narrow), 0);
    std::sort(narrow.begin(), narrow.end());
    EXPECT_EQ(narrow, (std::vector<std::string>{"run_1.dat", "r\xc3\xa9sum\xc3\xa9.txt", "sub"}));
}

TEST(ListFolderFiles, UnlistableThrows)
{
    fs::path file = TestTmpDir() / "plainfile";
    std::ofstream(file) << "x";
    std::vector<std::string> names;
    // A path that exists but is no folder throws, unlike a missing one, which returns -1.
    EXPECT_THROW(ListFolderFilesA(file.c_str(), names), fs::filesystem_error);
    std::vector<std::wstring> wide;
    EXPECT_THROW(ListFolderFiles(file.wstring().c_str(), wide), fs::filesystem_error);
}

TEST(ExpandEnvVars, Table)
{
    setenv("TOVRIN_T", "C:\\T", 1);
    setenv("TOVRIN_NESTED", "%TOVRIN_T%/n", 1);
    setenv("TOVRIN_WIDE", "\xc3\xa9t\xc3\xa9", 1);
    setenv("TOVRIN_EMPTY", "", 1);
    // This value contains its own name, and PING and PONG below name each other, so expansion
    // would never finish without a limit on its steps.
    setenv("TOVRIN_SELF", "a%TOVRIN_SELF%", 1);
    setenv("TOVRIN_PING", "%TOVRIN_PONG%", 1);
    setenv("TOVRIN_PONG", "%TOVRIN_PING%", 1);
    unsetenv("TOVRIN_UNSET");
    struct Case { const char* in; const char* out; };
    // Values are expanded again, as TOVRIN_NESTED shows. An unset name vanishes, but "%1%" stays
    // as written. In "50%%TOVRIN_T%" the first percent sign is kept as text and the second opens
    // the name.
    const Case cases[] = {
        {"%TOVRIN_T%\\x", "C:\\T\\x"},
        {"%TOVRIN_UNSET%\\x", "\\x"},
        {"%1%", "%1%"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"%TOVRIN_T", "%TOVRIN_T"},
        {"", ""},
        {"plain/path", "plain/path"},
        {"%TOVRIN_NESTED%", "C:\\T/n"},
        {"%TOVRIN_T%-%TOVRIN_T%", "C:\\T-C:\\T"},
        {"x%TOVRIN_EMPTY%y", "xy"},
        {"%TOVRIN_WIDE%/d", "\xc3\xa9t\xc3\xa9/d"},
        {"50%%TOVRIN_T%", "50%C:\\T"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExpandEnvVars(std::string(c.in)), c.out) << c.in;
        std::wstring win, wout;
        Utf8ToWide(c.in, win);
        Utf8ToWide(c.out, wout);
        EXPECT_EQ(ExpandEnvVars(win), wout) << c.in;
    }
    // Environment values hold UTF-8 and must be decoded for the wide form, not widened byte by
    // byte.
    EXPECT_EQ(ExpandEnvVars(std::wstring(L"%TOVRIN_WIDE%\\%TOVRIN_T%")), L"\u00e9t\u00e9\\C:\\T");
    EXPECT_EQ(ExpandEnvVars(std::wstring(L"%1% 100%")), L"%1% 100%");

    // Self-references end: the text grows by a bounded number of steps.
    std::string self = ExpandEnvVars(std::string("%TOVRIN_SELF%"));
    EXPECT_EQ(self.substr(0, 3), "aaa");
    EXPECT_LT(self.size(), 200u);
    std::wstring ping = ExpandEnvVars(std::wstring(L"%TOVRIN_PING%"));
    // Each step swaps one name for the other, so the step limit decides which is left; either is
    // accepted.
    EXPECT_TRUE(ping == L"%TOVRIN_PING%" || ping == L"%TOVRIN_PONG%");
}
