#include "core/log.h"

#include "core/utf_convert.h"

#include "tests/support/file_size_limit.h"
#include "tests/support/hold_gate.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_files.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::regex kStamp(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{6}\] )");

std::string StripStamps(const std::string& text)
{
    return std::regex_replace(text, kStamp, "");
}

// Eight threads log 200 lines each at once: "thread T line I" and 40 times
// the letter 'a' + T.
void LogFromEightThreads(CLogFile& log)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i)
                log.Write(L"thread %d line %d %s\n", t, i, std::wstring(40, L'a' + t));
        });
    for (std::thread& th : threads)
        th.join();
}

} // namespace

TEST(LogFile, WritesStampedLines)
{
    CLogFile log((TestTmpDir() / "a.log").string());
    ASSERT_TRUE(log.IsOpen());
    log.Write(L"one %d\n", 1);
    log.Write(L"no line end");
    log.Write(L"%s\n", L"two");
    std::string all = log.ReadAll();
    EXPECT_TRUE(std::regex_match(all, std::regex(R"((\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{6}\] [^\[]*){3})"))) << all;
    EXPECT_EQ(StripStamps(all), "one 1\nno line endtwo\n");
}

TEST(LogFile, CutsMessageAfter8192Characters)
{
    ASSERT_EQ(CLogFile::kMaxMessage, 8192u);
    CLogFile log((TestTmpDir() / "cut.log").string());
    std::wstring longText(9000, L'\u00e9');
    log.Write(L"%s", longText);
    std::string expect;
    for (int i = 0; i < 8192; ++i)
        expect += "\xc3\xa9";
    EXPECT_EQ(StripStamps(log.ReadAll()), expect);
}

// Each message is followed by the line "next\n"; "|" marks where a stamp
// stood, so a message that keeps its line end puts the next stamp at the
// start of a line.
TEST(LogFile, CutKeepsTheLineEndAndStaysAt8192Characters)
{
    constexpr size_t kCut = 8192;
    const std::wstring aCut(kCut, L'a');
    const std::string nCut(kCut, 'a');
    const std::wstring smile = L"\U0001F600";
    std::string smilesCut;
    for (size_t i = 0; i < kCut; ++i)
        smilesCut += "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::wstring message;
        std::string written;
    } cases[] = {
        {"8192 without line end", aCut, nCut},
        {"line end as 8192nd", aCut.substr(1) + L"\n", nCut.substr(1) + "\n"},
        {"line end as 8193rd", aCut + L"\n", nCut + "\n"},
        {"8193 without line end", aCut + L"b", nCut},
        {"long with line end", std::wstring(30000, L'a') + L"\n", nCut + "\n"},
        {"CR LF", std::wstring(kCut + 45, L'a') + L"\r\n", nCut + "\n"},
        {"line feed inside only", std::wstring(8000, L'a') + L"\n" + std::wstring(300, L'b'),
         std::string(8000, 'a') + "\n" + std::string(kCut - 8001, 'b')},
        {"lines", L"head\n" + std::wstring(kCut, L'b') + L"\n", "head\n" + std::string(kCut - 5, 'b') + "\n"},
        {"short without line end", L"runs on", "runs on"},
        {"only a line end", L"\n", "\n"},
        {"empty", L"", ""},
        {"astral 8192nd", std::wstring(kCut - 1, L'a') + smile + L"zz\n",
         std::string(kCut - 1, 'a') + "\xF0\x9F\x98\x80\n"},
        {"astral only", std::wstring(kCut + 45, smile[0]) + L"\n", smilesCut + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = TestTmpDir() / "cut-line-end.log";
        fs::remove(path);
        {
            CLogFile log(path.string());
            log.WriteMessage(c.message);
            log.Write(L"next\n");
        }
        EXPECT_EQ(std::regex_replace(ReadFileBytes(path), kStamp, "|"), "|" + c.written + "|next\n");
    }
}

