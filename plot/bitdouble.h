// A double held in what a redraw reads. It reads and writes as a double;
// two of them are equal only when their bits are, so that a NaN equals
// itself (livemax stays NaN on a plot that is not live, and its drawing is
// still reused) and -0 is not 0 (the two print differently). Beside a plain
// number it compares as numbers do.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace libimg {

class bitdouble {
public:
    constexpr bitdouble() = default;
    constexpr bitdouble(double v) : value(v) {}
    constexpr operator double() const { return value; }

    constexpr bitdouble& operator=(double v)
    {
        value = v;
        return *this;
    }
    constexpr bitdouble& operator+=(double v)
    {
        value += v;
        return *this;
    }
    constexpr bitdouble& operator-=(double v)
    {
        value -= v;
        return *this;
    }
    constexpr bitdouble& operator*=(double v)
    {
        value *= v;
        return *this;
    }
    constexpr bitdouble& operator/=(double v)
    {
        value /= v;
        return *this;
    }

    constexpr uint64_t bits() const { return std::bit_cast<uint64_t>(value); }

    friend constexpr bool operator==(bitdouble a, bitdouble b) { return a.bits() == b.bits(); }
    template <class T>
        requires std::is_arithmetic_v<T>
    friend constexpr bool operator==(bitdouble a, T b)
    {
        return a.value == b;
    }

private:
    double value = 0;
};

} // namespace libimg
