// Conversions of computed positions to pixel integers: far-off values are
// held at +-2^30 and NaN becomes 0, so no conversion is undefined.
#pragma once

#include <cmath>
#include <cstdint>

namespace libimg {

inline constexpr double pixellimit = 1073741824.0; // 2^30

inline double clamppixel(double v)
{
    if (std::isnan(v))
        return 0.0;
    return v < -pixellimit ? -pixellimit : (v > pixellimit ? pixellimit : v);
}

// Truncated toward zero.
inline int32_t topixelint(double v)
{
    return static_cast<int32_t>(clamppixel(v));
}

// Rounded to the nearest pixel, halves away from zero (as std::round, which
// is a library call on the baseline x86-64 target). The remainder of a value
// within +-2^30 is exact.
inline int32_t roundpixel(double v)
{
    const double c = clamppixel(v);
    const int32_t t = static_cast<int32_t>(c);
    const double rest = c - t;
    return t + (rest >= 0.5) - (rest <= -0.5);
}

} // namespace libimg