// A lab's folders can be deep: a message naming two long paths keeps the
// words after them that say what happened.
TEST(LogFile, AMessageWithTwoLongPathsKeepsItsVerdict)
{
    std::wstring deep = L"/srv/a lab folder";
    while (deep.size() < 4000)
        deep += L"/segment of a deep lab path \u00e9";
    const std::wstring outside = deep + L"/elsewhere";
    const fs::path path = TestTmpDir() / "long-paths.log";
    {
        CLogFile log(path.string());
        log.Write(L"WARNING: report folder %s/out/ leads to %s, not inside the web root: nothing removed\n", deep,
                  outside);
        log.Write(L"FATAL Create file %s/Run000007_000000 ERROR\n", deep);
    }
    const std::string d = WideToUtf8Lossy(deep);
    EXPECT_EQ(StripStamps(ReadFileBytes(path)),
              "WARNING: report folder " + d + "/out/ leads to " + d +
                  "/elsewhere, not inside the web root: nothing removed\n"
                  "FATAL Create file " + d + "/Run000007_000000 ERROR\n");
}

TEST(LogFile, RotatesPastTheLimit)
{
    fs::path path = TestTmpDir() / "rot.log";
    fs::path rotated = TestTmpDir() / "rot.log.1";
    std::ofstream(path, std::ios::binary) << std::string(CLogFile::kLimit, 'x');
    std::ofstream(rotated) << "older";
    CLogFile log(path.string());
    EXPECT_EQ(log.RotatedPath(), rotated.string());

    log.Write(L"at the limit\n");  // exactly 524000 bytes: no rotation yet
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(ReadFileBytes(rotated), "older");
    EXPECT_GT(fs::file_size(path), CLogFile::kLimit);

    log.Write(L"fresh\n");
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ(StripStamps(ReadFileBytes(path)), "fresh\n");
    std::string moved = ReadFileBytes(rotated);
    EXPECT_EQ(moved.substr(0, CLogFile::kLimit), std::string(CLogFile::kLimit, 'x'));
    EXPECT_EQ(StripStamps(moved.substr(CLogFile::kLimit)), "at the limit\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Whatever cannot be replaced at the rotated name, the log keeps within its
// bound: the file starts again, and the console says once that it cannot be
// rotated.
TEST(LogFile, AFileThatCannotBeRotatedStartsAgainWithinItsBound)
{
    const fs::path path = TestTmpDir() / "stuck.log";
    const fs::path rotated = TestTmpDir() / "stuck.log.1";
    fs::create_directories(rotated / "busy"); // cannot be deleted nor replaced
    std::ofstream(path, std::ios::binary) << std::string(CLogFile::kLimit + 1, 'x');
    const std::wstring payload(2000, L'y');
    uint64_t largest = 0;
    const std::string printed = CaptureStdout([&] {
        CLogFile log(path.string());
        EXPECT_NO_THROW(log.Write(L"still here\n"));
        ASSERT_TRUE(log.Flush());
        EXPECT_TRUE(log.IsOpen());
        EXPECT_EQ(StripStamps(ReadFileBytes(path)), "still here\n");
        // Three times what a file holds.
        for (uint64_t written = 0; written < 3 * CLogFile::kMaxFile; written += payload.size()) {
            log.Write(L"line %s\n", payload);
            if (written % (50 * payload.size()) == 0) {
                ASSERT_TRUE(WaitUntil([&] { return log.Flush(); }));
                largest = std::max<uint64_t>(largest, fs::file_size(path));
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return log.Flush(); }));
        largest = std::max<uint64_t>(largest, fs::file_size(path));
    });
    EXPECT_LE(largest, CLogFile::kMaxFile);
    EXPECT_EQ(printed, "WARNING: log " + path.string() + " cannot be rotated to " + rotated.string() +
                           ": it is a folder; it starts again empty\n");
    EXPECT_TRUE(fs::is_directory(rotated / "busy"));
}

// A log whose file loses its name under it (removed, moved away, another
// file moved over it) makes a new one at its name at its next write, or
// writes into the file now there; the file it had gets no more lines.
TEST(LogFile, AFileThatLosesItsNameIsLeftForOneAtTheName)
{
    const fs::path path = TestTmpDir() / "renamed.log";
    const fs::path aside = TestTmpDir() / "renamed.log.aside";
    const fs::path other = TestTmpDir() / "other.txt";
    struct Case {
        const char* name;
        std::function<void()> take;
        std::string before; // what is at the name when the next line comes
    } cases[] = {
        {"removed", [&] { fs::remove(path); }, ""},
        {"moved away", [&] { fs::rename(path, aside); }, ""},
        {"another file moved over it",
         [&] {
             std::ofstream(other) << "other\n";
             fs::rename(other, path);
         },
         "other\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        fs::remove(aside);
        CLogFile log(path.string());
        log.Write(L"first\n");
        ASSERT_TRUE(log.Flush());
        // What the old file holds stays readable through a descriptor.
        std::ifstream old(path, std::ios::binary);
        c.take();
        log.Write(L"next\n");
        ASSERT_TRUE(log.Flush());
        EXPECT_EQ(StripStamps(ReadFileBytes(path)), c.before + "next\n");
        EXPECT_EQ(StripStamps(log.ReadAll()), c.before + "next\n");
        const std::string kept((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
        EXPECT_EQ(StripStamps(kept), "first\n");
        if (c.before.empty())
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
    }
}

// A removed file is made again before the rotation comes: the log's bound
// and its rotation are kept.
TEST(LogFile, AFileRemovedUnderTheLogRotatesAsAnyOther)
{
    const fs::path path = TestTmpDir() / "removed.log";
    const fs::path rotated = TestTmpDir() / "removed.log.1";
    const std::wstring payload(2000, L'y');
    CLogFile log(path.string());
    log.Write(L"first\n");
    ASSERT_TRUE(WaitUntil([&] { return log.Flush(); }));
    fs::remove(path);
    for (uint64_t written = 0; written <= CLogFile::kLimit; written += payload.size())
        log.Write(L"line %s\n", payload);
    log.Write(L"after the rotation\n");
    ASSERT_TRUE(WaitUntil([&] { return log.Flush(); }));
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_EQ(StripStamps(ReadFileBytes(rotated)).rfind("line ", 0), 0u) << "the new file, rotated";
    EXPECT_NE(StripStamps(ReadFileBytes(path)).find("after the rotation\n"), std::string::npos);
    EXPECT_LE(fs::file_size(path), CLogFile::kMaxFile);
    EXPECT_LE(fs::file_size(rotated), CLogFile::kMaxFile);
}

// A log that cannot be opened says so on the console once, tries again
// while lines come, and once it is written says how many it could not write.
// Neither name is followed: whatever a link at the rotated name names stays
// as it is, and a FIFO there is replaced without waiting for a reader.
TEST(LogFile, RotationReplacesWhatIsAtTheRotatedName)
{
    const fs::path target = TestTmpDir() / "elsewhere.txt";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> place;
    } cases[] = {
        {"a link", [&](const fs::path& rotated) { fs::create_symlink(target, rotated); }},
        {"a FIFO", [](const fs::path& rotated) { ASSERT_EQ(mkfifo(rotated.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = TestTmpDir() / "named.log";
        const fs::path rotated = TestTmpDir() / "named.log.1";
        fs::remove(path);
        fs::remove(rotated);
        std::ofstream(target) << "keep";
        std::ofstream(path, std::ios::binary) << std::string(CLogFile::kLimit + 1, 'x');
        c.place(rotated);
        {
            CLogFile log(path.string());
            log.Write(L"fresh\n");
            ASSERT_TRUE(log.Flush());
        }
        EXPECT_EQ(ReadFileBytes(target), "keep");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rotated)));
        EXPECT_EQ(ReadFileBytes(rotated), std::string(CLogFile::kLimit + 1, 'x'));
        EXPECT_EQ(StripStamps(ReadFileBytes(path)), "fresh\n");
    }
}

TEST(LogFile, UnopenableSaysSoOnceAndAgainWhenItIsWritten)
{
    struct Case {
        const char* name;
        std::function<fs::path()> make; // the log's path
        const char* reason;
        std::function<void(const fs::path&)> mend;
    } cases[] = {
        {"a folder at its name",
         [] {
             fs::create_directories(TestTmpDir() / "adir");
             return TestTmpDir() / "adir";
         },
         "it is a folder", [](const fs::path& p) { fs::remove(p); }},
        {"its folder missing", [] { return TestTmpDir() / "no-such" / "x.log"; }, "No such file or directory",
         [](const fs::path& p) { fs::create_directories(p.parent_path()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.make();
        const std::string cannot = "WARNING: log " + path.string() + " cannot be opened: " + c.reason + "\n";
        const std::string again = "Log " + path.string() + " is written again\n";
        int lines = 0;
        const std::string printed = CaptureStdout([&] {
            CLogFile log(path.string());
            EXPECT_FALSE(log.IsOpen());
            for (; lines < 3; ++lines)
                EXPECT_NO_THROW(log.Write(L"dropped %d\n", lines));
            EXPECT_EQ(log.ReadAll(), "ERROR: File not found");
            c.mend(path);
            // Tried again at most once a second, as lines come.
            const std::string out = (TestTmpDir() / "stdout.txt").string();
            EXPECT_TRUE(WaitUntil([&] {
                log.Write(L"line %d\n", lines++);
                log.Flush();
                return ReadFileBytes(out).find(again) != std::string::npos;
            }));
            EXPECT_TRUE(log.IsOpen());
        });
        EXPECT_EQ(printed, cannot + again);
        // The lines before the one the open came with are counted.
        const std::string text = StripStamps(ReadFileBytes(path));
        const size_t first = text.find("line ");
        ASSERT_NE(first, std::string::npos) << text;
        const int n = std::stoi(text.substr(first + 5));
        EXPECT_EQ(text.substr(0, first), "WARNING: " + std::to_string(n) + " log lines were not written\n");
    }
}

TEST(LogFile, FileHeldByAnotherLogStaysClosed)
{
    std::string path = (TestTmpDir() / "held.log").string();
    CLogFile owner(path);
    CLogFile other(path);
    EXPECT_TRUE(owner.IsOpen());
    EXPECT_FALSE(other.IsOpen());
    other.Write(L"dropped\n");
    owner.Write(L"kept\n");
    ASSERT_TRUE(owner.Flush());
    EXPECT_EQ(StripStamps(other.ReadAll()), "kept\n");
}

TEST(LogFile, FifoAtThePathStaysClosedWithoutWaiting)
{
    fs::path fifo = TestTmpDir() / "fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // What it says on the console is written before the next test looks.
    CaptureStdout([&] {
        auto opened = std::async(std::launch::async, [&] { return CLogFile(fifo.string()).IsOpen(); });
        if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::ifstream release(fifo);  // lets the blocked open go on
            ADD_FAILURE() << "the log waited for a reader";
        }
        EXPECT_FALSE(opened.get());
    });
}

// A FIFO whose reader never reads would take the log's lines until its pipe
// is full, and then hold every write: it is no file of the log.
TEST(LogFile, FifoWithAReaderIsNotWrittenTo)
{
    const fs::path fifo = TestTmpDir() / "read-fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string printed = CaptureStdout([&] {
        CLogFile log(fifo.string());
        EXPECT_FALSE(log.IsOpen());
        log.Write(L"not for the pipe\n");
        EXPECT_TRUE(log.Flush());
    });
    EXPECT_EQ(printed, "WARNING: log " + fifo.string() + " cannot be opened: it is not a regular file\n");
    int queued = -1;
    ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
    close(reader);
}

// Neither a symbolic link nor a hard link at the log's name makes the log
// write into the file it shares.
TEST(LogFile, RefusesAFileItWouldShareThroughALink)
{
    const fs::path target = TestTmpDir() / "target.txt";
    const fs::path link = TestTmpDir() / "link.log";
    struct Case {
        const char* name;
        std::function<void()> place;
        const char* reason;
    } cases[] = {
        {"a symbolic link", [&] { fs::create_symlink(target, link); }, "it is a symbolic link"},
        {"a hard link", [&] { fs::create_hard_link(target, link); }, "other names link to it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(link);
        std::ofstream(target) << "keep";
        c.place();
        const std::string printed = CaptureStdout([&] {
            CLogFile log(link.string());
            EXPECT_FALSE(log.IsOpen());
            log.Write(L"dropped\n");
            EXPECT_TRUE(log.Flush());
        });
        EXPECT_EQ(printed, "WARNING: log " + link.string() + " cannot be opened: " + c.reason + "\n");
        EXPECT_EQ(ReadFileBytes(target), "keep");
    }
}

TEST(LogFile, LinesOfThreadsNeverInterleave)
{
    CLogFile log((TestTmpDir() / "threads.log").string());
    LogFromEightThreads(log);
    std::istringstream in(log.ReadAll());
    std::string line;
    int count = 0;
    const std::regex shape(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{6}\] thread (\d) line \d+ ([a-h])\2{39})");
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        ++count;
    }
    EXPECT_EQ(count, 8 * 200);
}

TEST(LogFile, LinesOfThreadsAcrossARotationAreAllKeptWhole)
{
    fs::path path = TestTmpDir() / "busy.log";
    fs::path rotated = TestTmpDir() / "busy.log.1";
    std::ofstream(path, std::ios::binary) << std::string(CLogFile::kLimit - 5000, 'x') << '\n';
    CLogFile log(path.string());
    LogFromEightThreads(log);
    ASSERT_TRUE(log.Flush());
    const std::string before = ReadFileBytes(rotated);
    ASSERT_EQ(before.substr(0, CLogFile::kLimit - 4999), std::string(CLogFile::kLimit - 5000, 'x') + '\n');
    std::istringstream in(before.substr(CLogFile::kLimit - 4999) + ReadFileBytes(path));
    const std::regex shape(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{6}\] thread (\d) line (\d+) ([a-h])\3{39})");
    std::set<std::pair<int, int>> seen;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << line;
    }
    EXPECT_EQ(seen.size(), 8u * 200u);
    EXPECT_LT(fs::file_size(path), CLogFile::kLimit) << "rotated once";
}

TEST(LogFile, ThreadsRotateAtTheLineThatPassedTheLimit)
{
    // Lines of several threads are measured and written one at a time: the
    // rotated file ends with the one line that took it past the limit, and
    // every later line is in the new file. Repeated, as the threads' timing
    // differs from round to round.
    const fs::path path = TestTmpDir() / "boundary.log";
    const fs::path rotated = TestTmpDir() / "boundary.log.1";
    for (int round = 0; round < 20; ++round) {
        fs::remove(rotated);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << std::string(CLogFile::kLimit - 2000, 'x') << '\n';
        {
            CLogFile log(path.string());
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&log, t] {
                    for (int i = 0; i < 100; ++i)
                        log.Write(L"thread %d line %d %s\n", t, i, std::wstring(40, L'a' + t));
                });
            for (std::thread& th : threads)
                th.join();
        }
        const std::string old = ReadFileBytes(rotated);
        ASSERT_GT(old.size(), CLogFile::kLimit) << "round " << round;
        const size_t lastLine = old.rfind('\n', old.size() - 2) + 1;
        ASSERT_LE(lastLine, CLogFile::kLimit) << "round " << round << ": a line went into a file already past the limit";
    }
}

