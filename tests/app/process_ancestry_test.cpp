/*
 * Checks two things: the walk up a chain of parent processes looking for a terminal, and the
 * building, splitting and starting of command lines. The walk reads its data through a table of
 * two lookups, so most cases run on a made-up process map and one test on the real system. Quoting
 * and splitting are checked against each other as well as against fixed texts, since a started
 * program sees its arguments correctly only if the two agree.
 */
#include "app/command_line.h"
#include "app/process_ancestry.h"

#include "core/utf_convert.h"

#include "tests/support/test_files.h"
#include "tests/support/wait_until.h"
#include "tests/support/wide_args.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A process table of pid -> (parent, module name); an id it lacks has
// parent 0 and cannot be opened.
struct FakeProcess {
    uint32_t parent;
    std::wstring name;
};

// Both lookups share one heap copy of the map, which lives as long as either of them does, so the
// table can outlast this call. An absent id answers 0 and kUnknownProcess instead of failing.
ProcessTable Table(std::map<uint32_t, FakeProcess> processes)
{
    auto shared = std::make_shared<std::map<uint32_t, FakeProcess>>(std::move(processes));
    return {[shared](uint32_t pid) {
                auto it = shared->find(pid);
                return it == shared->end() ? 0u : it->second.parent;
            },
            [shared](uint32_t pid) {
                auto it = shared->find(pid);
                return it == shared->end() ? std::wstring(kUnknownProcess) : it->second.name;
            }};
}

std::wstring Relaunch(std::vector<std::wstring> args)
{
    // Held in a named local so that argv stays valid for the whole call below.
    WideArgs wide(std::move(args));
    return RelaunchCommandLine(wide.argc(), wide.argv());
}

} // namespace

// The cyclic tables also check that the walk ends: 10 -> 11 -> 12 -> 11 must give false rather
// than loop, yet a terminal at 12 is still found. An unopenable ancestor with a recorded parent is
// passed over, while one absent from the table has parent 0 and ends the chain.
TEST(HasAncestorNamed, WalksTheAncestorsOfTheFakeTable)
{
    struct Case {
        const char* what;
        std::map<uint32_t, FakeProcess> table;
        bool inside;
    } cases[] = {
        {"parent is the terminal", {{10, {20, L"tovrin"}}, {20, {1, L"WindowsTerminal.exe"}}, {1, {0, L"init"}}}, true},
        {"a shell inside the terminal",
         {{10, {11, L"tovrin"}}, {11, {12, L"bash.exe"}}, {12, {13, L"OpenConsole.exe"}},
          {13, {14, L"WindowsTerminal.exe"}}, {14, {0, L"explorer.exe"}}},
         true},
        {"plain console", {{10, {11, L"tovrin"}}, {11, {12, L"cmd.exe"}}, {12, {0, L"explorer.exe"}}}, false},
        {"letter case differs", {{10, {11, L"tovrin"}}, {11, {0, L"windowsterminal.exe"}}}, false},
        {"longer name", {{10, {11, L"tovrin"}}, {11, {0, L"WindowsTerminal.exe "}}}, false},
        {"the process itself is not an ancestor", {{10, {11, L"WindowsTerminal.exe"}}, {11, {0, L"cmd.exe"}}}, false},
        {"an ancestor that cannot be opened", {{10, {11, L"tovrin"}}, {11, {12, L"cmd.exe"}}}, false},
        {"the terminal above one that cannot be opened",
         {{10, {11, L"tovrin"}}, {11, {12, kUnknownProcess}}, {12, {0, L"WindowsTerminal.exe"}}},
         true},
        {"no parent", {{10, {0, L"tovrin"}}}, false},
        {"ids reused in a cycle", {{10, {11, L"tovrin"}}, {11, {12, L"cmd.exe"}}, {12, {11, L"svchost.exe"}}}, false},
        {"a parent of itself", {{10, {11, L"tovrin"}}, {11, {11, L"cmd.exe"}}}, false},
        {"a cycle back to the process", {{10, {11, L"tovrin"}}, {11, {10, L"cmd.exe"}}}, false},
        {"the terminal inside a cycle", {{10, {11, L"tovrin"}}, {11, {12, L"cmd.exe"}}, {12, {11, L"WindowsTerminal.exe"}}}, true},
    };
    // Every case starts at id 10, whose own name must not count.
    for (const Case& c : cases)
        EXPECT_EQ(HasAncestorNamed(Table(c.table), 10, kTerminalModule), c.inside) << c.what;
}

