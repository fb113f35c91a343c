#include "core/log.h"

#include "core/utf_convert.h"

#include "tests/support/stdout_capture.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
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
    EXPECT_EQ(ReadFileBytes(rotated), "older");
    EXPECT_GT(fs::file_size(path), CLogFile::kLimit);

    log.Write(L"fresh\n");
    EXPECT_EQ(StripStamps(ReadFileBytes(path)), "fresh\n");
    std::string moved = ReadFileBytes(rotated);
    EXPECT_EQ(moved.substr(0, CLogFile::kLimit), std::string(CLogFile::kLimit, 'x'));
    EXPECT_EQ(StripStamps(moved.substr(CLogFile::kLimit)), "at the limit\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogFile, FailedRotationKeepsAppending)
{
    fs::path path = TestTmpDir() / "stuck.log";
    fs::path rotated = TestTmpDir() / "stuck.log.1";
    fs::create_directories(rotated / "busy");  // cannot be deleted nor replaced
    std::ofstream(path, std::ios::binary) << std::string(CLogFile::kLimit + 1, 'x');
    CLogFile log(path.string());
    EXPECT_NO_THROW(log.Write(L"still here\n"));
    EXPECT_TRUE(log.IsOpen());
    EXPECT_EQ(StripStamps(ReadFileBytes(path).substr(CLogFile::kLimit + 1)), "still here\n");
}

TEST(LogFile, UnopenableStaysClosedSilently)
{
    fs::path dir = TestTmpDir() / "adir";
    fs::create_directories(dir);
    CLogFile asDir(dir.string());
    EXPECT_FALSE(asDir.IsOpen());
    EXPECT_NO_THROW(asDir.Write(L"dropped\n"));
    EXPECT_EQ(asDir.ReadAll(), "ERROR: File not found");

    CLogFile missing((TestTmpDir() / "no" / "such" / "x.log").string());
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.ReadAll(), "ERROR: File not found");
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
    EXPECT_EQ(StripStamps(other.ReadAll()), "kept\n");
}

TEST(LogFile, FifoAtThePathStaysClosedWithoutWaiting)
{
    fs::path fifo = TestTmpDir() / "fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [&] { return CLogFile(fifo.string()).IsOpen(); });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::ifstream release(fifo);  // lets the blocked open go on
        ADD_FAILURE() << "the log waited for a reader";
    }
    EXPECT_FALSE(opened.get());
}

TEST(LogFile, RefusesSymbolicLink)
{
    fs::path target = TestTmpDir() / "target.txt";
    fs::path link = TestTmpDir() / "link.log";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, link);
    CLogFile log(link.string());
    EXPECT_FALSE(log.IsOpen());
    log.Write(L"dropped\n");
    EXPECT_EQ(ReadFileBytes(target), "keep");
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
