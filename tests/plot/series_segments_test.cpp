/*
 * Compares clipping, line segments, bar segments and the rendering of a whole series with fixed
 * pixel results. A typical case builds a plot area from a pixel size and axis ranges, fills a
 * series through Series(), runs one function on the area's map and checks the segments it wrote.
 * Many areas give one data unit one pixel: with 100 rows over 0 to 99, value v lands on row 99 -
 * v, because rows count downwards. Several cases hand in vectors that already hold segments, so a
 * function that appended to old content would fail.
 */
#include "plot/series_segments.h"

#include "tests/plot/plot_area.h"
#include "tests/support/shared_lock_state.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

using libimg::clipsegment;
using libimg::segment;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Area = PlotArea;

// The callback hands setdata the x and y of one index. Nothing is sorted or filtered here, so NaN
// and descending x go in as written.
libimg::dataplot Series(const std::vector<std::pair<double, double>>& pts)
{
    libimg::dataplot s;
    s.setdata(pts, pts.size(), [](const auto& c, size_t i) {
        return std::tuple<double, double>(c[i].first, c[i].second);
    });
    return s;
}

} // namespace

TEST(ClipSegment, Cases)
{
    // Columns run from 0 to 99 and rows from 0 to 49. The ends given to clipsegment are already
    // pixels, so the expected values follow from the size alone.
    Area a(100, 50, 0, 99, 0, 49);
    // A cut end is interpolated, then rounded. From (20, -10) to (30, 80), row 0 is met at x = 20
    // + 10 * 10 / 90 = 21.1, giving 21, and row 49 at x = 20 + 10 * 59 / 90 = 26.6, giving 27.
    const struct {
        double sx, sy, ex, ey;
        bool valid;
        segment result;
    } cases[] = {
        // Both inside: unchanged.
        {10, 10, 20, 30, true, {10, 10, 20, 30}},
        // Entering through the left border.
        {-10, 10, 10, 30, true, {0, 20, 10, 30}},
        // Leaving through the right border.
        {90, 10, 110, 30, true, {90, 10, 99, 19}},
        // Above to below, inside the columns: cut at rows 0 and height - 1.
        {20, -10, 20, 80, true, {20, 0, 20, 49}},
        {20, -10, 30, 80, true, {21, 0, 27, 49}},
        // Left of the area, crossing row 0 rather than the left border.
        {-10, -30, 10, 10, true, {5, 0, 10, 10}},
        // Wholly above, wholly below, wholly left: nothing.
        {10, -5, 20, -1, false, {}},
        {10, 60, 20, 50, false, {}},
        {-20, 10, -1, 20, false, {}},
        // A start right of the area, an end left of it: nothing.
        {120, 10, 130, 20, false, {}},
        {10, 10, -5, 20, false, {}},
        // A vertical segment left of the area.
        {-3, 10, -3, 20, false, {}},
        // A horizontal line above the area from the left.
        {-10, -5, 10, -5, false, {}},
        // Far-off ends are held, not overflowed.
        {-1e300, 10, 50, 10, true, {0, 10, 50, 10}},
        {10, 10, 1e300, 10, true, {10, 10, 99, 10}},
        {kInf, kNaN, 10, 10, false, {}},
    };
    for (const auto& c : cases) {
        const libimg::clipresult r = clipsegment(a.map, {c.sx, c.sy}, {c.ex, c.ey});
        EXPECT_EQ(bool(r.valid), c.valid) << c.sx << "," << c.sy << " " << c.ex << "," << c.ey;
        // The coordinates are compared only for valid results; what seg holds after a rejected
        // clip is left open.
        if (c.valid && r.valid) {
            EXPECT_EQ(r.seg, c.result) << c.sx << "," << c.sy << " -> " << r.seg.x1 << ","
                                       << r.seg.y1 << " " << r.seg.x2 << "," << r.seg.y2;
        }
    }
}

TEST(LineSegments, NaNBreaksTheLine)
{
    Area a(100, 100, 0, 99, 0, 99);
    // The break must leave no bridge from 20 to 40: two segments stay, one on each side. Value 10
    // is on row 99 - 10 = 89.
    for (double bad : {kNaN, kInf, -kInf}) {
        libimg::dataplot s = Series({{10, 10}, {20, 20}, {30, bad}, {40, 40}, {50, 50}});
        std::vector<segment> lines;
        libimg::linesegments(a.map, s, lines);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], (segment{10, 89, 20, 79}));
        EXPECT_EQ(lines[1], (segment{40, 59, 50, 49}));
    }
    // A NaN in x breaks the line like one in y. The points at 10 and 30 are then left without a
    // neighbour to join, so nothing is drawn.
    libimg::dataplot s = Series({{10, 10}, {kNaN, 20}, {30, 30}});
    std::vector<segment> lines;
    libimg::linesegments(a.map, s, lines);
    EXPECT_TRUE(lines.empty());
}

