// Helpers of the workbook layer's tests: a fresh folder per test, the
// report templates and the independent checker (tests/export/xlsx_check.py,
// run with Debian's python3 and openpyxl).
#pragma once

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace xlsx_test {

namespace fs = std::filesystem;

using Value = std::variant<double, int64_t, uint64_t, std::string>;

struct Assign {
    std::string ref;
    Value value;
};

// What openpyxl must read: a number (double or integer) or a text.
using Expected = std::map<std::string, Value>;

inline std::string JsonText(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

inline std::string JsonValue(const Value& v)
{
    char text[40];
    if (const double* d = std::get_if<double>(&v)) {
        std::snprintf(text, sizeof text, "%.17g", *d);
        return text;
    }
    if (const int64_t* i = std::get_if<int64_t>(&v))
        return std::to_string(*i);
    if (const uint64_t* u = std::get_if<uint64_t>(&v))
        return std::to_string(*u);
    return JsonText(std::get<std::string>(v));
}

inline std::string JsonRefs(const std::vector<std::string>& refs)
{
    std::string out = "[";
    for (const std::string& r : refs)
        out += (out.size() > 1 ? "," : "") + JsonText(r);
    return out + "]";
}

inline std::string JsonMap(const std::map<std::string, std::string>& m)
{
    std::string out = "{";
    for (const auto& [k, v] : m)
        out += (out.size() > 1 ? "," : "") + JsonText(k) + ":" + JsonText(v);
    return out + "}";
}

inline std::string JsonCells(const Expected& cells)
{
    std::string out = "{";
    for (const auto& [ref, v] : cells)
        out += (out.size() > 1 ? "," : "") + JsonText(ref) + ":" + JsonValue(v);
    return out + "}";
}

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

// The checker's verdict on a written workbook against its template and the
// expected document (JSON text, see xlsx_check.py).
inline void ExpectWorkbook(const fs::path& written, const fs::path& templ, const std::string& expectedJson,
                           const fs::path& dir)
{
    const fs::path expected = dir / "expected.json";
    WriteText(expected, expectedJson);
    int status = 0;
    const std::string out = RunChecker("check " + Quoted(written) + " " + Quoted(templ) + " " + Quoted(expected), status);
    EXPECT_EQ(status, 0) << written << "\n" << out;
}

}  // namespace xlsx_test
