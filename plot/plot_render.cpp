/*
 * Draws a frame of the plot onto its surface and converts between pixels and axis values. render
 * takes the locks and passes to renderheld, which either clears the plot area alone or first
 * refits the ranges and redraws axes and legend. Both paths then paint gridlines, reference lines,
 * series, markers and tooltip, in that order, so later ones lie on top. Tasks turn the series into
 * segments in per-series buffers, which drawsegments paints afterwards.
 */
#include "plot/plot.h"

#include "plot/pixel_clamp.h"
#include "plot/series_tasks.h"

#include <cmath>
#include <iterator>

namespace libimg {

namespace {

constexpr uint32_t black = 0xFF000000;
constexpr uint32_t gridlinecolor = 0xFFC0C0C0;

// Running extremes over finite values only.
void keepmax(double& running, double v)
{
    // The negated comparison is true while running is still NaN, so the first finite value
    // replaces it. Without one, the NaN stays and tells the caller there is no range.
    if (std::isfinite(v) && !(running > v))
        running = v;
}

void keepmin(double& running, double v)
{
    if (std::isfinite(v) && !(running < v))
        running = v;
}

} // namespace

// Returns the largest key first and the smallest second, both NaN when no visible series has a
// finite end key. It reads just the two ends from keyrange.
std::pair<double, double> plot::xrange()
{
    double hi = NAN;
    double lo = NAN;
    for (const auto& s : series) {
        lib::shared_lock shared(*s->lock);
        if (!s->visible || s->points.empty())
            continue;
        const auto [first, last] = s->keyrange();
        keepmax(hi, last);
        keepmin(lo, first);
    }
    return {hi, lo};
}

std::pair<double, double> plot::yrange()
{
    double hi = NAN;
    double lo = NAN;
    for (const auto& s : series) {
        lib::shared_lock shared(*s->lock);
        const datavector& pts = s->points;
        const size_t n = pts.size();
        if (!s->visible || n == 0)
            continue;
        // A series with no more than rangestart points is scanned whole: with rangestart 100, a
        // series of 150 points gives its last 50 and one of 80 gives all 80.
        for (size_t i = rangestart < n ? rangestart : 0; i < n; ++i) {
            const double y = pts.at(i).second;
            keepmax(hi, y);
            keepmin(lo, y);
        }
    }
    return {hi, lo};
}

std::pair<int32_t, int32_t> plot::topixel(std::pair<double, double> xy)
{
    std::lock_guard hold(datalock);
    const int32_t px = axisx.topixel(xy.first);
    return {px, axisy.topixel(xy.second)};
}

std::pair<double, double> plot::topixelf(double x, double y)
{
    std::lock_guard hold(datalock);
    double px;
    {
        std::lock_guard xhold(axisx.lock);
        px = clamppixel((axisx.tickarea.width - 1.0) * (x - axisx.min) / (axisx.max - axisx.min));
    }
    std::lock_guard yhold(axisy.lock);
    return {px, axisy.topixelnolock(y)};
}

std::pair<double, double> plot::tovalue(int32_t px, int32_t py)
{
    std::lock_guard hold(datalock);
    const double x = axisx.tovalue(px);
    return {x, axisy.tovalue(py)};
}

void plot::drawreflines()
{
    const int32_t ox = plotarea.left;
    const int32_t oy = plotarea.top;
    for (const refline& r : reflines) {
        const auto [x, y, color, width] = r;
        // A NaN coordinate becomes -1 and fails the range test below, so a line with only x set is
        // drawn just vertically.
        const int32_t px = std::isnan(x) ? -1 : axisx.topixel(x);
        const int32_t py = std::isnan(y) ? -1 : axisy.topixel(y);
        if (px >= 0 && px < plotarea.width)
            surface->linew(ox + px, oy, ox + px, oy + plotarea.height - 1, color, width);
        if (py >= 0 && py < plotarea.height)
            surface->linew(ox, oy + py, ox + plotarea.width - 1, oy + py, color, width);
    }
}

void plot::drawnoroom()
{
    const int w = static_cast<int>(surface->width()) - 1;
    const int h = static_cast<int>(surface->height()) - 1;
    surface->line(0, 0, w, 0, black);
    surface->line(w, 0, w, h, black);
    surface->line(w, h, 0, h, black);
    surface->line(0, h, 0, 0, black);
    surface->line(0, h, w, 0, black);
}

void plot::rebuildranges()
{
    if (axisx.live) {
        const auto [newest, oldest] = xrange();
        if (!std::isnan(newest) && !std::isnan(oldest)) {
            // A window that would leave the finite numbers stays put.
            double lo = newest - (axisx.max - axisx.min);
            double hi = newest;
            // Moving both ends by the change in the newest key keeps the offset of a panned
            // window: range 0 to 10, livemax 8 and newest 9 give 1 to 11. Without an earlier
            // livemax the window ends at the newest key.
            if (!std::isnan(axisx.livemax)) {
                lo = newest - axisx.livemax + axisx.min;
                hi = newest - axisx.livemax + axisx.max;
            }
            if (std::isfinite(lo) && std::isfinite(hi)) {
                axisx.min = lo;
                axisx.max = hi;
            }
            axisx.livemax = newest;
        }
    } else if (axisx.autoscale && !series.empty()) {
        const auto [hi, lo] = xrange();
        if (!std::isnan(hi) && !std::isnan(lo)) {
            axisx.setmin(lo);
            axisx.setmax(hi);
        }
    }
    if (axisy.autoscale && !series.empty()) {
        const auto [hi, lo] = yrange();
        if (!std::isnan(lo)) {
            double newmin;
            double newmax;
            if (axisy.log) {
                // The top is a power of ten above hi: 250 has the logarithm 2.39, truncated to 2,
                // plus 1, which gives 1000. A negative hi gives NaN, which the negated test below
                // catches too.
                double top = std::pow(10.0, std::trunc(std::log10(hi)) + 1);
                if (!(axisy.logmin < top))
                    top = 10 * axisy.min;
                newmin = axisy.logmin;
                newmax = top;
            } else {
                const double span = hi - lo;
                if (span == 0) {
                    newmin = lo - 1;
                    newmax = hi + 1;
                } else {
                    newmin = lo - span * axisy.bottommargin;
                    newmax = hi + span * axisy.topmargin;
                }
            }
            axisy.setmin(newmin);
            axisy.max = newmax;
            axisy.changed = 1;
        }
    }
}

void plot::drawgridlines()
{
    const int32_t ox = plotarea.left;
    const int32_t oy = plotarea.top;
    for (const tick& t : axisx.ticks) {
        const int32_t x = ox + axisx.topixel(t.second);
        surface->line(x, oy, x, plotarea.bottom, gridlinecolor);
    }
    for (const tick& t : axisy.ticks) {
        const int32_t y = oy + axisy.topixel(t.second);
        surface->line(ox, y, plotarea.right, y, gridlinecolor);
    }
}

void plot::runseriestasks()
{
    const segmentmap map(axisx, axisy, plotarea.width, plotarea.height);
    // Indexed pointers let task i find its series and its own two buffers, so tasks share no
    // output. linesegs and fillrects need an entry for each series, and runtasks has to finish
    // before these locals go away.
    std::vector<std::shared_ptr<dataplot>*> each;
    std::vector<std::vector<segment>*> lines;
    std::vector<std::vector<segment>*> fills;
    auto li = linesegs.begin();
    auto fi = fillrects.begin();
    for (auto& s : series) {
        each.push_back(&s);
        lines.push_back(&*li++);
        fills.push_back(&*fi++);
    }
    runtasks(each.size(),
             [&](size_t i) { renderseries(map, **each[i], *lines[i], *fills[i]); });
}

void plot::drawsegments()
{
    const int32_t ox = plotarea.left;
    const int32_t oy = plotarea.top;
    auto li = linesegs.begin();
    auto fi = fillrects.begin();
    for (auto si = series.begin(); si != series.end(); ++si, ++li, ++fi) {
        const dataplot& s = **si;
        // renderseries leaves the buffers of a hidden or empty series untouched, so they may still
        // hold an earlier frame's segments; the same test here keeps those from being drawn.
        if (!s.visible || s.points.empty())
            continue;
        const uint32_t half = (s.color & 0x00FFFFFF) | 0x80000000;
        for (const segment& r : *fi)
            surface->fillrect(ox + r.x1, oy + r.y1, ox + r.x2, oy + r.y2, half);
        for (const segment& l : *li)
            surface->linew(ox + l.x1, oy + l.y1, ox + l.x2, oy + l.y2, s.color, s.width);
    }
}

void plot::render(uint32_t width, uint32_t height)
{
    // The order is datalock, series, x axis, y axis. zoom and pan also take datalock before an
    // axis lock, and new code must keep this order to avoid a deadlock.
    std::lock_guard hold(datalock);
    std::list<lib::shared_lock> shared;
    for (const auto& s : series)
        shared.emplace_back(*s->lock);
    std::lock_guard xhold(axisx.lock);
    std::lock_guard yhold(axisy.lock);
    renderheld(width, height);
}

void plot::renderheld(uint32_t width, uint32_t height)
{
    const bool rebuild = axisx.autoscale || axisx.live || axisy.autoscale || axisx.changed ||
                         axisy.changed || surface->width() != width ||
                         surface->height() != height;
    if (!rebuild) {
        if (noroom) {
            drawnoroom();
            return;
        }
        // Clears the plot area alone; axes, labels and legend stay as the last rebuild painted
        // them.
        surface->fillrect(plotarea.left, plotarea.top, plotarea.right, plotarea.bottom,
                          surface->getbkcolor());
    } else {
        noroom = 0;
        surface->resize(width, height);
        rebuildranges();
        // Ticks depend on the ranges set just before, and the y axis goes first because drawxaxis
        // subtracts the widths it sets.
        drawyaxis();
        drawxaxis();
        if (noroom) {
            drawnoroom();
            return;
        }
        const winarea& xt = axisx.tickarea;
        const winarea& yt = axisy.tickarea;
        surface->line(xt.left - 1, yt.top - 1, xt.left + xt.width, yt.top - 1, black);
        surface->line(xt.left + xt.width, yt.top - 1, xt.left + xt.width, yt.top + yt.height,
                      black);
        plotarea.setposition(xt.left, yt.top, xt.width, yt.height, nullptr);
    }
    drawgridlines();
    drawreflines();
    runseriestasks();
    drawsegments();
    drawmarkers();
    drawtooltip();
}

} // namespace libimg