TEST(LineSegments, OnePointOrNoneDrawsNothing)
{
    Area a(100, 100, 0, 99, 0, 99);
    libimg::dataplot one = Series({{5, 5}});
    // Both vectors start with a stale segment, so the checks below also show that the early exit
    // for too few points clears them.
    std::vector<segment> lines = {segment{1, 2, 3, 4}}, fills = {segment{1, 2, 3, 4}};
    libimg::linesegments(a.map, one, lines);
    EXPECT_TRUE(lines.empty());
    one.bar = 1;
    // A bar's width is taken from the distance between two neighbouring points, so a lone point
    // has no width to draw with.
    libimg::barsegments(a.map, one, fills, lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(fills.empty());
}

TEST(LineSegments, OnlyTheLastPointLeftOfTheRangeIsUsed)
{
    Area a(100, 100, 0, 99, 0, 99);
    // The point at x = -20 lies 20 pixels left of the area but is still needed: its level line to
    // x = 10 is cut at column 0 and stays on row 49. Starting at the first visible point would
    // leave columns 0 to 9 blank.
    libimg::dataplot s = Series({{-50, 0}, {-20, 50}, {10, 50}, {20, 60}});
    std::vector<segment> lines;
    libimg::linesegments(a.map, s, lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (segment{0, 49, 10, 49}));
    EXPECT_EQ(lines[1], (segment{10, 49, 20, 39}));
}

TEST(LineSegments, PointsOnTheSamePixelProduceNothingAndVerticalsMerge)
{
    Area a(100, 100, 0, 99, 0, 99);
    // The first five points round to column 10, on rows 89, 89, 69, 94 and 79. The second adds
    // nothing, as it repeats the first pixel; the others merge into one vertical from the smallest
    // row to the largest, 69 to 94.
    libimg::dataplot s =
        Series({{10, 10}, {10.2, 10.1}, {10.3, 30}, {10.4, 5}, {10.1, 20}, {11, 20}});
    std::vector<segment> lines;
    libimg::linesegments(a.map, s, lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (segment{10, 69, 10, 94}));
    // The next segment leaves from the last point's row, 79, not from an end of the merged
    // vertical. Merging changes the stored segment but must not move the point the line continues
    // from.
    EXPECT_EQ(lines[1], (segment{10, 79, 11, 79}));
}

TEST(LineSegments, RingSeriesIsReadInLogicalOrder)
{
    Area a(100, 100, 0, 99, 0, 99);
    libimg::dataplot s;
    // A ring of three receives four points, so (0, 0) drops out and the storage wraps. Reading it
    // in storage order would join 30 to 10.
    s.points = libimg::datavector(3);
    const std::vector<std::pair<double, double>> pts = {{0, 0}, {10, 10}, {20, 20}, {30, 30}};
    s.setdata(pts, pts.size(), [](const auto& c, size_t i) {
        return std::tuple<double, double>(c[i].first, c[i].second);
    });
    std::vector<segment> lines;
    libimg::linesegments(a.map, s, lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (segment{10, 89, 20, 79}));
    EXPECT_EQ(lines[1], (segment{20, 79, 30, 69}));
}

TEST(LineSegments, AMillionPointsGiveAtMostTwoSegmentsPerColumn)
{
    // About 1250 points share each column. The values stay between -1 and 1.12, inside the Y
    // range, so no segment is lost to clipping.
    Area a(800, 300, 0, 1e6 - 1, -1.5, 1.5);
    std::vector<double> ys(1000000);
    for (size_t i = 0; i < ys.size(); ++i)
        ys[i] = std::sin(i * 0.001) + ((i * 7919) % 13) * 0.01;
    libimg::dataplot s;
    s.setdata(ys, ys.size(),
              [](const auto& c, size_t i) { return std::tuple<double, double>(i, c[i]); });
    std::vector<segment> lines;
    libimg::linesegments(a.map, s, lines);
    std::map<int, int> percolumn;
    // Segments are counted by the column they end in. One may enter from the column before, and
    // the vertical ones inside the column merge into one, hence two at most and 2 * 800 = 1600 in
    // total.
    for (const segment& g : lines)
        ++percolumn[g.x2];
    EXPECT_EQ(percolumn.size(), 800u);
    for (const auto& [column, count] : percolumn)
        EXPECT_LE(count, 2) << column;
    EXPECT_LE(lines.size(), 1600u);
}

TEST(LineSegments, FarOffDataAndRangesStayDefined)
{
    // The span of each axis is 2e308, more than a double can hold, so it becomes infinity and the
    // mapping can yield NaN. Only the bounds are checked, since no exact pixel is meaningful here.
    Area a(100, 100, -1e308, 1e308, -1e308, 1e308);
    libimg::dataplot s = Series({{-1e308, -1e308}, {0, 1e308}, {1e308, 0}, {1e300, -1e300}});
    std::vector<segment> lines;
    libimg::linesegments(a.map, s, lines);
    for (const segment& g : lines) {
        EXPECT_TRUE(g.x1 >= 0 && g.x1 < 100 && g.x2 >= 0 && g.x2 < 100);
        EXPECT_TRUE(g.y1 >= 0 && g.y1 < 100 && g.y2 >= 0 && g.y2 < 100);
    }
    // With equal ends on both axes the mapping divides by zero: x = 5 gives 0 / 0 and x = 6 gives
    // infinity.
    Area flat(100, 100, 5, 5, 3, 3);
    libimg::dataplot t = Series({{5, 3}, {5, 4}, {6, 3}});
    libimg::linesegments(flat.map, t, lines);
    for (const segment& g : lines)
        EXPECT_TRUE(g.x1 >= 0 && g.x1 < 100 && g.y1 >= 0 && g.y1 < 100);
}

TEST(BarSegments, WideBarsFillAndOutlineThreeSides)
{
    // 10 pixels between points; y = 0 at row 99.
    Area a(101, 100, 0, 10, 0, 99);
    // x = 2 is column 20 and the bar is 10 pixels wide, so it runs from column 15 to 25. Value 50
    // puts its top on row 49.
    libimg::dataplot s = Series({{2, 50}, {3, 20}});
    s.bar = 1;
    std::vector<segment> fills, lines;
    libimg::barsegments(a.map, s, fills, lines);
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0], (segment{15, 49, 25, 99}));
    EXPECT_EQ(fills[1], (segment{25, 79, 35, 99}));
    ASSERT_EQ(lines.size(), 6u);
    // The outline goes up the left side, along the top and down the right side. The base line is
    // left out, which makes three segments for each bar.
    EXPECT_EQ(lines[0], (segment{15, 99, 15, 49}));
    EXPECT_EQ(lines[1], (segment{15, 49, 25, 49}));
    EXPECT_EQ(lines[2], (segment{25, 49, 25, 99}));
    EXPECT_EQ(lines[3], (segment{25, 99, 25, 79}));
}

