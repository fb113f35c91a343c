/*
 * Changes the X range and converts between values and tick band columns under the axis lock.
 */
#include "plot/xaxis.h"

#include "plot/pixel_clamp.h"

#include <cmath>

namespace libimg {

void xaxis::setrange(double lo, double hi)
{
    std::lock_guard hold(lock);
    min = lo;
    max = hi;
    changed = 1;
}

void xaxis::setmax(double v)
{
    store(max, v);
}

void xaxis::setminspan(double v)
{
    store(minspan, v);
}

void xaxis::setlive(bool on)
{
    store(live, on);
}

int xaxis::topixel(double v)
{
    std::lock_guard hold(lock);
    return topixelint((tickarea.width - 1.0) * (v - min) / (max - min) + 0.5);
}

// Column 0 gives min and column width - 1 gives max. A band one column wide divides by zero, and
// the result falls back to min, or to 0 if that is not finite.
double xaxis::tovalue(int p)
{
    std::lock_guard hold(lock);
    const double v = min + (max - min) * p / (tickarea.width - 1.0);
    return std::isfinite(v) ? v : (std::isfinite(min) ? double(min) : 0.0);
}

} // namespace libimg
