/*
 * Checks that the integer at the front of a text is read as atoi reads it, and that a value past
 * the type's range becomes the nearest limit. The first test also compares with std::atoi itself;
 * the second uses fixed values only, because atoi is undefined once the number does not fit.
 */
#include "core/leading_integer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

TEST(LeadingInteger, ReadsAsAtoiWithinTheRange)
{
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"0", 0},          {"42", 42},          {"-7", -7},        {"+7", 7},
        {"  \t\n\v\f\r12", 12}, {"12abc", 12},  {"5 6", 5},        {"0x10", 0},
        {"", 0},           {"abc", 0},          {"-", 0},          {"+-1", 0},
        {" - 1", 0},       {"1e3", 1},          {"3.9", 3},        {"007", 7},
        {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AtoiSaturated(c.text), c.value) << '"' << c.text << '"';
        EXPECT_EQ(AtoiSaturated(c.text), std::atoi(c.text)) << '"' << c.text << '"';
    }
}

TEST(LeadingInteger, SaturatesPastTheRange)
{
    EXPECT_EQ(AtoiSaturated("2147483648"), INT_MAX);
    EXPECT_EQ(AtoiSaturated("-2147483649"), INT_MIN);
    EXPECT_EQ(AtoiSaturated("99999999999999999999999999x"), INT_MAX);
    EXPECT_EQ(AtoiSaturated("-99999999999999999999999999"), INT_MIN);
    EXPECT_EQ(LeadingInteger<int64_t>("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(LeadingInteger<int64_t>("9223372036854775808"), INT64_MAX);
    EXPECT_EQ(LeadingInteger<int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(LeadingInteger<int64_t>("-9223372036854775809"), INT64_MIN);
    // One past the int maximum must come through whole, which shows that the limits follow the
    // type asked for.
    EXPECT_EQ(LeadingInteger<int64_t>("2147483648"), 2147483648LL);
}
