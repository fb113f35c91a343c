// Locale-free number conversions of the JSON value.
#include "core/json_number.h"

#include "core/json.h"
#include "core/string_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// Finds the extent of the number by hand and leaves the conversion to from_chars, which takes no
// leading blanks or plus sign. The scan also tracks the magnitude, because an out-of-range result
// does not tell overflow from underflow.
double StrToDouble(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    const char* start = p;
    // Decimal exponent of the first significant digit, for out-of-range values.
    long magnitude = 0;
    // Leading zeros do not count before the point and lower the magnitude after it: "1230" gives
    // 4, "0.00123" gives -2.
    bool significant = false;
    size_t digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        significant |= *p != '0';
        if (significant)
            ++magnitude;
    }
    if (*p == '.') {
        ++p;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            if (!significant && *p == '0')
                --magnitude;
            significant |= *p != '0';
        }
    }
    // One digit on either side of the point is enough: "5." and ".5" are numbers, "-." gives 0.
    if (digits == 0)
        return 0;
    const char* end = p;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        bool expNegative = *q == '-';
        if (*q == '-' || *q == '+')
            ++q;
        // An exponent without digits is left out of the number: "2e+" reads as 2.
        if (*q >= '0' && *q <= '9') {
            long exponent = 0;
            for (; *q >= '0' && *q <= '9'; ++q)
                if (exponent < 100000)
                    exponent = exponent * 10 + (*q - '0');
            magnitude += expNegative ? -exponent : exponent;
            end = q;
        }
    }
    double value = 0;
    auto result = std::from_chars(start, end, value, std::chars_format::general);
    // "123e400" has magnitude 3 + 400 and becomes infinity; "1e-400" has 1 - 400 and becomes 0.
    if (result.ec == std::errc::result_out_of_range)
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

void AppendNumberText(std::string& out, double number, const std::string& format)
{
    if (!format.empty()) {
        out += StringFormat(format, number);
        return;
    }
    char buf[64];
    // "%g" writes an integer below 10^6 as its digits.
    if (number > -1e6 && number < 1e6 && number == double(int32_t(number)) && !(number == 0 && std::signbit(number))) {
        // The condition tests the range before the cast, which is undefined for a double that does
        // not fit; NaN fails there too. Negative zero is kept out because an integer would lose
        // its sign.
        auto result = std::to_chars(buf, buf + sizeof buf, int32_t(number));
        out.append(buf, result.ptr);
        return;
    }
    // Same text as "%g" in the C locale: 1234567 gives "1.23457e+06".
    auto result = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::general, 6);
    out.append(buf, result.ptr);
}

// NaN and infinity are caught before the format applies, since printf would write words that are
// not JSON.
void AppendJsonNumber(std::string& out, double number, const std::string& format)
{
    if (std::isnan(number))
        out += "null";
    else if (std::isinf(number))
        out += number > 0 ? "1e+999" : "-1e+999";
    else
        AppendNumberText(out, number, format);
}
