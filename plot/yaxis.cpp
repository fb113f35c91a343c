/*
 * Switches the Y axis between linear and logarithmic and converts values to rows and back. Forward
 * conversions go through a yrows built from the current state; public calls take the lock, except
 * mapping and topixelnolock.
 */
#include "plot/yaxis.h"

#include "plot/pixel_clamp.h"

#include <cmath>

namespace libimg {

double yaxis::getmin()
{
    std::lock_guard hold(lock);
    return min;
}

void yaxis::setlog(bool on, double newlogmin)
{
    std::lock_guard hold(lock);
    if (on && newlogmin > 0) {
        logmin = std::pow(10.0, std::trunc(std::log10(newlogmin)));
        log = 1;
    } else {
        log = 0;
    }
    changed = 1;
}

yrows yaxis::mapping() const
{
    yrows m;
    m.log = log;
    m.min = min;
    m.span = max - min;
    m.last = tickarea.height - 1.0;
    if (log) {
        // A value without a logarithm lands one decade under min, below the bottom row.
        m.below = min / 10;
        m.logmin = std::log10(min);
        m.logspan = std::log10(max) - m.logmin;
    }
    return m;
}

double yaxis::rows(double v) const
{
    return mapping().rows(v);
}

int yaxis::topixel(double v)
{
    std::lock_guard hold(lock);
    const int32_t q = topixelint(rows(v) + 0.5);
    // q counts rows up from the bottom, so it is flipped to put max at row 0.
    return static_cast<int>(static_cast<int64_t>(tickarea.height) - 1 - q);
}

double yaxis::topixelnolock(double v) const
{
    return mapping().row(v);
}

double yaxis::tovalue(int p)
{
    std::lock_guard hold(lock);
    const double last = tickarea.height - 1.0;
    double v;
    if (log) {
        const double lmax = std::log10(max);
        // Interpolates exponents: for 1 to 1000 over 101 rows, row 50 gives 10^1.5, about 31.6.
        v = std::pow(10.0, lmax - (lmax - std::log10(min)) * p / last);
    } else {
        v = max - (max - min) * p / last;
    }
    return std::isfinite(v) ? v : (std::isfinite(max) ? double(max) : 0.0);
}

} // namespace libimg