namespace {
// Logging from a thread's own storage as it is destroyed, after the thread
// has logged: the stamp's cache must still be usable.
struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { LogPrintf(L"logged by thread storage\n"); }
};
} // namespace

TEST(Log, UsableWhileAThreadsStorageIsDestroyed)
{
    const std::string path = g_LogFile->Path();
    std::thread([] {
        thread_local LogsWhenDestroyed late;
        (void)&late;
        LogPrintf(L"logged by the thread\n");
    }).join();
    ASSERT_TRUE(g_LogFile->Flush());
    EXPECT_NE(ReadFileBytes(path).find("] logged by thread storage\n"), std::string::npos);

    // The main thread at exit: its thread storage goes before the exit
    // handlers run.
    EXPECT_EXIT(
        {
            LogPrintf(L"logged before exit\n");
            std::atexit([] { LogPrintf(L"logged at exit after logging\n"); });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_NE(ReadFileBytes(path).find("] logged at exit after logging\n"), std::string::npos);
}

TEST(Log, DefaultPathWithoutTmpIsCurrentFolder)
{
    fs::path dir = TestTmpDir() / "cwd";
    fs::create_directories(dir);
    fs::path before = fs::current_path();
    std::string tmp = std::getenv("TMP") ? std::getenv("TMP") : "";
    fs::current_path(dir);
    unsetenv("TMP");
    {
        CLogFile log;
        EXPECT_EQ(log.Path(), "Tovrin.log");
        log.Write(L"here\n");
    }
    setenv("TMP", "", 1);
    {
        CLogFile log;
        EXPECT_EQ(log.Path(), "Tovrin.log");
        log.Write(L"empty\n");
    }
    setenv("TMP", tmp.c_str(), 1);
    fs::current_path(before);
    EXPECT_EQ(StripStamps(ReadFileBytes(dir / "Tovrin.log")), "here\nempty\n");
}

TEST(Log, EchoPrintsWholeMessageWithoutStamp)
{
    std::wstring longText(9000, L'y');
    std::string printed = CaptureStdout([&] {
        g_ConsoleEcho = 1;
        LogPrintf(L"echo %s|\n", longText);
        g_ConsoleEcho = 0;
        LogPrintf(L"quiet\n");
        ConsolePrint(L"console only %d \u00e9\n", 3);
    });
    EXPECT_EQ(printed, "echo " + std::string(9000, 'y') + "|\nconsole only 3 \xc3\xa9\n");
    std::string all = g_LogFile->ReadAll();
    EXPECT_NE(all.find("] echo " + std::string(8187, 'y') + "\n"), std::string::npos);
    EXPECT_EQ(all.find(std::string(8188, 'y')), std::string::npos);
    EXPECT_NE(all.find("] quiet\n"), std::string::npos);
    EXPECT_EQ(all.find("console only"), std::string::npos);
}

TEST(Log, UsableAfterMainReturns)
{
    std::string path = g_LogFile->Path();
    EXPECT_EXIT(
        {
            std::atexit([] { LogPrintf(L"logged at exit\n"); });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_NE(ReadFileBytes(path).find("] logged at exit\n"), std::string::npos);
}

namespace {
// "line N" numbers of the file's lines, each checked to be one whole stamped
// line; notes of lines not written are returned with -1 - their count.
std::vector<long> NumberedLines(const std::string& text)
{
    std::vector<long> numbers;
    std::istringstream in(text);
    std::string line;
    const std::regex numbered(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{6}\] line (\d+)( y+)?)");
    const std::regex note(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{6}\] WARNING: (\d+) log lines were not written)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, numbered))
            numbers.push_back(std::stol(m[1]));
        else if (std::regex_match(line, m, note))
            numbers.push_back(-1 - std::stol(m[1]));
        else
            ADD_FAILURE() << "not a whole line: " << line;
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    return numbers;
}

// The numbers run first, first + 1, ... up to lines - 1, and each note
// stands for as many lines as are missing where it stands.
void ExpectGapsNoted(const std::vector<long>& numbers, long lines, long first = 0)
{
    long next = first;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] < 0) {
            ASSERT_LT(i + 1, numbers.size()) << "a note after the last line";
            EXPECT_EQ(numbers[i + 1] - next, -1 - numbers[i]) << "the note before line " << numbers[i + 1];
            next = numbers[i + 1];
            continue;
        }
        EXPECT_EQ(numbers[i], next);
        next = numbers[i] + 1;
    }
    EXPECT_EQ(next, lines);
}
} // namespace