TEST(HasAncestorNamed, OnThisSystem)
{
    const ProcessTable table = SystemProcessTable();
    EXPECT_EQ(table.parentOf(uint32_t(getpid())), uint32_t(getppid()));
    // Ties the test to the executable's name: renaming the binary breaks this line.
    EXPECT_EQ(table.nameOf(uint32_t(getpid())), L"test_app");
    // An id far above what Linux hands out, so no process can have it.
    EXPECT_EQ(table.nameOf(0x7FFFFFFE), kUnknownProcess);
    EXPECT_FALSE(HasAncestorNamed(table, uint32_t(getpid()), kTerminalModule));
    // True although the walk just above found no terminal, so here the answer does not come from
    // that walk.
    EXPECT_TRUE(RunsInsideTerminal());
}

TEST(RelaunchCommandLine, EveryArgumentFollowedByOneBlank)
{
    EXPECT_EQ(Relaunch({L"C:\\tovrin\\tovrin.exe"}), L"wt.exe C:\\tovrin\\tovrin.exe ");
    EXPECT_EQ(Relaunch({L"/opt/tovrin/tovrin", L"lab.config"}), L"wt.exe /opt/tovrin/tovrin lab.config ");
    // Only arguments that need quotes get them; the empty one becomes a quoted pair, or it would
    // vanish from the line.
    EXPECT_EQ(Relaunch({L"C:\\Program Files\\tovrin.exe", L"my lab.config", L""}),
              L"wt.exe \"C:\\Program Files\\tovrin.exe\" \"my lab.config\" \"\" ");
    EXPECT_EQ(Relaunch({}), L"wt.exe ");
}

TEST(CommandLine, QuotedArgumentsComeBackUnchanged)
{
    const std::vector<std::wstring> args = {
        L"plain", L"", L"two words", L"tab\there", L"a\"quote", L"\"", L"trailing\\", L"with space\\",
        L"C:\\dir\\", L"\\\\server\\share", L"back\\\"slash", L"\\\\\"", L"\u00e4\u20ac \U0001F600", L"line\nend"};
    std::wstring line;
    for (const std::wstring& a : args)
        line += QuoteArgument(a) + L" ";
    // The blank after the last argument must not yield an extra empty one.
    EXPECT_EQ(SplitCommandLine(line), args);
    // Each alone, with no blank behind it, so a final backslash or quote meets the end of the
    // line.
    for (const std::wstring& a : args)
        EXPECT_EQ(SplitCommandLine(QuoteArgument(a)), std::vector<std::wstring>{a});
}

TEST(CommandLine, QuotingRule)
{
    EXPECT_EQ(QuoteArgument(L"plain\\path"), L"plain\\path");
    EXPECT_EQ(QuoteArgument(L""), L"\"\"");
    EXPECT_EQ(QuoteArgument(L"a b"), L"\"a b\"");
    EXPECT_EQ(QuoteArgument(L"a\"b"), L"\"a\\\"b\"");
    // The final backslash is doubled; a single one would escape the closing quote.
    EXPECT_EQ(QuoteArgument(L"a b\\"), L"\"a b\\\\\"");
    // One backslash before a quote becomes three: two for itself and one for the quote.
    EXPECT_EQ(QuoteArgument(L"a\\\"b"), L"\"a\\\\\\\"b\"");

    // Backslashes count only before a quote: two give one backslash and the quote opens a quoted
    // part, one gives a literal quote. An unclosed quote runs to the end of the line.
    struct Case {
        std::wstring line;
        std::vector<std::wstring> args;
    } cases[] = {
        {L"", {}},
        {L"  \t ", {}},
        {L"a  b\tc ", {L"a", L"b", L"c"}},
        {L"\"a b\" c", {L"a b", L"c"}},
        {L"x\"a b\"y", {L"xa by"}},
        {L"\"\"", {L""}},
        {L"a\\b\\\\c", {L"a\\b\\\\c"}},
        {L"a\\\\\"b c\"", {L"a\\b c"}},
        {L"a\\\"b", {L"a\"b"}},
        {L"\"open ended", {L"open ended"}},
        {L"end\\", {L"end\\"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.args) << WideToUtf8Lossy(c.line);
}

TEST(StartProcess, StartsTheProgramOfTheLineWithoutAShell)
{
    // A shell would expand or split this name; the file appears at this exact path only if the
    // argument arrives untouched.
    const std::filesystem::path dir = TestTmpDir() / "start $HOME; dir";
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / "made by touch";
    std::wstring folder;
    Utf8ToWide(target.string().c_str(), folder);
    ASSERT_TRUE(StartProcess(L"touch " + QuoteArgument(folder)));
    // Success means the program was started, not that it has finished, so the file is polled for.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(target); }, 20000));

    EXPECT_FALSE(StartProcess(L"tovrin-no-such-program arg"));
    EXPECT_FALSE(StartProcess(L""));
    EXPECT_FALSE(StartProcess(L"  "));
    // An empty program name is refused even when arguments follow it.
    EXPECT_FALSE(StartProcess(L"\"\" arg"));
}
