#include "plot/series_segments.h"

#include "plot/pixel_clamp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace libimg {

namespace {

inline bool finitepoint(const point& p)
{
    return std::isfinite(p.first) && std::isfinite(p.second);
}

inline double roundhalfaway(double v)
{
    return std::round(clamppixel(v));
}

// The first point of the range reaches one point left of the visible part;
// the last is the first point at or past the right edge.
bool visiblerange(const segmentmap& map, const datavector& points, size_t& start, size_t& end)
{
    const size_t n = points.size();
    if (n == 0)
        return false;
    size_t lo = lowerkey(points, map.xmin);
    size_t hi = lowerkey(points, map.xmax);
    if (lo == n)
        lo = n - 1;
    if (hi == n)
        hi = n - 1;
    start = lo >= 1 ? lo - 1 : lo;
    end = hi;
    return start <= end;
}

// Widens last to the y span of both segments.
void widen(segment& last, const segment& s)
{
    const int32_t lo = std::min(std::min(last.y1, last.y2), std::min(s.y1, s.y2));
    const int32_t hi = std::max(std::max(last.y1, last.y2), std::max(s.y1, s.y2));
    last.y1 = lo;
    last.y2 = hi;
}

// A vertical segment at the column of the last stored vertical one widens
// it; anything else is appended.
void mergeorappend(std::vector<segment>& lines, const segment& s)
{
    if (s.x1 == s.x2 && !lines.empty()) {
        segment& last = lines.back();
        if (last.x1 == last.x2 && last.x1 == s.x1) {
            widen(last, s);
            return;
        }
    }
    lines.push_back(s);
}

} // namespace

size_t lowerkey(const datavector& points, double v)
{
    size_t lo = 0;
    size_t hi = points.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const double key = points.at(mid).first;
        if (key < v)
            lo = mid + 1;
        else if (key == v)
            return mid;
        else
            hi = mid;
    }
    return lo;
}

clipresult clipsegment(const segmentmap& map, std::pair<double, double> s,
                       std::pair<double, double> e)
{
    const double w = map.width;
    const double h = map.height;
    const double sx = clamppixel(s.first);
    const double sy = clamppixel(s.second);
    const double ex = clamppixel(e.first);
    const double ey = clamppixel(e.second);
    auto inside = [&](double x, double y) { return x >= 0 && x < w && y >= 0 && y < h; };
    clipresult r;
    if (inside(sx, sy) && inside(ex, ey)) {
        r.seg = segment{topixelint(sx), topixelint(sy), topixelint(ex), topixelint(ey)};
        r.valid = 1;
        return r;
    }

    // The line y = m x + c through both points; a vertical one has no m.
    const bool vertical = sx == ex;
    const double m = vertical ? 0.0 : (sy - ey) / (sx - ex);
    const double c = vertical ? 0.0 : (ey * sx - ex * sy) / (sx - ex);
    clipresult none;

    double x1 = sx;
    double y1 = sy;
    if (!inside(sx, sy)) {
        if (sx < 0 || sx >= w) {
            if (sx >= w || (sx < 0 && ex < 0) || vertical)
                return none;
            x1 = 0;
            y1 = roundhalfaway(c);
            if (!inside(x1, y1)) {
                if (m == 0)
                    return none;
                y1 = sy < 0 ? 0 : h - 1;
                x1 = roundhalfaway((y1 - c) / m);
                if (!inside(x1, y1))
                    return none;
            }
        } else {
            if ((sy < 0 && ey < 0) || (sy >= h && ey >= h))
                return none;
            y1 = sy < 0 ? 0 : h - 1;
            if (vertical) {
                x1 = sx;
            } else {
                if (m == 0)
                    return none;
                x1 = std::trunc(clamppixel((y1 - c) / m) + 0.5);
            }
            if (!inside(x1, y1))
                return none;
        }
    }

    double x2 = ex;
    double y2 = ey;
    if (!inside(ex, ey)) {
        if (ex < 0 || ex >= w) {
            if (ex < 0 || vertical)
                return none;
            x2 = w - 1;
            y2 = roundhalfaway((w - 1) * m + c);
            if (!inside(x2, y2)) {
                if (m == 0)
                    return none;
                y2 = ey < 0 ? 0 : h - 1;
                x2 = roundhalfaway((y2 - c) / m);
                if (!inside(x2, y2))
                    return none;
            }
        } else {
            if ((sy < 0 && ey < 0) || (sy >= h && ey >= h))
                return none;
            y2 = ey < 0 ? 0 : h - 1;
            if (vertical) {
                x2 = ex;
            } else {
                if (m == 0)
                    return none;
                x2 = roundhalfaway((y2 - c) / m);
            }
            if (!inside(x2, y2))
                return none;
        }
    }

    r.seg = segment{topixelint(x1), topixelint(y1), topixelint(x2), topixelint(y2)};
    r.valid = 1;
    return r;
}

