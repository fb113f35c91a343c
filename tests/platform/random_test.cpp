/*
 * Tests random output by what chance makes practically certain, as exact values cannot be
 * expected.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

TEST(Random, FillsTheBuffer)
{
    std::array<uint8_t, 64> a{}, b{};
    ASSERT_TRUE(GetRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(GetRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<uint8_t, 64>{}));
    EXPECT_TRUE(GetRandomBytes(nullptr, 0));
}

TEST(Random, UInt32Varies)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 16; ++i)
        seen.insert(RandomUInt32());
    // More than half distinct leaves room for chance repeats.
    EXPECT_GT(seen.size(), 8u);
}
