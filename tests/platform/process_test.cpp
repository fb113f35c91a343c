/*
 * Runs process queries, spawning and the repair of standard descriptors against the live system:
 * /proc, a real shell and a forked child. The spawned shell has no channel back to the test, so
 * its script collects what it sees in a temporary file and renames it; the test polls for the
 * final name and then compares the content. Signal masks, signal handlers and descriptors belong
 * to the whole process, so they are either put back at once or changed in a child only.
 */
#include "platform/process.h"
#include "platform/std_descriptors.h"

#include "tests/support/test_files.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

TEST(ParentIdFromStat, FieldAfterTheStateBehindTheLastParenthesis)
{
    // The name in parentheses may itself hold spaces and parentheses, so fields are counted from
    // the last one: in "(a) b) (c) R 4294967295" the state is R. Zero stands both for a real
    // parent of 0 and for text that cannot be read, such as "5x" or a number past 32 bits.
    struct Case {
        std::string stat;
        uint32_t parent;
    } cases[] = {
        {"1234 (tovrin) S 77 1234 1234 0 -1 4194560 ...\n", 77},
        {"1234 (a) b) (c) R 4294967295 1 1\n", 4294967295u},
        {"1234 (x) ) S 9 1 1\n", 9},
        {"1 (init) S 0 1 1\n", 0},
        {"12 (ends) S 5", 5},
        {"12 (bad) S 5x 1", 0},
        {"12 (big) S 4294967296 1", 0},
        {"12 (short) S", 0},
        {"12 (none)", 0},
        {"no parenthesis S 5", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParentIdFromStat(c.stat), c.parent) << c.stat;
}

TEST(GetParentProcessId, OfThisProcessAndOfOthers)
{
    EXPECT_EQ(GetParentProcessId(kCurrentProcess), uint32_t(getppid()));
    EXPECT_EQ(GetParentProcessId(uint32_t(getpid())), uint32_t(getppid()));
    EXPECT_EQ(GetParentProcessId(1), 0u);
    EXPECT_EQ(GetParentProcessId(0), 0u);
    // Above the highest process id Linux hands out, so no process can have it.
    EXPECT_EQ(GetParentProcessId(0x7FFFFFFE), 0u);
}

TEST(GetProcessName, FileNameOfTheExecutable)
{
    std::string name;
    ASSERT_TRUE(GetProcessName(kCurrentProcess, name));
    // The test executable's own name; renaming that target means changing it here too.
    EXPECT_EQ(name, "test_platform");
    ASSERT_TRUE(GetProcessName(uint32_t(getpid()), name));
    EXPECT_EQ(name, "test_platform");
    EXPECT_FALSE(GetProcessName(0x7FFFFFFE, name));
}

TEST(SpawnProcess, OwnGroupNoBlockedOrIgnoredSignals)
{
    // What this process passes on otherwise: blocked shutdown signals and an
    // ignored SIGPIPE and SIGXFSZ.
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    auto previousFileSize = std::signal(SIGXFSZ, SIG_IGN);

    const std::filesystem::path out = TestTmpDir() / "child status";
    // The "sh" after the script becomes $0 and the path $1, quoted because it holds a space. grep
    // shows the masks it inherited from the shell; field 5 of stat is the process group.
    const std::string script = "grep -E '^(SigBlk|SigIgn)' /proc/self/status > \"$1.tmp\"; "
                               "cut -d' ' -f5 /proc/$$/stat >> \"$1.tmp\"; echo $$ >> \"$1.tmp\"; mv \"$1.tmp\" \"$1\"";
    const bool started = SpawnProcess({"sh", "-c", script, "sh", out.string()});
    // Restored before the first ASSERT can leave the test, or later tests would run with these
    // signals blocked.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    std::signal(SIGPIPE, previous);
    std::signal(SIGXFSZ, previousFileSize);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }, 20000));

    std::istringstream lines(ReadFileBytes(out));
    std::string blocked, ignored, group, pid;
    std::getline(lines, blocked);
    std::getline(lines, ignored);
    std::getline(lines, group);
    std::getline(lines, pid);
    // glibc keeps its own two signals (32 and 33) ignored in the child.
    auto standard = [](const std::string& line) {
        // Bit n-1 stands for signal n, so the mask keeps signals 1 to 31 and drops 32 and 33.
        return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7FFFFFFFull;
    };
    ASSERT_EQ(blocked.rfind("SigBlk:", 0), 0u) << blocked;
    ASSERT_EQ(ignored.rfind("SigIgn:", 0), 0u) << ignored;
    EXPECT_EQ(standard(blocked), 0u) << blocked;
    EXPECT_EQ(standard(ignored), 0u) << ignored;
    // A process whose group number is its own id leads that group.
    EXPECT_EQ(group, pid);
}

TEST(SpawnProcess, DetachedProgramHasItsStandardStreamsOnDevNull)
{
    const std::filesystem::path out = TestTmpDir() / "detached streams";
    // Inside $( ) descriptor 1 is a pipe, but $$ still names the outer shell, so the links read
    // are those of the spawned program.
    const std::string script = "s=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done); "
                               "echo \"$s\" > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"";
    ASSERT_TRUE(SpawnProcess({"sh", "-c", script, "sh", out.string()}, true));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }, 20000));
    EXPECT_EQ(ReadFileBytes(out), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(SpawnProcess, MissingProgramIsNotStarted)
{
    EXPECT_FALSE(SpawnProcess({"tovrin-no-such-program-here"}));
    EXPECT_FALSE(SpawnProcess({}));
    EXPECT_FALSE(SpawnProcess({""}));
    EXPECT_FALSE(SpawnProcess({"/"}));
    EXPECT_FALSE(SpawnProcess({"tovrin-no-such-program-here"}, true));
}

TEST(OpenMissingStandardDescriptors, ClosedOnesGetDevNull)
{
    // Closing the descriptors in a child keeps the test runner's own streams intact.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(0);
        close(2);
        OpenMissingStandardDescriptors();
        char link[64] = {};
        const bool in = readlink("/proc/self/fd/0", link, sizeof link - 1) > 0 && std::string(link) == "/dev/null";
        // readlink adds no terminator, so leftovers of the first link must not complete the
        // second.
        std::fill(std::begin(link), std::end(link), '\0');
        const bool err = readlink("/proc/self/fd/2", link, sizeof link - 1) > 0 && std::string(link) == "/dev/null";
        // Descriptor 1 stays what it was.
        const bool out = fcntl(1, F_GETFD) >= 0;
        // Expectations failing in the child would not reach the parent, so the exit code carries
        // the result; _exit skips the cleanup and buffers copied from the parent.
        _exit(in && err && out ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