namespace {

// Marks a point that breaks the line (x or y not finite) among the columns,
// which lie within +-2^30.
constexpr int32_t brokenpoint = INT32_MIN;

// Points mapped at a time: first their pixels, free of branches that depend
// on the data, then the polyline's steps over them.
constexpr size_t batchsize = 256;

// One point's pixel as the polyline rounds it: its column (brokenpoint when
// x or y is not finite) and its row.
template <bool Log>
inline void pixelof(const segmentmap& map, const yrows& rows, const point& p, int32_t& column,
                    int32_t& row)
{
    column = finitepoint(p) ? roundpixel(map.px(p.first)) : brokenpoint;
    row = roundpixel(rows.rowof<Log>(p.second));
}

// The pixels of n points on a linear scale, four lanes at a time. Where
// every intermediate value lies within the clamps (and is not NaN) the
// clamps change nothing, and a value's remainder to its integer part tells
// its rounding: twice the remainder, truncated, is -1, 0 or 1. Other points,
// among them every point with an x or y that is not finite, go through
// pixelof. Inlined into each processor's form, so no vector crosses a call.
using lanes = double __attribute__((vector_size(32)));
using lanemask = int64_t __attribute__((vector_size(32)));
using laneint = int32_t __attribute__((vector_size(16)));

__attribute__((always_inline)) inline void linearpixelsof(const segmentmap& map,
                                                         const yrows& rows, const point* p,
                                                         size_t n, int32_t* columns,
                                                         int32_t* rowsout)
{
    const lanes zero = {};
    const lanes scale = zero + (map.xwidth - 1.0), xmin = zero + map.xmin;
    const lanes xspan = zero + (map.xmax - map.xmin);
    const lanes ymin = zero + rows.min, yspan = zero + rows.span, last = zero + rows.last;
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        // Read ahead: a long series is not in the caches, and without it
        // these loads were most of the time.
        __builtin_prefetch(p + k + 64);
        const lanes x = {p[k].first, p[k + 1].first, p[k + 2].first, p[k + 3].first};
        const lanes y = {p[k].second, p[k + 1].second, p[k + 2].second, p[k + 3].second};
        const lanes px = scale * (x - xmin) / xspan;
        const lanes q = (y - ymin) / yspan * last;
        const lanes r = last - q;
        const lanemask ok = (px >= -pixellimit) & (px <= pixellimit) & (q >= -pixellimit)
                            & (q <= pixellimit) & (r >= -pixellimit) & (r <= pixellimit);
        if ((ok[0] & ok[1] & ok[2] & ok[3]) == 0) {
            for (size_t j = k; j < k + 4; ++j)
                pixelof<false>(map, rows, p[j], columns[j], rowsout[j]);
            continue;
        }
        const laneint tx = __builtin_convertvector(px, laneint);
        const laneint ty = __builtin_convertvector(r, laneint);
        const lanes restx = px - __builtin_convertvector(tx, lanes);
        const lanes resty = r - __builtin_convertvector(ty, lanes);
        const laneint cx = tx + __builtin_convertvector(restx + restx, laneint);
        const laneint cy = ty + __builtin_convertvector(resty + resty, laneint);
        std::memcpy(columns + k, &cx, sizeof cx);
        std::memcpy(rowsout + k, &cy, sizeof cy);
    }
    for (; k < n; ++k)
        pixelof<false>(map, rows, p[k], columns[k], rowsout[k]);
}

