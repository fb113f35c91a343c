// Pixel geometry of one data series: the clipped, thinned line segments of a
// polyline, or the fill rectangles and outlines of bars, in plot-area pixels.
#pragma once

#include "plot/dataplot.h"
#include "plot/xaxis.h"
#include "plot/yaxis.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace libimg {

// x1, y1, x2, y2 in plot-area pixels (a rectangle: left, top, right, bottom).
struct segment {
    int32_t x1 = 0;
    int32_t y1 = 0;
    int32_t x2 = 0;
    int32_t y2 = 0;

    bool operator==(const segment&) const = default;
};

struct clipresult {
    segment seg;
    uint8_t valid = 0;
};

// What the segment functions read of a plot while it redraws: the X range,
// the X tick band's width, the plot area's size and the Y mapping. Reads
// the axes without their locks: the redrawing thread holds them.
struct segmentmap {
    double xmin = 0;
    double xmax = 10;
    int32_t xwidth = 0;
    int32_t width = 0;
    int32_t height = 0;
    const yaxis* y = nullptr;

    segmentmap() = default;
    segmentmap(const xaxis& x, const yaxis& ya, int32_t areawidth, int32_t areaheight)
        : xmin(x.min), xmax(x.max), xwidth(x.tickarea.width), width(areawidth),
          height(areaheight), y(&ya)
    {
    }

    double px(double x) const { return (xwidth - 1.0) * (x - xmin) / (xmax - xmin); }
    double py(double v) const { return y->topixelnolock(v); }
};

// Index of the first point (logical order) whose x is not below v; size()
// when there is none.
size_t lowerkey(const datavector& points, double v);

// Clips the segment from s to e (x ascending) to the plot area.
clipresult clipsegment(const segmentmap& map, std::pair<double, double> s,
                       std::pair<double, double> e);

// Replaces lines by the polyline of the series' visible points.
void linesegments(const segmentmap& map, const dataplot& series, std::vector<segment>& lines);

// Replaces fills and lines by the bars of the series' visible points.
void barsegments(const segmentmap& map, const dataplot& series, std::vector<segment>& fills,
                 std::vector<segment>& lines);

// One series' task of a redraw: nothing for a hidden or empty series (its
// vectors keep their contents), else its bars or its polyline. It runs under
// its redraw's hold of the series lock and takes no lock itself: the redraw
// waits for it, and on a lock where writers go first (the acquisition's) no
// new holder may enter while a writer waits.
void renderseries(const segmentmap& map, const dataplot& series, std::vector<segment>& lines,
                  std::vector<segment>& fills);

} // namespace libimg
