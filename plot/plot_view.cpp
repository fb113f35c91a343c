/*
 * Changes the visible range from pixel input. zoom fits the axes to a rectangle or, given all
 * zeros, returns to the full range; pan shifts both axes by a pixel distance. Both hold datalock
 * throughout and leave a range alone when its new ends are not finite. A range set by hand
 * switches autoscale off, or the next rebuild would replace it.
 */
#include "plot/plot.h"

#include <cmath>

namespace libimg {

namespace {

bool finite2(double a, double b)
{
    return std::isfinite(a) && std::isfinite(b);
}

} // namespace

void plot::zoom(int x, int y, int w, int h)
{
    std::lock_guard hold(datalock);
    if (x == 0 && y == 0 && w == 0 && h == 0) {
        if (axisx.live) {
            const auto [hi, lo] = xrange();
            if (finite2(lo, hi)) {
                std::lock_guard xhold(axisx.lock);
                axisx.setrange(lo, hi);
                // rebuildranges moves a live window by the change since livemax, so this has to
                // match the range just set.
                axisx.livemax = hi;
            }
        } else {
            axisx.setautoscale(true);
        }
        axisy.setautoscale(true);
        return;
    }
    {
        std::lock_guard xhold(axisx.lock);
        const int32_t W = axisx.tickarea.width;
        if (w != 0 && !(x == 0 && w == W) && W > 1) {
            const double span = axisx.max - axisx.min;
            // W columns span W - 1 steps: range 0 to 100, W = 101, x = 20 and w = 30 give 20 to
            // 50.
            double lo = axisx.min + span * x / (W - 1.0);
            double hi = axisx.min + span * (static_cast<double>(x) + w) / (W - 1.0);
            if (hi - lo < axisx.minspan) {
                const double mid = (lo + hi) / 2;
                lo = mid - axisx.minspan / 2;
                hi = mid + axisx.minspan / 2;
            }
            if (finite2(lo, hi)) {
                axisx.autoscale = 0;
                axisx.setrange(lo, hi);
            }
        }
    }
    std::lock_guard yhold(axisy.lock);
    const int32_t H = axisy.tickarea.height;
    if (h == 0 || (y == 0 && h == H) || H < 2)
        return;
    double lo;
    double hi;
    if (axisy.log) {
        const double l1 = std::log10(axisy.min);
        const double l2 = std::log10(axisy.max);
        const double s = l2 - l1;
        const double top = l2 - s * y / (H - 1.0);
        // Ends snap to whole decades: range 1 to 10000, H = 101, y = 25 and h = 25 give top = 3
        // and k = 2 - 1 = 1, so 10 to 1000 is shown.
        const double k = std::trunc(l2 - s * (static_cast<double>(y) + h) / (H - 1.0)) - 1;
        double t = std::trunc(top);
        if (t == k)
            t += 1;
        lo = std::pow(10.0, k);
        hi = std::pow(10.0, t);
    } else {
        const double span = axisy.max - axisy.min;
        hi = axisy.max - span * y / (H - 1.0);
        lo = axisy.max - span * (static_cast<double>(y) + h) / (H - 1.0);
    }
    if (finite2(lo, hi)) {
        axisy.autoscale = 0;
        axisy.min = lo;
        axisy.max = hi;
        axisy.changed = 1;
    }
}

void plot::pan(int dx, int dy)
{
    std::lock_guard hold(datalock);
    {
        std::lock_guard xhold(axisx.lock);
        axisx.autoscale = 0;
        const double d = (axisx.max - axisx.min) * dx / (axisx.tickarea.width - 1.0);
        if (std::isfinite(d)) {
            axisx.min += d;
            axisx.max += d;
        }
    }
    std::lock_guard yhold(axisy.lock);
    axisy.autoscale = 0;
    const double rows = axisy.tickarea.height - 1.0;
    if (axisy.log) {
        if (dy != 0) {
            const double d = (std::log10(axisy.max) - std::log10(axisy.min)) * dy / rows;
            // Moves by at least one whole decade: d = 0.3 multiplies by 10, d = -1.2 divides by
            // 100. Hence the test that keeps dy = 0 out.
            const double k = std::trunc(d) + (d >= 0 ? 1 : -1);
            const double f = std::pow(10.0, k);
            if (std::isfinite(d) && finite2(axisy.min * f, axisy.max * f)) {
                axisy.min *= f;
                axisy.max *= f;
            }
        }
    } else {
        const double d = (axisy.max - axisy.min) * dy / rows;
        if (std::isfinite(d)) {
            axisy.min += d;
            axisy.max += d;
        }
    }
    // Set even if only x moved: nothing here flags the x axis, and renderheld rebuilds both when
    // this is set.
    axisy.changed = 1;
}

} // namespace libimg