using linearpixelsfn = void (*)(const segmentmap&, const yrows&, const point*, size_t, int32_t*,
                                int32_t*);

void linearpixelsplain(const segmentmap& map, const yrows& rows, const point* p, size_t n,
                       int32_t* columns, int32_t* rowsout)
{
    linearpixelsof(map, rows, p, n, columns, rowsout);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void linearpixelsavx2(const segmentmap& map, const yrows& rows,
                                                        const point* p, size_t n,
                                                        int32_t* columns, int32_t* rowsout)
{
    linearpixelsof(map, rows, p, n, columns, rowsout);
}
#endif

// The widest form the processor runs.
linearpixelsfn linearpixels()
{
#if defined(__x86_64__)
    static const linearpixelsfn chosen =
        __builtin_cpu_supports("avx2") ? linearpixelsavx2 : linearpixelsplain;
    return chosen;
#else
    return linearpixelsplain;
#endif
}

// The points of the polyline that fall into one pixel column, one after the
// other: the point that entered the column, then the rest. Between two of
// them with different rows lies a vertical segment; those segments merge
// into one, so the run is drawn from its rows alone.
struct columnrun {
    int32_t x = 0;
    int32_t first = 0;   // row of the entering point
    int32_t last = 0;
    int32_t low = 0;
    int32_t high = 0;
    size_t steps = 0;    // changes of row from point to point
    size_t from = 0;     // logical index of the entering point
};

// The polyline of the points start to end with the axis mapping read once:
// each point costs its pixel and a comparison with its column; only the
// segment into each column and the column's merged vertical are clipped.
template <bool Log>
class polyline {
public:
    polyline(const segmentmap& map, const datavector& points, std::vector<segment>& lines)
        : map(map), rows(map.y->mapping()), points(points), lines(lines)
    {
    }

    void draw(size_t start, size_t end)
    {
        int32_t columns[batchsize];
        int32_t rowsof[batchsize];
        // The open run in locals, which the loop keeps in registers.
        bool open = false;
        int32_t x = 0, first = 0, last = 0, low = 0, high = 0;
        size_t steps = 0, from = 0;
        size_t index = start;
        for (const datavector::span& part : points.spans(start, end)) {
            for (size_t done = 0; done < part.count; done += batchsize) {
                const size_t n = std::min(batchsize, part.count - done);
                pixels(part.data + done, n, columns, rowsof);
                for (size_t k = 0; k < n; ++k, ++index) {
                    const int32_t cx = columns[k];
                    const int32_t cy = rowsof[k];
                    if (open && cx == x) {
                        steps += cy != last;
                        low = std::min(low, cy);
                        high = std::max(high, cy);
                        last = cy;
                        continue;
                    }
                    if (open) {
                        flush(columnrun{x, first, last, low, high, steps, from}, index - 1);
                        if (cx != brokenpoint)
                            enter(x, last, cx, cy);
                    }
                    open = cx != brokenpoint;
                    x = cx, first = last = low = high = cy, steps = 0, from = index;
                }
            }
        }
        if (open)
            flush(columnrun{x, first, last, low, high, steps, from}, end);
    }

private:
    void pixels(const point* p, size_t n, int32_t* columns, int32_t* rowsof) const
    {
        if constexpr (Log) {
            for (size_t k = 0; k < n; ++k)
                pixelof<true>(map, rows, p[k], columns[k], rowsof[k]);
        } else {
            linear(map, rows, p, n, columns, rowsof);
        }
    }

    // The segment from the run's last point into the next column.
    void enter(int32_t x, int32_t y, int32_t cx, int32_t cy)
    {
        const clipresult clip = clipsegment(map, {x, y}, {cx, cy});
        if (clip.valid)
            mergeorappend(lines, clip.seg);
    }

    // The run's vertical segments, clipped and merged as they would be one by
    // one: clipped to the rows, together they span the run's lowest to
    // highest row within the area; a single one keeps its direction.
    void flush(const columnrun& run, size_t to)
    {
        const int32_t x = run.x;
        if (run.steps == 0 || x < 0 || x >= map.width || map.height < 1 || run.high < 0
            || run.low >= map.height)
            return;
        if (!lines.empty()) {
            segment& last = lines.back();
            if (last.x1 == last.x2 && last.x1 == x) {
                widen(last, segment{x, std::max(run.low, 0), x, std::min(run.high, map.height - 1)});
                return;
            }
        }
        if (run.low >= 0 && run.high < map.height) {
            lines.push_back(run.steps == 1 ? segment{x, run.first, x, run.last}
                                           : segment{x, run.low, x, run.high});
            return;
        }
        // Partly outside the rows: which segments survive the clip, and so
        // whether one alone keeps its direction, depends on the order of the
        // rows. Rare: the run's points again, one by one.
        int32_t prev = run.first;
        for (size_t i = run.from + 1; i <= to; ++i) {
            int32_t column = 0, cy = 0;
            pixelof<Log>(map, rows, points.at(i), column, cy);
            if (cy == prev)
                continue;
            const clipresult clip = clipsegment(map, {x, prev}, {x, cy});
            prev = cy;
            if (clip.valid)
                mergeorappend(lines, clip.seg);
        }
    }

    const segmentmap& map;
    const yrows rows;
    const linearpixelsfn linear = linearpixels();
    const datavector& points;
    std::vector<segment>& lines;
};

} // namespace

