// Helpers of the workbook layer's tests: a fresh folder per test, the
// report templates and the independent checker (tests/export/xlsx_check.py,
// run with Debian's python3 and openpyxl).
#pragma once

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace xlsx_test {

namespace fs = std::filesystem;

inline fs::path SourceDir()
{
    return fs::path(__FILE__).parent_path();
}

inline fs::path TemplateDir()
{
    return SourceDir().parent_path().parent_path() / "examples" / "webroot" / "template";
}

// An empty folder of the test's own below TMP.
inline fs::path FreshDir()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    const fs::path dir = TestTmpDir() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

inline std::string Quoted(const fs::path& p)
{
    std::string s = "'";
    for (char c : p.string())
        s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

// Runs the checker with the arguments; its output lands in the returned
// text, its exit status in status.
inline std::string RunChecker(const std::string& args, int& status)
{
    const fs::path out = TestTmpDir() / "xlsx_check.out";
    const std::string cmd = "/usr/bin/python3 " + Quoted(SourceDir() / "xlsx_check.py") + " " + args + " > " +
                            Quoted(out) + " 2>&1";
    status = std::system(cmd.c_str());
    return ReadFileBytes(out);
}

// A test template made by the checker's fixture of that name.
inline fs::path MakeFixture(const std::string& fixture, const fs::path& dir)
{
    const fs::path path = dir / (fixture + ".xlsx");
    int status = 0;
    const std::string out = RunChecker("make " + fixture + " " + Quoted(path), status);
    EXPECT_EQ(status, 0) << out;
    return path;
}

inline void WriteText(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace xlsx_test