// A write that does not return holds no caller: lines wait in the queue as
// far as it holds them, the rest are counted. Once the write returns, the
// queued lines follow in order, a note says how many are missing where they
// are missing, and the console has said both that the file could not be
// written and that it is written again.
TEST(LogFile, AWriteThatDoesNotReturnHoldsNoCaller)
{
    const fs::path path = TestTmpDir() / "held.log";
    const std::string cannot =
        "WARNING: log " + path.string() + " cannot be written: a write has not returned within 500 ms\n";
    const std::string again = "Log " + path.string() + " is written again\n";
    const std::string out = (TestTmpDir() / "stdout.txt").string();
    const std::wstring payload(1000, L'y');
    long lines = 0;
    std::string printed;
    {
        // The writer's writes wait while the gate is closed.
        const std::shared_ptr<HoldGate> held = HoldGate::Make();
        held->Close();
        CLogFile log(path.string());
        log.SetBeforeWrite(held->Pass());
        GateOpener opener(held);
        printed = CaptureStdout([&] {
            log.Write(L"line %d %s\n", lines++, payload);
            ASSERT_TRUE(held->WaitHeld());
            // More than the queue takes, from threads that all return.
            std::vector<std::thread> threads;
            std::mutex numbering;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&] {
                    for (int i = 0; i < 500; ++i) {
                        std::lock_guard hold(numbering);
                        log.Write(L"line %d %s\n", lines++, payload);
                    }
                });
            for (std::thread& th : threads)
                th.join();
            // A caller after the bound finds the write still going: the
            // console is told, and a flush waits for it no more.
            EXPECT_TRUE(WaitUntil([&] {
                log.Write(L"line %d\n", lines++);
                return ReadFileBytes(out).find(cannot) != std::string::npos;
            }));
            EXPECT_FALSE(log.Flush(std::chrono::seconds(30)));
            // Waited for again once the write has returned; then there is
            // room for the next line.
            held->Open();
            EXPECT_TRUE(WaitUntil([&] { return log.Flush(); }));
            log.Write(L"line %d\n", lines++);
            EXPECT_TRUE(log.Flush());
        });
    }
    EXPECT_EQ(printed, cannot + again);
    // The queued lines took the file past its limit twice: the first ones
    // have gone with the first rotated file.
    const std::vector<long> numbers = NumberedLines(ReadFileBytes(path.string() + ".1") + ReadFileBytes(path));
    ASSERT_FALSE(numbers.empty());
    ExpectGapsNoted(numbers, lines, numbers.front());
    const auto note = std::find_if(numbers.begin(), numbers.end(), [](long n) { return n < 0; });
    ASSERT_NE(note, numbers.end());
    // The lines the queue held before the first was dropped: about its
    // size, and no more.
    const long held = note[1] - (-1 - note[0]);
    EXPECT_GT(held * 1030, long(CLogFile::kQueueBytes) - 2000);
    EXPECT_LT(held * 1000, long(CLogFile::kQueueBytes) + 3000);
}