TEST(BarSegments, NarrowBarsBecomeMergedColumns)
{
    // 1 pixel between points.
    Area a(101, 100, 0, 100, 0, 99);
    // Halves round away from zero: the bar at 10 runs from 9.5 to 10.5, so it takes columns 10 and
    // 11. The bar at 11 takes 11 and 12, the one at 12 takes 12 and 13, leaving four columns in
    // all.
    libimg::dataplot s = Series({{10, 50}, {11, 20}, {12, 70}});
    s.bar = 1;
    std::vector<segment> fills, lines;
    libimg::barsegments(a.map, s, fills, lines);
    EXPECT_TRUE(fills.empty());
    // Each bar covers its columns L = round(x - 0.5) and R = round(x + 0.5);
    // a column the previous bar used merges into that bar's line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (segment{10, 49, 10, 99}));
    EXPECT_EQ(lines[1], (segment{11, 49, 11, 99}));
    // Column 12 first gets rows 79 to 99 from the value 20, then widens to 29 when the bar of
    // value 70 reaches it.
    EXPECT_EQ(lines[2], (segment{12, 29, 12, 99}));
    EXPECT_EQ(lines[3], (segment{13, 29, 13, 99}));
}

TEST(BarSegments, NegativeValuesHangDownAndFillsAreClamped)
{
    Area a(101, 100, 0, 10, -50, 49);
    // Value v is on row 49 - v, so zero is row 49. The bar of -20 reaches down to row 69 and the
    // one of 10 up to 39; top and bottom are ordered in both fills.
    libimg::dataplot s = Series({{2, -20}, {3, 10}});
    s.bar = 1;
    std::vector<segment> fills, lines;
    libimg::barsegments(a.map, s, fills, lines);
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0], (segment{15, 49, 25, 69}));
    EXPECT_EQ(fills[1], (segment{25, 39, 35, 49}));

    // Y range without 0: fills clamped, outlines cut at the border.
    Area b(101, 100, 0, 10, 100, 199);
    // Zero is now on row 199, and the values -20 and 10 are on rows 219 and 189. Both bars lie
    // wholly below the area, so clamping leaves no rows to fill.
    libimg::barsegments(b.map, s, fills, lines);
    ASSERT_EQ(fills.size(), 0u);
    libimg::dataplot high = Series({{2, 150}, {3, 180}});
    high.bar = 1;
    libimg::barsegments(b.map, high, fills, lines);
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0], (segment{15, 49, 25, 99}));
    // The side starts at the base on row 199 and is cut to the bottom row, 99, keeping its upward
    // direction.
    EXPECT_EQ(lines[0], (segment{15, 99, 15, 49}));
}

