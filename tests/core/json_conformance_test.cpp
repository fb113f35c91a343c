// Every file of the JSON test suite's parsing folder through the text
// reader. This reader is lax by design: the expected accept or reject of
// each file is pinned in json_test_parsing.txt by the reader's own rules,
// not by the suite's y/n labels.
#include "core/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JsonConformance, TestParsingFolder)
{
    const fs::path folder = fs::path(TOVRIN_CONFORMANCE_DIR) / "json-test-suite" / "test_parsing";
    if (!fs::is_directory(folder))
        GTEST_SKIP() << "conformance suite not found at " << folder << " (expected ../shared beside the checkout)";

    std::map<std::string, bool> expected;
    std::istringstream table(ReadFile(fs::path(TOVRIN_TEST_SOURCE_DIR) / "core" / "json_test_parsing.txt"));
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        std::string verdict = line.substr(0, blank);
        ASSERT_TRUE(verdict == "accept" || verdict == "reject") << line;
        expected[line.substr(blank + 1)] = verdict == "accept";
    }

    size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        auto it = expected.find(name);
        if (it == expected.end()) {
            ADD_FAILURE() << name << " is not in the table";
            continue;
        }
        ++seen;
        std::string text = ReadFile(entry.path());
        CJson j;
        bool accepted = j.Parse(text.c_str());
        EXPECT_EQ(accepted, it->second) << name << ": " << j.error;
        if (accepted) {
            // What was read prints and reads back.
            CJson back;
            EXPECT_TRUE(back.Parse((j.tostring() + " ").c_str())) << name;
        }
    }
    EXPECT_EQ(seen, expected.size()) << "table names files that are not in the folder";

    CJson deep;
    EXPECT_FALSE(deep.Parse(ReadFile(folder / "n_structure_100000_opening_arrays.json").c_str()));
    EXPECT_NE(deep.error.find("Line 1 Col 200\n"), std::string::npos)
        << "refused by the depth limit: " << deep.error;
}

} // namespace
