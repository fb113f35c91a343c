/*
 * Checks the engineering notation of values and the number of digits that a resolution justifies.
 * FormatEngValue replaces the caller's string and returns its length, FormatEngValueA returns the
 * text itself, and SignificantDigits is tested apart from both. The table rows share no state, so
 * they can be added or reordered freely.
 */
#include "core/eng_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A null unit selects exponents, an empty one prefixes with nothing after them: 0.0012345 gives
// 1.23e-3 with null and would end in m with an empty unit.
struct EngCase {
    int digits;
    double value;
    const wchar_t* unit;
    const wchar_t* text;
};

} // namespace

TEST(EngFormat, Texts)
{
    const double inf = std::numeric_limits<double>::infinity();
    const EngCase cases[] = {
        {3, 0.0012345, L"V", L"1.23mV"},
        {3, 999.4, nullptr, L"999"},
        {3, 999.6, L"V", L"1.00KV"},
        {3, 12345, nullptr, L"12.3e+3"},
        {3, 1e-20, L"V", L"10.0e-21V"},
        {3, -0.5, L"", L"-500m"},
        {3, 0, nullptr, L"0.00"},
        {3, 0, L"V", L"0.00V"},
        {5, 0, L"", L"0.0000"},
        {3, inf, L"V", L"Inf"},
        {3, -inf, nullptr, L"Inf"},
        {3, std::nan(""), L"V", L"NaN"},
        {3, 1, nullptr, L"1.00"},
        {3, 2.5e-6, L"A", L"2.50uA"},
        {3, 4.2e-15, L"s", L"4.20fs"},
        {3, 4.2e-18, L"s", L"4.20e-18s"},
        {3, 7.5e12, L"Hz", L"7.50THz"},
        {3, 7.5e15, L"Hz", L"7.50e+15Hz"},
        {3, 7.5e15, nullptr, L"7.50e+15"},
        {3, 0.0012345, nullptr, L"1.23e-3"},
        {4, 123456, L"", L"123.5K"},
        {4, 9.99949, L"", L"9.999"},
        {4, 9.9996, L"", L"10.00"},
        {1, 3.14159, nullptr, L"3.14"},   // limited to 3
        {12, 3.14159265358979, nullptr, L"3.14159265"}, // limited to 9
        {9, 999.9999996, L"", L"1.00000000K"},
    };
    for (const EngCase& c : cases) {
        // Filled beforehand so that appending instead of replacing would show.
        std::wstring out = L"old";
        int n = FormatEngValue(out, c.digits, c.value, c.unit);
        EXPECT_EQ(out, c.text) << c.digits << " " << c.value;
        EXPECT_EQ(n, static_cast<int>(out.size()));
    }
}

TEST(EngFormat, NarrowFormHasPrefixesAndNoUnit)
{
    EXPECT_EQ(FormatEngValueA(3, 2500), "2.50K");
    EXPECT_EQ(FormatEngValueA(3, 0.0025), "2.50m");
    EXPECT_EQ(FormatEngValueA(3, 42), "42.0");
    EXPECT_EQ(FormatEngValueA(3, 1e20), "100e+18");
}

TEST(EngFormat, SignificantDigits)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Signs do not count: -123.4 with -0.1 needs 4 digits, like 123.4 with 0.1. A zero or NaN
    // value, or a zero or infinite resolution, gives 3.
    struct Case {
        double value, resolution;
        int digits;
    } cases[] = {
        {123.4, 0.1, 4}, {123.4, 10, 3}, {0.0123, 0.001, 2}, {5, 0.5, 2}, {1, 0.001, 3},
        {0, 5, 3},       {0, 0, 3},      {nan, 1, 3},        {1, inf, 3}, {-123.4, -0.1, 4},
        {1234, 1, 4},    {1234, 100, 3}, {0.5, 0.5, 3},      {5000, 0.002, 7},
        {7, 0, 3}, // no logarithm of 0: the default
    };
    for (const Case& c : cases)
        EXPECT_EQ(SignificantDigits(c.value, c.resolution), c.digits) << c.value << " " << c.resolution;
}