void linesegments(const segmentmap& map, const dataplot& series, std::vector<segment>& lines)
{
    lines.clear();
    size_t start = 0;
    size_t end = 0;
    if (!visiblerange(map, series.points, start, end))
        return;
    if (map.y->log)
        polyline<true>(map, series.points, lines).draw(start, end);
    else
        polyline<false>(map, series.points, lines).draw(start, end);
}

void barsegments(const segmentmap& map, const dataplot& series, std::vector<segment>& fills,
                 std::vector<segment>& lines)
{
    fills.clear();
    lines.clear();
    const datavector& points = series.points;
    size_t start = 0;
    size_t end = 0;
    if (!visiblerange(map, points, start, end) || end - start < 1)
        return;
    const yrows rows = map.y->mapping();
    const double bw = map.px(points.at(start + 1).first) - map.px(points.at(start).first);
    const int32_t b = roundpixel(rows.row(0.0));
    for (size_t i = start; i <= end; ++i) {
        const point& p = points.at(i);
        if (!finitepoint(p))
            continue;
        const double cx = map.px(p.first);
        const int32_t L = roundpixel(cx - bw * 0.5);
        const int32_t R = roundpixel(cx + bw * 0.5);
        const int32_t t = roundpixel(rows.row(p.second));
        const int64_t span = static_cast<int64_t>(R) - L;
        if (span > 1) {
            const int32_t left = std::max(std::min(L, R), 0);
            const int32_t right = std::min(std::max(L, R), map.width - 1);
            const int32_t top = std::max(std::min(t, b), 0);
            const int32_t bottom = std::min(std::max(t, b), map.height - 1);
            if (left <= right && top <= bottom)
                fills.push_back(segment{left, top, right, bottom});
            const clipresult sides[3] = {clipsegment(map, {L, b}, {L, t}),
                                         clipsegment(map, {L, t}, {R, t}),
                                         clipsegment(map, {R, t}, {R, b})};
            for (const clipresult& side : sides)
                if (side.valid)
                    lines.push_back(side.seg);
        } else if (span >= 0) {
            for (int32_t column = L; column <= R; ++column) {
                const clipresult clip = clipsegment(map, {column, t}, {column, b});
                if (!clip.valid)
                    continue;
                if (!lines.empty() && lines.back().x1 == column)
                    widen(lines.back(), clip.seg);
                else
                    lines.push_back(clip.seg);
            }
        }
    }
}

void renderseries(const segmentmap& map, const dataplot& series, std::vector<segment>& lines,
                  std::vector<segment>& fills)
{
    if (!series.visible || series.points.empty())
        return;
    if (series.bar) {
        barsegments(map, series, fills, lines);
    } else {
        fills.clear();
        linesegments(map, series, lines);
    }
}

} // namespace libimg
