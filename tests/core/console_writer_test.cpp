#include "core/console_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the console says it could not write is counted in the lines it
// names: a reply of many lines counts for each of them.
TEST(ConsoleWriter, TextsNotWrittenAreCountedInLines)
{
    const struct {
        std::string text;
        uint64_t lines;
    } cases[] = {
        {"Version 1.0\n", 1},
        {"no line feed", 1},
        {"", 1},
        {"a\nb\nc\n", 3},
        {"a\nb\nrest", 2},
        {std::string(523, '\n'), 523},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConsoleLines(c.text), c.lines) << c.text.size() << " bytes";
    EXPECT_EQ(ConsoleLinesNotWritten(1570), "WARNING: 1570 console lines were not written\n");
}

} // namespace
