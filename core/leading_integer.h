// Integers read from text by the C atoi rules, without its overflow: the
// reading of command arguments and of JSON texts taken as numbers.
#pragma once

#include <limits>
#include <type_traits>

// Leading blanks (space, \t to \r), an optional sign, decimal digits; the
// first other character ends the number, and no digit at all reads as 0. A
// value past the type's range saturates at its end instead of overflowing.
template <class T>
T LeadingInteger(const char* text)
{
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    using U = std::make_unsigned_t<T>;
    const U limit = negative ? U(std::numeric_limits<T>::max()) + 1 : U(std::numeric_limits<T>::max());
    U value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = unsigned(*p - '0');
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    if (negative)
        return value == U(std::numeric_limits<T>::max()) + 1 ? std::numeric_limits<T>::min() : T(-T(value));
    return T(value);
}

// atoi with the int range saturated.
inline int AtoiSaturated(const char* text)
{
    return LeadingInteger<int>(text);
}
