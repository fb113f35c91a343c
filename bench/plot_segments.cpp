// Line segments of a series in plot pixels against two references over the
// same points: the floor, a plain pass that finds each point's pixel column
// and keeps the column's lowest and highest value (no rows, no segments),
// and Cairo stroking the same polylines onto an 800 x 300 image surface.
//
// Goal: the segments of a million points within twice the floor's time.
// BM_Goal_SegmentsOverFloor_Million runs both in turn in one loop and
// reports the ratio of their times.
#include "plot/canvas.h"
#include "plot/series_segments.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace {

// Measures how long it takes to turn series into line segments, for one dense series and for four
// small ones. Million and Spectra build the data, Make finds its extent and lays an Area over it,
// and the two fixture functions keep the results in statics. Segments, MinMaxFloor and CairoStroke
// take such a fixture, so the figures for one data set come from the same points and the same
// pixel map. Data is prepared before the timed loops and counters are worked out after them.
constexpr int kWidth = 800;
constexpr int kHeight = 300;

// A plot area of kWidth x kHeight showing the whole of the series.
struct Area {
    // Shared with both axes. As the first member it is destroyed last, after the map and the axes.
    std::shared_ptr<libimg::containerbase> surface;
    std::unique_ptr<libimg::xaxis> x;
    std::unique_ptr<libimg::yaxis> y;
    libimg::segmentmap map;
};

std::unique_ptr<Area> MakeArea(double xmin, double xmax, double ymin, double ymax)
{
    auto a = std::make_unique<Area>();
    a->surface = std::make_shared<libimg::canvas>("bench_canvas");
    a->x = std::make_unique<libimg::xaxis>(a->surface);
    a->y = std::make_unique<libimg::yaxis>(a->surface);
    a->x->tickarea.setposition(0, 0, kWidth, 10, nullptr);
    a->y->tickarea.setposition(0, 0, 10, kHeight, nullptr);
    a->x->setrange(xmin, xmax);
    a->y->min = ymin;
    a->y->max = ymax;
    // Built from the two axes, so it comes after their tick areas and limits are set.
    a->map = libimg::segmentmap(*a->x, *a->y, kWidth, kHeight);
    return a;
}

// About 1,250 points fall on each of the 800 columns. The noise is computed from the index, so
// each run gets the same data: i = 1 gives 2654435761 % 1000 = 761, hence 0.261. It stays between
// -0.5 and 0.499 and so moves the sine by at most 0.15. The sine runs through 20 radians, a little
// over three periods.
std::vector<std::shared_ptr<libimg::dataplot>> Million()
{
    auto s = std::make_shared<libimg::dataplot>();
    const size_t n = 1000000;
    s->setdata(s, n, [](const std::shared_ptr<libimg::dataplot>&, size_t i) {
        const double noise = double((i * 2654435761u) % 1000) / 1000.0 - 0.5;
        return std::tuple<double, double>(double(i), std::sin(i * 2e-5) + 0.3 * noise);
    });
    return {s};
}

// Four curves of 2,049 points, between two and three per column, with a ripple whose phase shifts
// with k. The last point lies at x = 2048 * 610.3515625 = 1,250,000.
std::vector<std::shared_ptr<libimg::dataplot>> Spectra()
{
    std::vector<std::shared_ptr<libimg::dataplot>> out;
    for (int k = 0; k < 4; ++k) {
        auto s = std::make_shared<libimg::dataplot>();
        std::vector<float> mags(2049);
        for (size_t i = 0; i < mags.size(); ++i)
            mags[i] = float(100.0 / (1.0 + 0.01 * i) + 5.0 * std::abs(std::sin(i * 0.37 + k)));
        s->setdata(mags, [](size_t i, const float& v) {
            return std::tuple<double, double>(i * 610.3515625, v);
        });
        out.push_back(s);
    }
    return out;
}

struct Fixture {
    std::vector<std::shared_ptr<libimg::dataplot>> series;
    std::unique_ptr<Area> area;
};

Fixture Make(std::vector<std::shared_ptr<libimg::dataplot>> series)
{
    // Started at the opposite infinities, so the first point replaces all four. The series need at
    // least one point between them, or the limits stay infinite.
    double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
    for (const auto& s : series) {
        for (size_t i = 0; i < s->points.size(); ++i) {
            const auto& p = s->points.at(i);
            xmin = std::min(xmin, p.first);
            xmax = std::max(xmax, p.first);
            ymin = std::min(ymin, p.second);
            ymax = std::max(ymax, p.second);
        }
    }
    const double span = ymax - ymin;
    // A quarter of the span is added above and below: values from 0 to 100 get an axis from -25 to
    // 125 and fill two thirds of the height. The x range has no margin, so the outermost points
    // lie on its ends.
    return Fixture{std::move(series), MakeArea(xmin, xmax, ymin - span / 4, ymax + span / 4)};
}

void Segments(benchmark::State& state, const Fixture& f)
{
    // Kept outside the loop, so the vectors' storage can be reused from one iteration to the next.
    std::vector<std::vector<libimg::segment>> lines(f.series.size()), fills(f.series.size());
    for (auto _ : state) {
        for (size_t k = 0; k < f.series.size(); ++k)
            libimg::renderseries(f.area->map, *f.series[k], lines[k], fills[k]);
        benchmark::DoNotOptimize(lines.data());
    }
    size_t total = 0;
    int worst = 0;
    for (const auto& l : lines) {
        // A fresh map for each series: worst is the largest number of segments one series ends in
        // one column, not the sum over the series.
        std::map<int, int> percolumn;
        for (const libimg::segment& s : l)
            worst = std::max(worst, ++percolumn[s.x2]);
        total += l.size();
    }
    state.counters["segments"] = double(total);
    state.counters["max_per_column_per_series"] = worst;
}

