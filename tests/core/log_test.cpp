/*
 * Checks the process-wide log through g_LogFile: where it lives, how a line is formatted, who may
 * read it, what a write leaves untouched, and the starting flag mask.
 */
#include "core/log.h"

#include "platform/lasterror.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>

TEST(Log, ProcessLogLivesInTmp)
{
    EXPECT_EQ(g_LogFile->Path(), (TestTmpDir() / "Tovrin.log").string());
    LogPrintf(L"hello %s %d\n", L"w\u00e9", 5);
    std::string all = g_LogFile->ReadAll();
    std::regex line(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{6}\] hello w\xc3\xa9 5\n)");
    EXPECT_TRUE(std::regex_search(all, line)) << all;
    auto perms = std::filesystem::status(g_LogFile->Path()).permissions();
    // Exact equality means mode 0600, so any group or other bit fails.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Log, KeepsLastErrorAndErrno)
{
    // Nonzero values are planted first so that a write clearing either one shows up.
    SetLastError(ERROR_TIMEOUT);
    errno = EPIPE;
    EXPECT_EQ(LogPrintf(L"%s\n", L"x"), 0);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(errno, EPIPE);
}

TEST(Log, FlagsStartValue)
{
    EXPECT_EQ(g_LogFlags.load(), 0x1E2u);
    // The four trace bits give 0x1E0, so the start value 0x1E2 holds them all plus 0x2.
    EXPECT_EQ(TRACE_SOCKET | TRACE_WEBSOKET | TRACE_HTTPSERVER | TRACE_FREETYPE, 0x1E0u);
}
