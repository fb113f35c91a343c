/*
 * Scales a double in steps of 1000 until its rounded mantissa lies in 1..999, then writes it with
 * a chosen number of significant digits and an exponent or SI prefix. The range tests use
 * thresholds tabulated per digit count, so a mantissa that rounds up to the next power of ten is
 * already treated as that power. SignificantDigits works out, from a value and its resolution, a
 * digit count of the kind the formatter takes.
 */
#include "core/eng_format.h"

#include "core/log.h"
#include "core/string_format.h"
#include "core/utf_convert.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr int kMinDigits = 3;
constexpr int kMaxDigits = 9;

// Row d - 3 holds, for k = 0..3, the smallest magnitude that rounds to 10^k
// when shown with d significant digits: 10^k - 5 * 10^(k - d - 1).
using Thresholds = std::array<double, 4>;

// The table is built on the first call. digits must already lie in 3..9, as it is not checked
// here. For 3 digits the last threshold is 1000 - 5 * 10^-1 = 999.5.
const Thresholds& ThresholdRow(int digits)
{
    static const auto table = [] {
        std::array<Thresholds, kMaxDigits - kMinDigits + 1> rows{};
        for (int d = kMinDigits; d <= kMaxDigits; ++d)
            for (int k = 0; k < 4; ++k)
                rows[d - kMinDigits][k] = std::pow(10.0, k) - 5.0 * std::pow(10.0, k - d - 1);
        return rows;
    }();
    return table[digits - kMinDigits];
}

const wchar_t* SiPrefix(int exponent)
{
    static const wchar_t* const prefixes[] = {L"f", L"p", L"n", L"u", L"m", L"", L"K", L"M", L"G", L"T"};
    // exponent must be a multiple of 3 in -15..12: -15 gives index 0, 0 gives index 5 (no prefix),
    // 12 gives index 9.
    return prefixes[(exponent + 15) / 3];
}

// log10 of |x| rounded away from zero.
int RoundedLog10(double x)
{
    const double l = std::log10(std::fabs(x));
    return static_cast<int>(l >= 0 ? std::ceil(l) : std::floor(l));
}

} // namespace

int FormatEngValue(std::wstring& out, int digits, double value, const wchar_t* unit)
{
    const int d = std::clamp(digits, kMinDigits, kMaxDigits);
    // Zero lies below the lowest threshold however often it is scaled, so it is written here: 3
    // digits give "0.00".
    if (value == 0) {
        out = unit ? WStringFormat(L"%.*f%s", d - 1, value, unit) : WStringFormat(L"%.*f", d - 1, value);
        return static_cast<int>(out.size());
    }
    if (std::isinf(value) || std::isnan(value)) {
        out = std::isinf(value) ? WStringFormat(L"Inf") : WStringFormat(L"NaN");
        return static_cast<int>(out.size());
    }

    const Thresholds& t = ThresholdRow(d);
    double v = value;
    int e = 0;
    // With 3 digits, 999.6 is not below 999.5, so it becomes 0.9996 with e = 3 and prints as
    // 1.00K, not 1000.
    while ((std::fabs(v) < t[0] || std::fabs(v) >= t[3]) && std::isfinite(v) && v != 0) {
        if (std::fabs(v) < t[0]) {
            v *= 1000;
            e -= 3;
        } else {
            v /= 1000;
            e += 3;
        }
    }

    const double a = std::fabs(v);
    int n = 0;
    int p = 0;
    // n digits stand before the point and p after it, n + p = d. With 3 digits 9.996 is past the
    // 9.995 threshold, so it gets one decimal and prints as 10.0 rather than 10.00.
    if (a >= t[0] && a < t[1]) {
        n = 1;
        p = d - 1;
    } else if (a >= t[1] && a < t[2]) {
        n = 2;
        p = d - 2;
    } else if (a >= t[2] && a < t[3]) {
        n = 3;
        p = d - 3;
    } else {
        LogPrintf(L"Unxepected value\n");
    }

    // Exponents without a prefix fall back to a power of ten even with a unit: 1e15 and "V" give
    // "1.00e+15V".
    if (!unit)
        out = e == 0 ? WStringFormat(L"%*.*f", n, p, v) : WStringFormat(L"%*.*fe%+d", n, p, v, e);
    else if (e >= -15 && e <= 12)
        out = WStringFormat(L"%*.*f%s%s", n, p, v, SiPrefix(e), unit);
    else
        out = WStringFormat(L"%*.*fe%+d%s", n, p, v, e, unit);
    return static_cast<int>(out.size());
}

std::string FormatEngValueA(int digits, double value)
{
    std::wstring wide;
    FormatEngValue(wide, digits, value, L"");
    std::string narrow;
    WideToUtf8(wide.c_str(), narrow);
    return narrow;
}

int SignificantDigits(double value, double resolution)
{
    constexpr int kDefault = 3;
    if (!std::isfinite(value) || !std::isfinite(resolution) || value == 0)
        return kDefault;
    if (resolution == 0) // no logarithm: keep the default
        return kDefault;
    // Value 1234 with resolution 5 gives a = 4, b = 1 and 4 digits; 0.02 with 0.0003 gives a = -2,
    // b = -4 and 3 digits.
    const int a = RoundedLog10(value);
    // A resolution of exactly 1 has logarithm 0, which no branch below accepts for a value above
    // 1; it counts as 1, like resolutions up to 10.
    const int b = std::log10(std::fabs(resolution)) == 0 ? 1 : RoundedLog10(resolution);
    if (a < 0)
        return b < a ? a - b + 1 : kDefault;
    if (a > 0) {
        if (b < 0)
            return a - b;
        if (b > 0 && b < a)
            return a - b + 1;
    }
    return kDefault;
}