TEST(RenderSeries, HiddenOrEmptySeriesKeepTheirVectors)
{
    Area a(100, 100, 0, 99, 0, 99);
    auto s = std::make_shared<libimg::dataplot>(Series({{10, 10}, {20, 20}}));
    const std::vector<segment> old = {segment{1, 1, 1, 1}};
    std::vector<segment> lines = old, fills = old;
    s->visible = 0;
    libimg::renderseries(a.map, *s, lines, fills);
    EXPECT_EQ(lines, old);
    EXPECT_EQ(fills, old);

    auto empty = std::make_shared<libimg::dataplot>();
    libimg::renderseries(a.map, *empty, lines, fills);
    EXPECT_EQ(lines, old);

    s->visible = 1;
    // Once the series is visible both vectors are replaced, including fills, which a line series
    // leaves empty.
    libimg::renderseries(a.map, *s, lines, fills);
    EXPECT_TRUE(fills.empty());
    EXPECT_EQ(lines, (std::vector<segment>{segment{10, 89, 20, 79}}));
}

TEST(RenderSeries, RunsUnderItsRedrawsHoldWhileAWriterWaits)
{
    // The redraw holds the series lock shared and waits for the task; on
    // the acquisition's locks a writer waiting for the lock holds back new
    // readers. The task must not be one of them.
    Area a(100, 100, 0, 99, 0, 99);
    auto s = std::make_shared<libimg::dataplot>(Series({{10, 10}, {20, 20}}));
    // With writers first, a waiting writer blocks new shared locks. Under another preference the
    // task could take the lock and this test would pass without proving anything.
    s->lock = std::make_shared<lib::shared_recursive_mutex>(lib::shared_recursive_mutex::preference::writers_first);
    s->lock->lock_shared();
    std::thread writer([&] { lib::unique_lock hold(*s->lock); });
    ASSERT_TRUE(WaitUntil([&] { return AWriterWaits(*s->lock); }, 10000)) << "the writer waits";

    std::vector<segment> lines, fills;
    // The async policy forces a separate thread. A deferred task would never become ready in
    // wait_for and would run on the thread that already holds the lock.
    auto task = std::async(std::launch::async, [&] { libimg::renderseries(a.map, *s, lines, fills); });
    if (task.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the task waits behind the writer, the writer behind the redraw";
        // abort need not flush stdio buffers, so the failure message could be lost without this.
        std::fflush(stdout);
        std::abort(); // deadlocked threads cannot be joined
    }
    task.get();
    // The shared lock has to go before the join, because the writer cannot finish until it gets
    // the lock.
    s->lock->unlock_shared();
    writer.join();
    EXPECT_EQ(lines, (std::vector<segment>{segment{10, 89, 20, 79}}));
}

TEST(LineSegments, LogAxisSendsNonPositiveValuesBelowTheArea)
{
    // Decades 1 to 1000 over rows 300 to 0; 0 maps to row 400.
    Area a(101, 301, 0, 100, 1, 1000);
    a.y.setlog(true, 1);
    // Zero has no logarithm, so it is taken as a tenth of the minimum, one decade below the axis.
    libimg::dataplot s = Series({{0, 10}, {50, 0}, {100, 100}});
    std::vector<segment> lines;
    libimg::linesegments(a.map, s, lines);
    ASSERT_EQ(lines.size(), 2u);
    // From row 200 down to the bottom row, and back up from it.
    EXPECT_EQ(lines[0], (segment{0, 200, 25, 300}));
    // The way back rises from (50, 400) to (100, 100) and meets row 300 at x = 50 + 50 * 100 / 300
    // = 66.7, rounded to 67.
    EXPECT_EQ(lines[1], (segment{67, 300, 100, 100}));
}
