/*
 * Pins how configuration values become register codes: a sample count to its buffer code, a test
 * pulse name to its word.
 */
#include "acquisition/board_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(BoardSettings, BufferIsRoundedDownToAPowerOfTwoFrom16To4096)
{
    const struct {
        int64_t samples;
        uint32_t code;
    } cases[] = {
        {4096, 0}, {3000, 1}, {2048, 1}, {1000, 3}, {512, 3}, {100, 6}, {32, 7}, {31, 8}, {16, 8},
        {8, 8}, {2, 8}, {1, 8}, {0, 8}, {-5, 8}, {4097, 0}, {100000, 0}, {INT64_MAX, 0},
    };
    // 1000 rounds down to 512 = 4096 >> 3, so code 3. Below 32, negatives included, the code stays
    // 8; above 4096 it stays 0.
    for (const auto& c : cases) {
        EXPECT_EQ(BufferCodeOf(c.samples), c.code) << c.samples;
        EXPECT_LE(BufferCodeOf(c.samples), kMaxConfigBufferCode);
    }
}

TEST(BoardSettings, TestPulseNamesAreComparedExactly)
{
    EXPECT_EQ(TestPulseCodeOf("disabled"), 0x30009u);
    EXPECT_EQ(TestPulseCodeOf("external"), 0x30006u);
    EXPECT_EQ(TestPulseCodeOf("internal"), 0x30005u);
    EXPECT_EQ(TestPulseCodeOf("internal ODD"), 0x50030u);
    EXPECT_EQ(TestPulseCodeOf("internal EVEN"), 0x60030u);
    for (const char* other : {"Internal", "internal odd", "internal ", "", "0x30005"})
        EXPECT_FALSE(TestPulseCodeOf(other)) << other;
}

} // namespace
