#include "plot/series_segments.h"

#include "plot/pixel_clamp.h"

#include <algorithm>
#include <cmath>

namespace libimg {

namespace {

struct pixelpoint {
    double x;
    double y;
};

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

void linesegments(const segmentmap& map, const dataplot& series, std::vector<segment>& lines)
{
    lines.clear();
    const datavector& points = series.points;
    size_t start = 0;
    size_t end = 0;
    if (!visiblerange(map, points, start, end))
        return;
    bool have = false;
    pixelpoint prev{0, 0};
    for (size_t i = start; i <= end; ++i) {
        const point& p = points.at(i);
        if (!finitepoint(p)) {
            have = false;
            continue;
        }
        const pixelpoint cur{roundhalfaway(map.px(p.first)), roundhalfaway(map.py(p.second))};
        if (!have) {
            prev = cur;
            have = true;
            continue;
        }
        if (cur.x == prev.x && cur.y == prev.y)
            continue;
        const clipresult clip = clipsegment(map, {prev.x, prev.y}, {cur.x, cur.y});
        prev = cur;
        if (clip.valid)
            mergeorappend(lines, clip.seg);
    }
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
    const double bw = map.px(points.at(start + 1).first) - map.px(points.at(start).first);
    const int32_t b = roundpixel(map.py(0.0));
    for (size_t i = start; i <= end; ++i) {
        const point& p = points.at(i);
        if (!finitepoint(p))
            continue;
        const double cx = map.px(p.first);
        const int32_t L = roundpixel(cx - bw * 0.5);
        const int32_t R = roundpixel(cx + bw * 0.5);
        const int32_t t = roundpixel(map.py(p.second));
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

void renderseries(const segmentmap& map, const std::shared_ptr<dataplot>& series,
                  std::vector<segment>& lines, std::vector<segment>& fills)
{
    if (!series->visible)
        return;
    size_t count = 0;
    {
        lib::shared_lock hold(*series->lock);
        count = series->points.size();
    }
    if (count == 0)
        return;
    if (series->bar) {
        barsegments(map, *series, fills, lines);
    } else {
        fills.clear();
        linesegments(map, *series, lines);
    }
}

} // namespace libimg
