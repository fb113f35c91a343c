/*
 * Draws the grid lines, tick labels and border line of both axes from their current ticks and
 * step. Each draw holds the axis lock throughout and clears changed at the end, so a setting
 * stored by another thread is either in this drawing or still marked for the next. Values become
 * positions through topixel, offset by the tick area's edge.
 */
#include "plot/xaxis.h"
#include "plot/yaxis.h"

namespace libimg {

namespace {

constexpr uint32_t black = 0xFF000000;

// Both edges count as inside.
bool incolumns(const winarea& a, int64_t x)
{
    return x >= a.left && x <= a.right;
}

bool inrows(const winarea& a, int64_t y)
{
    return y >= a.top && y <= a.bottom;
}

} // namespace

void xaxis::draw()
{
    std::lock_guard hold(lock);
    const winarea& xt = tickarea;
    auto minor = [&](double v) {
        const int32_t x = xt.left + topixel(v);
        // Minor lines are computed, not taken from ticks, so they can fall outside; those beyond
        // the tick area or its parent are skipped.
        if (incolumns(xt, x) && (!xt.parent || incolumns(*xt.parent, x)))
            xt.surface->line(x, xt.top, x, xt.top + xt.height / 2, gridcolor);
    };
    if (!ticks.empty()) {
        // One step before the first tick, to fill the gap ahead of it: with a first tick of 10 and
        // a step of 5, minor lines fall at 6, 7, 8 and 9.
        const double before = ticks.front().second - step;
        for (int k = 1; k <= 4; ++k)
            minor(before + k * step / 5);
        for (const tick& t : ticks) {
            const int32_t px = topixel(t.second);
            xt.surface->line(xt.left + px, xt.top, xt.left + px, xt.top + xt.height - 1,
                             gridcolor);
            labelarea.drawtext(xt.left + px, 2, t.first.c_str(), 1);
            for (int k = 1; k <= 4; ++k)
                minor(t.second + k * step / 5);
        }
    }
    xt.surface->line(xt.left, xt.top, xt.left + xt.width - 1, xt.top, black);
    changed = 0;
}

void yaxis::draw()
{
    std::lock_guard hold(lock);
    const winarea& yt = tickarea;
    auto major = [&](const tick& t) {
        const int32_t y = yt.top + topixel(t.second);
        yt.surface->line(yt.left, y, yt.left + yt.width - 1, y, gridcolor);
        labelarea.drawtext(labelarea.width - 2, y, t.first.c_str(), 0x102);
    };
    auto minor = [&](double v) {
        const int32_t y = yt.top + topixel(v);
        if (inrows(yt, y) && (!yt.parent || inrows(*yt.parent, y)))
            yt.surface->line(yt.left + yt.width / 2, y, yt.left + yt.width - 1, y, gridcolor);
    };
    if (log) {
        for (const tick& t : ticks) {
            major(t);
            // Within a single decade, a tick at 10 gets minor lines at 20, 40, 60 and 80.
            if (onedecade)
                for (int k = 2; k <= 8; k += 2)
                    minor(k * t.second);
        }
    } else if (!ticks.empty()) {
        const double before = ticks.front().second - step;
        for (int k = 1; k <= 4; ++k)
            minor(before + k * step / 5);
        for (const tick& t : ticks) {
            major(t);
            for (int k = 1; k <= 4; ++k)
                minor(t.second + k * step / 5);
        }
    }
    const int32_t x = yt.left + yt.width - 1;
    yt.surface->line(x, yt.top, x, yt.top + yt.height - 1, black);
    changed = 0;
}

} // namespace libimg
