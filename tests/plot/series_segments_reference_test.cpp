// The segment functions against the point-by-point algorithm they replace:
// every point mapped on its own, every segment clipped (by the clip function
// both share), the vertical ones merged. Kept here as the reference; the
// outputs must be the same to the last pixel on any data, axis and area.
// The reference finds the visible range and merges segments its own way:
// the range from the points one by one, a merge from the four rows sorted.
#include "plot/series_segments.h"

#include "tests/plot/plot_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using libimg::segment;

namespace {

namespace reference {

double clamppixel(double v)
{
    if (std::isnan(v))
        return 0.0;
    return v < -1073741824.0 ? -1073741824.0 : (v > 1073741824.0 ? 1073741824.0 : v);
}

double roundhalfaway(double v) { return std::round(clamppixel(v)); }
int32_t roundpixel(double v) { return static_cast<int32_t>(std::round(clamppixel(v))); }

double px(const libimg::segmentmap& map, double x)
{
    return (map.xwidth - 1.0) * (x - map.xmin) / (map.xmax - map.xmin);
}

double py(const libimg::segmentmap& map, double v)
{
    const libimg::yaxis& y = *map.y;
    double f;
    if (y.log) {
        const double vv = v > 0 ? v : y.min / 10;
        const double lmin = std::log10(y.min);
        f = (std::log10(vv) - lmin) / (std::log10(y.max) - lmin);
    } else {
        f = (v - y.min) / (y.max - y.min);
    }
    return (y.tickarea.height - 1.0) - clamppixel(f * (y.tickarea.height - 1.0));
}

// Whether no key is NaN, none is below the one before, and at most one
// equals v.
bool plainkeys(const libimg::datavector& points, double v)
{
    size_t equal = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const double x = points.at(i).first;
        if (std::isnan(x) || (i > 0 && x < points.at(i - 1).first))
            return false;
        equal += x == v;
    }
    return equal <= 1;
}

// The index of the first point whose x is not below v, n when there is none.
// Over plain keys that is the point itself: the first one, one by one. Over
// others (out of order, NaN, v met more than once) it is the point at which
// the binary search halving [0, n) at its middle stops: the first whose x
// equals v that the halving meets, else where it ends.
size_t firstnotbelow(const libimg::datavector& points, double v)
{
    const size_t n = points.size();
    if (plainkeys(points, v)) {
        for (size_t i = 0; i < n; ++i)
            if (points.at(i).first >= v)
                return i;
        return n;
    }
    size_t from = 0, to = n;
    while (from != to) {
        const size_t middle = (from + to) / 2;
        const double x = points.at(middle).first;
        if (x == v)
            return middle;
        if (x < v)
            from = middle + 1;
        else
            to = middle;
    }
    return from;
}

// From one point left of the X range to the first at or past its right edge.
bool visiblerange(const libimg::segmentmap& map, const libimg::datavector& points, size_t& start,
                  size_t& end)
{
    const size_t n = points.size();
    if (n == 0)
        return false;
    const size_t last = n - 1;
    const size_t lo = std::min(firstnotbelow(points, map.xmin), last);
    end = std::min(firstnotbelow(points, map.xmax), last);
    start = lo == 0 ? 0 : lo - 1;
    return start <= end;
}

// last runs from the lowest to the highest of the four rows.
void widen(segment& last, const segment& s)
{
    int32_t rows[] = {last.y1, last.y2, s.y1, s.y2};
    std::sort(std::begin(rows), std::end(rows));
    last.y1 = rows[0];
    last.y2 = rows[3];
}

void linesegments(const libimg::segmentmap& map, const libimg::dataplot& series,
                  std::vector<segment>& lines)
{
    lines.clear();
    size_t start = 0, end = 0;
    if (!reference::visiblerange(map, series.points, start, end))
        return;
    bool have = false;
    double prevx = 0, prevy = 0;
    for (size_t i = start; i <= end; ++i) {
        const libimg::point& p = series.points.at(i);
        if (!std::isfinite(p.first) || !std::isfinite(p.second)) {
            have = false;
            continue;
        }
        const double cx = roundhalfaway(px(map, p.first)), cy = roundhalfaway(py(map, p.second));
        if (!have) {
            prevx = cx, prevy = cy, have = true;
            continue;
        }
        if (cx == prevx && cy == prevy)
            continue;
        const libimg::clipresult clip = libimg::clipsegment(map, {prevx, prevy}, {cx, cy});
        prevx = cx, prevy = cy;
        if (!clip.valid)
            continue;
        const segment& s = clip.seg;
        if (s.x1 == s.x2 && !lines.empty() && lines.back().x1 == lines.back().x2
            && lines.back().x1 == s.x1)
            widen(lines.back(), s);
        else
            lines.push_back(s);
    }
}

void barsegments(const libimg::segmentmap& map, const libimg::dataplot& series,
                 std::vector<segment>& fills, std::vector<segment>& lines)
{
    fills.clear();
    lines.clear();
    const libimg::datavector& points = series.points;
    size_t start = 0, end = 0;
    if (!reference::visiblerange(map, points, start, end) || end - start < 1)
        return;
    const double bw = px(map, points.at(start + 1).first) - px(map, points.at(start).first);
    const int32_t b = roundpixel(py(map, 0.0));
    for (size_t i = start; i <= end; ++i) {
        const libimg::point& p = points.at(i);
        if (!std::isfinite(p.first) || !std::isfinite(p.second))
            continue;
        const double cx = px(map, p.first);
        const int32_t L = roundpixel(cx - bw * 0.5), R = roundpixel(cx + bw * 0.5);
        const int32_t t = roundpixel(py(map, p.second));
        const int64_t span = static_cast<int64_t>(R) - L;
        if (span > 1) {
            const int32_t left = std::max(std::min(L, R), 0);
            const int32_t right = std::min(std::max(L, R), map.width - 1);
            const int32_t top = std::max(std::min(t, b), 0);
            const int32_t bottom = std::min(std::max(t, b), map.height - 1);
            if (left <= right && top <= bottom)
                fills.push_back(segment{left, top, right, bottom});
            const libimg::clipresult sides[3] = {libimg::clipsegment(map, {L, b}, {L, t}),
                                                 libimg::clipsegment(map, {L, t}, {R, t}),
                                                 libimg::clipsegment(map, {R, t}, {R, b})};
            for (const libimg::clipresult& side : sides)
                if (side.valid)
                    lines.push_back(side.seg);
        } else if (span >= 0) {
            for (int32_t column = L; column <= R; ++column) {
                const libimg::clipresult clip = libimg::clipsegment(map, {column, t}, {column, b});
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

} // namespace reference

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Points = std::vector<std::pair<double, double>>;

// Series shapes: dense noise and tones (many points per column), sparse
// points, steps, spikes far outside the area, walks, breaks, non-ascending x.
std::vector<std::pair<std::string, Points>> Shapes()
{
    std::vector<std::pair<std::string, Points>> out;
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto add = [&](const std::string& name, size_t n, auto y) {
        Points p(n);
        for (size_t i = 0; i < n; ++i)
            p[i] = {double(i), y(i)};
        out.emplace_back(name, std::move(p));
    };
    add("noise", 8000, [&](size_t) { return unit(rng) * 100; });
    add("tone", 12000, [&](size_t i) { return 50 + 60 * std::sin(i * 0.0007) + 5 * unit(rng); });
    add("sparse", 12, [&](size_t) { return unit(rng) * 120 - 10; });
    add("steps", 5000, [&](size_t i) { return double((i / 700) % 4) * 30; });
    add("flat", 3000, [&](size_t) { return 42.0; });
    add("spikes", 4000, [&](size_t i) {
        return i % 97 == 0 ? 1e6 : (i % 89 == 0 ? -1e6 : 50 + unit(rng));
    });
    double walk = 50;
    add("walk", 6000, [&](size_t) { return walk += unit(rng) - 0.5; });
    add("edges", 6000, [&](size_t i) { return double(int(i % 7) - 3) * 40 + 50; });
    add("slow", 4000, [&](size_t i) { return i * 0.025; });
    add("huge", 400, [&](size_t) { return (unit(rng) - 0.5) * 1e300; });
    add("tiny", 3000, [&](size_t) { return unit(rng) * 1e-3; });

    // Breaks: NaN and infinite x or y here and there.
    Points broken = out[0].second;
    for (size_t i = 0; i < broken.size(); i += 37 + i % 11) {
        switch (i % 5) {
        case 0: broken[i].second = kNaN; break;
        case 1: broken[i].second = kInf; break;
        case 2: broken[i].second = -kInf; break;
        case 3: broken[i].first = kNaN; break;
        default: broken[i].first = kInf; break;
        }
    }
    out.emplace_back("broken", broken);
    Points allnan(50, {kNaN, kNaN});
    out.emplace_back("allnan", allnan);

    // x not ascending: the segments follow the data as it stands.
    Points shuffled(3000);
    for (size_t i = 0; i < shuffled.size(); ++i)
        shuffled[i] = {unit(rng) * 3000, unit(rng) * 100};
    out.emplace_back("shuffled", shuffled);
    Points repeated(4000);
    for (size_t i = 0; i < repeated.size(); ++i)
        repeated[i] = {double(i / 50), unit(rng) * 100};
    out.emplace_back("repeatedx", repeated);
    return out;
}

struct Axes {
    std::string name;
    int width, height;
    double ymin, ymax;
    bool log;
    double logmin;
};

// Plot areas and Y axes: whole data, zoomed into the middle, data crossing
// every border, inverted and empty ranges, log scales (also with a
// non-positive minimum), one-pixel and empty areas.
const Axes kAxes[] = {
    {"wide", 800, 300, -20, 120, false, 1},
    {"zoomedy", 200, 100, 40, 60, false, 1},
    {"crossing", 100, 50, 10, 90, false, 1},
    {"inverted", 300, 200, 100, 0, false, 1},
    {"emptyrange", 120, 80, 50, 50, false, 1},
    {"log", 400, 300, 0.01, 1000, true, 0.01},
    {"logtight", 150, 120, 10, 100, true, 10},
    {"lognonpositive", 150, 120, 0, 100, true, 1},
    {"onepixel", 1, 1, 0, 100, false, 1},
    {"thin", 3, 2, 0, 100, false, 1},
    {"empty", 0, 0, 0, 100, false, 1},
    {"noheight", 60, 0, 0, 100, false, 1},
};

// X windows as fractions of the data's span (first to last key).
const std::pair<double, double> kWindows[] = {
    {0, 1}, {0.3, 0.45}, {-0.2, 0.5}, {0.6, 1.7}, {0.5, 0.5}, {0.9, 0.1}, {1.2, 1.5}, {-0.5, -0.1},
};

void FillSeries(libimg::dataplot& s, const Points& p)
{
    s.setdata(p, p.size(), [](const auto& c, size_t i) {
        return std::tuple<double, double>(c[i].first, c[i].second);
    });
}

TEST(SeriesSegmentsReference, SameSegmentsAsPointByPoint)
{
    size_t compared = 0, nonempty = 0;
    for (const auto& [shape, points] : Shapes()) {
        // The same points as a plain vector and as a ring that has wrapped.
        libimg::dataplot plain, ring;
        FillSeries(plain, points);
        ring.points = libimg::datavector(points.size() > 7 ? points.size() - 7 : 1);
        Points lead(points.begin(), points.begin() + std::min<size_t>(7, points.size()));
        for (const auto& q : lead)
            ring.points.push({q.first - 1e9, q.second});
        for (const auto& q : points)
            ring.points.push(q);
        double first = points.front().first, last = points.back().first;
        if (!std::isfinite(first) || !std::isfinite(last))
            first = 0, last = 100;
        for (const Axes& ax : kAxes) {
            for (const auto& [from, to] : kWindows) {
                PlotArea a(ax.width, ax.height, first + from * (last - first),
                           first + to * (last - first), ax.ymin, ax.ymax);
                if (ax.log)
                    a.y.setlog(true, ax.logmin);
                for (const libimg::dataplot* s : {&plain, &ring}) {
                    const std::string what = shape + " " + ax.name + " [" + std::to_string(from)
                        + ", " + std::to_string(to) + "]" + (s == &ring ? " ring" : "");
                    std::vector<segment> expected, actual = {segment{9, 9, 9, 9}};
                    reference::linesegments(a.map, *s, expected);
                    libimg::linesegments(a.map, *s, actual);
                    ASSERT_EQ(actual, expected) << what;
                    std::vector<segment> efills, elines, afills, alines;
                    reference::barsegments(a.map, *s, efills, elines);
                    libimg::barsegments(a.map, *s, afills, alines);
                    ASSERT_EQ(afills, efills) << what << " bars";
                    ASSERT_EQ(alines, elines) << what << " bars";
                    ++compared;
                    nonempty += !expected.empty();
                }
            }
        }
    }
    // The table reaches drawn lines, not only empty results.
    EXPECT_GT(nonempty, compared / 3);
}

// A tick band wider than the plot area, and one of one pixel.
TEST(SeriesSegmentsReference, TickBandAndAreaOfDifferentWidths)
{
    const Points points = Shapes()[1].second;
    libimg::dataplot s;
    FillSeries(s, points);
    for (int xwidth : {1, 2, 150, 1000}) {
        PlotArea a(300, 120, 0, 30000, 0, 100);
        a.map.xwidth = xwidth;
        std::vector<segment> expected, actual;
        reference::linesegments(a.map, s, expected);
        libimg::linesegments(a.map, s, actual);
        ASSERT_EQ(actual, expected) << xwidth;
    }
}

// Columns whose points leave the area above and below: every way a run of
// rows in one column can be clipped, after every kind of entry.
TEST(SeriesSegmentsReference, ClippedColumns)
{
    std::mt19937 rng(99);
    for (int k = 0; k < 3000; ++k) {
        const int n = 2 + int(rng() % 12);
        Points p;
        double x = double(rng() % 4) - 1;
        for (int i = 0; i < n; ++i) {
            x += (rng() % 3 == 0) ? 1.0 : 0.1;
            p.push_back({x, double(int(rng() % 16)) - 3.0});
        }
        libimg::dataplot s;
        FillSeries(s, p);
        PlotArea a(6, 10, 0, 5, 0, 9);
        std::vector<segment> expected, actual;
        reference::linesegments(a.map, s, expected);
        libimg::linesegments(a.map, s, actual);
        ASSERT_EQ(actual, expected) << "case " << k;
    }
}

} // namespace
