/*
 * Draws the two markers and the tooltip: a dot on the data point and a label box beside it. A
 * marker is first moved onto its series' current data, then its text is built, and drawpoint
 * measures the text, asks for a box position and draws. Points and candidate boxes are in pixels
 * relative to the plot area, while drawing on the surface adds the area's left and top. marker0
 * has to come first, because the second box is placed around the first one's final position.
 */
#include "plot/plot.h"

#include "core/eng_format.h"

#include <cmath>

namespace libimg {

namespace {

constexpr uint32_t black = 0xFF000000;

bool isset(const plotpoint& p)
{
    return std::get<0>(p) != nullptr;
}

void clearpoint(plotpoint& p)
{
    p = plotpoint{nullptr, 0.0, 0.0};
}

// The box's top-left beside a point: toward the plot's centre, 5 pixels off.
pixelpair quadrantbox(pixelpair p, int q, int32_t w, int32_t h)
{
    // Bit 0 of q means the right half and bit 1 the lower half, and the box goes the other way.
    // For p at (300, 50) in an area of 400 x 200, q is 1; a box 80 wide then starts at x = 300 - 5
    // - 80 = 215 and y = 55.
    const int32_t dx = (q & 1) ? -5 - w : 5;
    const int32_t dy = (q & 2) ? -5 - h : 5;
    return {p.first + dx, p.second + dy};
}

int quadrant(pixelpair p, const winarea& area)
{
    return (p.first > area.width / 2 ? 1 : 0) + (p.second > area.height / 2 ? 2 : 0);
}

// Whether p lies within the box at b of size w x h grown by 4 pixels.
bool nearbox(pixelpair p, pixelpair b, int32_t w, int32_t h)
{
    // The margin of 4 is less than the 5 pixels between a box and its own point, so a second
    // marker on the same pixel does not count as near.
    return p.first >= b.first - 4 && p.first < b.first + w + 4 && p.second >= b.second - 4 &&
           p.second < b.second + h + 4;
}

// Text colour readable on a box of the series colour.
uint32_t textcolorfor(uint32_t color)
{
    const double r = color & 0xFF;
    const double g = (color >> 8) & 0xFF;
    const double b = (color >> 16) & 0xFF;
    // Weighted brightness, with red in the lowest byte. Pure green gives 0.59 x 255 = 150 and
    // black text; pure blue gives 28 and white text.
    return 0.3 * r + 0.59 * g + 0.11 * b < 128 ? 0xFFFFFF : 0;
}

int xdigits(const plotpoint& p)
{
    const dataplot& s = *std::get<0>(p);
    lib::shared_lock hold(*s.lock);
    // With fewer than two points there is no spacing to derive the digits from.
    if (s.points.size() < 2)
        return 3;
    return SignificantDigits(std::get<1>(p), s.points.at(1).first - s.points.at(0).first);
}

} // namespace

int plot::ydigits(double y)
{
    std::lock_guard hold(axisy.lock);
    if (axisy.log)
        return 3;
    // The resolution is the value of one pixel: a range of 0 to 10 over 200 pixels gives 0.05. On
    // a log axis that differs from pixel to pixel, hence the fixed count above.
    return SignificantDigits(y, (axisy.max - axisy.min) / axisy.tickarea.height);
}

std::string plot::pointtext(const plotpoint& p)
{
    const double x = std::get<1>(p);
    const double y = std::get<2>(p);
    return "x=" + FormatEngValueA(xdigits(p), x) + "\ny=" + FormatEngValueA(ydigits(y), y);
}

namespace {

// Moves a marker onto its series' current point at its x, or removes it when
// that x has left the series.
void followdata(plotpoint& marker)
{
    if (!isset(marker))
        return;
    dataplot& s = *std::get<0>(marker);
    const int i = s.findkey(std::get<1>(marker));
    lib::shared_lock hold(*s.lock);
    const size_t n = s.points.size();
    // The index was found before this lock was taken, so it is checked against the size read under
    // it.
    if (i < 0 || static_cast<size_t>(i) >= n) {
        clearpoint(marker);
        return;
    }
    const point& p = s.points.at(static_cast<size_t>(i));
    // An end point with another x is taken to mean that the data has moved past the marker: if the
    // series now starts at 5 and a marker at 3 gets index 0, the marker is removed rather than
    // dragged along.
    if ((i == 0 || static_cast<size_t>(i) == n - 1) && p.first != std::get<1>(marker)) {
        clearpoint(marker);
        return;
    }
    std::get<1>(marker) = p.first;
    std::get<2>(marker) = p.second;
}

// The point of a series found at the marker's x, without moving the marker;
// false when the series has none.
bool lookup(const plotpoint& marker, point& found)
{
    if (!isset(marker))
        return false;
    dataplot& s = *std::get<0>(marker);
    const int i = s.findkey(std::get<1>(marker));
    lib::shared_lock hold(*s.lock);
    if (i < 0 || static_cast<size_t>(i) >= s.points.size())
        return false;
    found = s.points.at(static_cast<size_t>(i));
    return true;
}

} // namespace

plot::boxplace plot::besidepoint(const plotpoint& p, int32_t w, int32_t h)
{
    boxplace b;
    b.point = topixel({std::get<1>(p), std::get<2>(p)});
    b.quadrant = quadrant(b.point, plotarea);
    b.box = quadrantbox(b.point, b.quadrant, w, h);
    return b;
}

pixelpair plot::tooltipboxpos(uint32_t w, uint32_t h)
{
    return besidepoint(tooltip, int32_t(w), int32_t(h)).box;
}

pixelpair plot::markerboxpos0(uint32_t w, uint32_t h)
{
    const int32_t bw = int32_t(w);
    const int32_t bh = int32_t(h);
    const auto [p0, q0, cand] = besidepoint(marker0, bw, bh);
    point other;
    // marker1 has not been moved onto its current data yet when the first box is placed, so its
    // point is looked up here without changing it.
    if (!lookup(marker1, other))
        return cand;
    const pixelpair p1 = topixel(other);
    if (!nearbox(p1, cand, bw, bh))
        return cand;
    // Tries the other three quadrants in turn, wrapping around (from 3 to 0, 1, 2), and takes the
    // first box that is not outside the plot area.
    for (int i = 1; i <= 3; ++i) {
        const pixelpair b = quadrantbox(p0, (q0 + i) % 4, bw, bh);
        if (!plotarea.isoutside(b.first, b.second, bw, bh))
            return b;
    }
    // No quadrant fits: the box keeps its x and goes 10 pixels above or below the other point.
    // With that point at y = 150 and a box 40 high, above means a top of 100.
    return {cand.first, (q0 & 2) ? p1.second - 10 - bh : p1.second + 10};
}

pixelpair plot::markerboxpos1(uint32_t w, uint32_t h)
{
    const int32_t bw = int32_t(w);
    const int32_t bh = int32_t(h);
    const auto [p1, q1, cand] = besidepoint(marker1, bw, bh);
    point other;
    if (!isset(marker0) || !lookup(marker0, other))
        return cand;
    const pixelpair p0 = topixel(other);
    auto overlapsbox0 = [&](pixelpair b) {
        // markerbox0 lies in surface coordinates, so the candidate is shifted by the plot area's
        // origin before the test.
        return markerbox0.intersects(plotarea.left + b.first, plotarea.top + b.second, bw, bh);
    };
    if (!nearbox(p0, cand, bw, bh) && !overlapsbox0(cand))
        return cand;
    for (int i = 1; i <= 3; ++i) {
        const pixelpair b = quadrantbox(p1, (q1 + i) % 4, bw, bh);
        if (!plotarea.isoutside(b.first, b.second, bw, bh) && !overlapsbox0(b))
            return b;
    }
    // Back to plot-area coordinates, to stack this box above or below the first. With the first
    // box at 60 and 40 high, below means 60 + 40 + 5 = 105.
    const int32_t top0 = markerbox0.top - plotarea.top;
    return {cand.first, (q1 & 2) ? top0 - 6 - bh : top0 + markerbox0.height + 5};
}

void plot::drawpoint(plotpoint& p, winarea& box, const std::string& text, int which)
{
    const pixelpair size = plotarea.textsize(text.c_str());
    // Leaves 5 pixels on either side of the text, matching the offset given to drawtext.
    const int32_t w = size.first + 10;
    const int32_t h = size.second + 10;
    const pixelpair px = topixel({std::get<1>(p), std::get<2>(p)});
    if (px.first < 0 || px.first >= plotarea.width || px.second < 0 ||
        px.second >= plotarea.height) {
        // A point outside the plot area is not drawn. Its box shrinks to nothing, so that
        // markerboxpos1 does not avoid a place the first box held in an earlier redraw.
        box.setposition(0, 0, 0, 0, &plotarea);
        return;
    }
    const pixelpair at = which == 0   ? markerboxpos0(uint32_t(w), uint32_t(h))
                         : which == 1 ? markerboxpos1(uint32_t(w), uint32_t(h))
                                      : tooltipboxpos(uint32_t(w), uint32_t(h));
    box.setposition(at.first, at.second, w, h, &plotarea);
    const uint32_t color = std::get<0>(p)->color;
    const uint32_t opaque = color | 0xFF000000;
    // The corners are inclusive, hence the - 1.
    surface->rect(box.left, box.top, box.left + w - 1, box.top + h - 1, 5, opaque, black);
    box.bkcolor = color;
    box.textcolor = textcolorfor(color);
    box.drawtext(5, 5, text.c_str(), 0);
    const int32_t cx = plotarea.left + px.first;
    const int32_t cy = plotarea.top + px.second;
    surface->circle(cx, cy, 4, opaque, true, 15);
    surface->circle(cx, cy, 4, black, false, 15);
}

void plot::drawmarkers()
{
    std::lock_guard hold(datalock);
    followdata(marker0);
    if (isset(marker0)) {
        const std::string text =
            pointlabel ? pointlabel(marker0, ydigits(std::get<2>(marker0))) : pointtext(marker0);
        drawpoint(marker0, markerbox0, text, 0);
    }
    followdata(marker1);
    if (isset(marker1)) {
        const int yd = ydigits(std::get<2>(marker1));
        std::string text;
        if (deltalabel) {
            // marker0 is passed even when it is unset, so the callback must cope with a null
            // series.
            text = deltalabel(marker0, marker1, yd);
        } else {
            text = pointtext(marker1);
            if (isset(marker0)) {
                // Differences are first marker minus second: x of 5 and 3 give dx = 2. Their
                // digits follow from marker1's values.
                const double dx = std::get<1>(marker0) - std::get<1>(marker1);
                const double dy = std::get<2>(marker0) - std::get<2>(marker1);
                text += "\ndx=" + FormatEngValueA(xdigits(marker1), dx) + "\ndy=" +
                        FormatEngValueA(yd, dy);
            }
        }
        drawpoint(marker1, markerbox1, text, 1);
    }
}

void plot::drawtooltip()
{
    std::lock_guard hold(datalock);
    // Unlike a marker, the tooltip is not moved onto current data; it keeps the values it was
    // found with.
    if (!isset(tooltip))
        return;
    const std::string text =
        pointlabel ? pointlabel(tooltip, ydigits(std::get<2>(tooltip))) : pointtext(tooltip);
    drawpoint(tooltip, tooltipbox, text, 2);
}

} // namespace libimg
