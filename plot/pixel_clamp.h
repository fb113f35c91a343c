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

// Rounded to the nearest pixel, halves away from zero.
inline int32_t roundpixel(double v)
{
    return static_cast<int32_t>(std::round(clamppixel(v)));
}

} // namespace libimg