// Under a file-size limit below the rotation's, the line that the limit
// would refuse starts the next file: no line is lost, each file ends in a
// whole line, and the console has nothing to say.
TEST(LogFile, AFileSizeLimitRotatesTheLog)
{
    const fs::path path = TestTmpDir() / "limited.log";
    const std::wstring payload(100, L'y');
    long lines = 0;
    CLogFile log(path.string());
    const std::string printed = CaptureStdout([&] {
        FileSizeLimit limit(20000);
        ASSERT_TRUE(limit.Set());
        for (int round = 0; round < 4; ++round) {
            // Lines given together go into one write.
            for (int i = 0; i < 100; ++i)
                log.Write(L"line %d %s\n", lines++, payload);
            ASSERT_TRUE(log.Flush());
            for (const fs::path& file : {path, fs::path(path.string() + ".1")}) {
                std::error_code missing;
                const uintmax_t size = fs::file_size(file, missing);
                EXPECT_TRUE(missing || size <= 20000u) << file;
            }
        }
    });
    EXPECT_EQ(printed, "");
    const std::string rotated = ReadFileBytes(path.string() + ".1");
    EXPECT_GT(rotated.size(), 20000u - 200u);
    const std::vector<long> numbers = NumberedLines(rotated + ReadFileBytes(path));
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(std::count_if(numbers.begin(), numbers.end(), [](long n) { return n < 0; }), 0);
    ExpectGapsNoted(numbers, lines, numbers.front());
}