// The floor's pass over one series into low and high, one entry per column.
void MinMax(const libimg::segmentmap& map, const libimg::dataplot& s, std::vector<double>& low,
            std::vector<double>& high)
{
    // The buffers are reused, so each pass must clear the last one's values. A column without
    // points keeps low at INFINITY and high at -INFINITY.
    std::fill(low.begin(), low.end(), INFINITY);
    std::fill(high.begin(), high.end(), -INFINITY);
    // Needs at least one point, as size() - 1 has to be a real index. Walking whole runs by
    // pointer avoids a lookup for each point.
    for (const auto& run : s.points.spans(0, s.points.size() - 1)) {
        for (const libimg::point* p = run.data; p != run.data + run.count; ++p) {
            // Rounds to the nearest column: 12.4 gives 12 and 12.6 gives 13. From 799.5 on the
            // result is 800, which has no entry, so the check below must stay.
            const int column = int(map.px(p->first) + 0.5);
            if (column >= 0 && column < kWidth) {
                low[column] = std::min(low[column], p->second);
                high[column] = std::max(high[column], p->second);
            }
        }
    }
    benchmark::DoNotOptimize(low.data());
    benchmark::DoNotOptimize(high.data());
}

// Built on the first call and kept to the end. The library may call a benchmark several times to
// settle the iteration count, and this keeps those calls from rebuilding a million points.
const Fixture& MillionFixture()
{
    static const Fixture f = Make(Million());
    return f;
}

const Fixture& SpectraFixture()
{
    static const Fixture f = Make(Spectra());
    return f;
}

// The series share one pair of buffers; MinMax resets them each time, so their contents after the
// loop belong to the last series.
void MinMaxFloor(benchmark::State& state, const Fixture& f)
{
    std::vector<double> low(kWidth), high(kWidth);
    for (auto _ : state)
        for (const auto& s : f.series)
            MinMax(f.area->map, *s, low, high);
}

// Taking turns within one loop lets a change in machine speed fall on both sides alike. The time
// the library itself reports for this benchmark covers both parts together.
void BM_Goal_SegmentsOverFloor_Million(benchmark::State& state)
{
    const Fixture& f = MillionFixture();
    std::vector<libimg::segment> lines, fills;
    std::vector<double> low(kWidth), high(kWidth);
    std::chrono::duration<double> ours{0}, floor{0};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        libimg::renderseries(f.area->map, *f.series[0], lines, fills);
        benchmark::DoNotOptimize(lines.data());
        const auto t1 = std::chrono::steady_clock::now();
        MinMax(f.area->map, *f.series[0], low, high);
        const auto t2 = std::chrono::steady_clock::now();
        ours += t1 - t0;
        floor += t2 - t1;
    }
    // Dividing two durations gives a plain number: 6 ms against 4 ms in total reports 1.5.
    state.counters["ratio"] = ours / floor;
    // Shown beside the ratio for the reader; nothing here fails when the ratio is higher.
    state.counters["goal_at_most"] = 2;
}

void CairoStroke(benchmark::State& state, const Fixture& f)
{
    // Cairo gets the points already in pixels: only the stroke is timed.
    std::vector<std::vector<std::pair<double, double>>> paths;
    for (const auto& s : f.series) {
        std::vector<std::pair<double, double>> path;
        path.reserve(s->points.size());
        for (size_t i = 0; i < s->points.size(); ++i) {
            const auto& p = s->points.at(i);
            path.emplace_back(f.area->map.px(p.first), f.area->map.py(p.second));
        }
        paths.push_back(std::move(path));
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_set_line_width(cr, 2.0);
    for (auto _ : state) {
        for (const auto& path : paths) {
            // Each path must have a first point. cairo_stroke empties the current path, so the
            // next series starts a new one.
            cairo_move_to(cr, path[0].first, path[0].second);
            for (size_t i = 1; i < path.size(); ++i)
                cairo_line_to(cr, path[i].first, path[i].second);
            cairo_stroke(cr);
        }
        // Inside the loop, so that any drawing still pending is counted in the time.
        cairo_surface_flush(surface);
    }
    // The context holds its own reference to the surface, so the pixels go when both have been
    // released.
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

void BM_Segments_Million(benchmark::State& s) { Segments(s, MillionFixture()); }
void BM_MinMaxFloor_Million(benchmark::State& s) { MinMaxFloor(s, MillionFixture()); }
void BM_Cairo_Million(benchmark::State& s) { CairoStroke(s, MillionFixture()); }
void BM_Segments_FourSpectra(benchmark::State& s) { Segments(s, SpectraFixture()); }
void BM_MinMaxFloor_FourSpectra(benchmark::State& s) { MinMaxFloor(s, SpectraFixture()); }
void BM_Cairo_FourSpectra(benchmark::State& s) { CairoStroke(s, SpectraFixture()); }

} // namespace

BENCHMARK(BM_Segments_Million)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinMaxFloor_Million)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cairo_Million)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Segments_FourSpectra)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MinMaxFloor_FourSpectra)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cairo_FourSpectra)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Goal_SegmentsOverFloor_Million)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