// A line longer than a file-size limit lets the file take: it is counted,
// the console says once that the file cannot be written, and once that it
// is again when a line fits.
TEST(LogFile, ALineLongerThanAFileSizeLimitIsCounted)
{
    const fs::path path = TestTmpDir() / "too-long.log";
    const std::string cannot = "WARNING: log " + path.string() + " cannot be written: File too large\n";
    const std::string again = "Log " + path.string() + " is written again\n";
    CLogFile log(path.string());
    const std::string printed = CaptureStdout([&] {
        FileSizeLimit limit(2000);
        ASSERT_TRUE(limit.Set());
        log.Write(L"line 0\n");
        log.Write(L"line 1 %s\n", std::wstring(3000, L'y'));
        ASSERT_TRUE(log.Flush());
        log.Write(L"line 2\n");
        ASSERT_TRUE(log.Flush());
    });
    EXPECT_EQ(printed, cannot + again);
    const std::vector<long> numbers = NumberedLines(ReadFileBytes(path.string() + ".1") + ReadFileBytes(path));
    EXPECT_EQ(numbers, (std::vector<long>{0, -2, 2}));
}

// Log reads only a regular file at the log's name that no other name
// shares, not through a link, not from a FIFO that has no writer, and no
// more than a file of the log holds.
TEST(LogFile, ReadAllReadsOnlyWhatTheLogCanHold)
{
    const fs::path path = TestTmpDir() / "read.log";
    const fs::path other = TestTmpDir() / "other.txt";
    std::ofstream(other) << "another file";
    CLogFile log(path.string());
    log.Write(L"own line\n");
    ASSERT_TRUE(log.Flush());
    fs::rename(path, TestTmpDir() / "read.log.kept");
    struct Case {
        const char* name;
        std::function<void()> place;
        std::string read;
    } cases[] = {
        {"a link to another file", [&] { fs::create_symlink(other, path); }, "ERROR: File not found"},
        // The log would refuse to write it.
        {"a hard link to another file", [&] { fs::create_hard_link(other, path); }, "ERROR: File not found"},
        {"a FIFO without a writer", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "ERROR: File not found"},
        {"a file longer than the log holds",
         [&] { std::ofstream(path, std::ios::binary) << std::string(CLogFile::kMaxFile + 5000, 'z'); },
         std::string(CLogFile::kMaxFile, 'z')},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, "ERROR: File not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        c.place();
        auto read = std::async(std::launch::async, [&] { return log.ReadAll(); });
        if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::ofstream release(path); // lets a read that waits for a writer go on
            FAIL() << "the read waited";
        }
        // Stops at the first case read wrongly: the later ones would not end.
        const std::string got = read.get();
        ASSERT_EQ(got.size(), c.read.size());
        ASSERT_EQ(got, c.read);
    }
    EXPECT_EQ(ReadFileBytes(other), "another file");
}

// The end of the program waits for the log no longer than a write may
// take: a write that does not return leaves the rest of the lines behind,
// and the console says how many.
TEST(Log, TheEndWaitsForAWriteThatDoesNotReturnOnlyABoundedTime)
{
    // A process of its own, whose log has a writer thread of its own. An
    // exit handler registered before the log's runs after it: it fails the
    // exit when the end waited three times its bound.
    static std::chrono::steady_clock::time_point ending;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // What the console says goes where the death test reads it.
            dup2(2, 1);
            std::atexit([] {
                const auto waited = std::chrono::steady_clock::now() - ending;
                if (waited > 3 * CLogFile::kEndWait) {
                    std::fprintf(stderr, "the end waited %lld ms\n",
                                 static_cast<long long>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
                    std::_Exit(2);
                }
            });
            const std::shared_ptr<HoldGate> never = HoldGate::Make();
            never->Close();
            g_LogFile->SetBeforeWrite(never->Pass());
            for (int i = 0; i < 100; ++i)
                LogPrintf(L"held %d\n", i);
            ending = std::chrono::steady_clock::now();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "WARNING: 100 log lines were not written\n");
}
