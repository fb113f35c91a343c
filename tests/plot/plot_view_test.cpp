// Zoom and pan arithmetic, linear and logarithmic, and the no-op cases.
#include "tests/plot/plot_fixture.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Checks how zoom and pan turn pixel distances into new axis ranges. The table tests size the tick
// bands and set the ranges by hand through Start, without a redraw, then make one call and compare
// all four ends with ExpectRange. The other tests cover the undo, which is a zoom with all
// arguments zero, and inputs that must leave the ranges alone. Band sizes have to be in place
// before the call, since they set how much one pixel is worth.
struct Range {
    double xmin, xmax, ymin, ymax;
};

// A plot whose tick bands are W columns and H rows.
void Bands(TestPlot& t, int W, int H)
{
    // Only the width of the X band and the height of the Y band count for the arithmetic; the 10
    // is a filler.
    t.p.axisx.tickarea.setposition(0, 0, W, 10, nullptr);
    t.p.axisy.tickarea.setposition(0, 0, 10, H, nullptr);
}

// Bands of 101 pixels and the ranges of r.
void Start(TestPlot& t, const Range& r, bool ylog)
{
    // 101 pixels have 100 steps between the first and the last, so over a range of 0 to 100 one
    // pixel is worth exactly one unit.
    Bands(t, 101, 101);
    t.p.axisx.setrange(r.xmin, r.xmax);
    t.p.axisy.min = r.ymin;
    t.p.axisy.max = r.ymax;
    t.p.axisy.log = ylog;
}

void ExpectRange(const TestPlot& t, const Range& r, const char* what)
{
    EXPECT_DOUBLE_EQ(t.p.axisx.min, r.xmin) << what;
    EXPECT_DOUBLE_EQ(t.p.axisx.max, r.xmax) << what;
    EXPECT_DOUBLE_EQ(t.p.axisy.min, r.ymin) << what;
    EXPECT_DOUBLE_EQ(t.p.axisy.max, r.ymax) << what;
}

struct ZoomCase {
    const char* what;
    bool ylog;
    Range before;
    // Smallest X span a zoom may leave; 0 sets no limit.
    double minspan;
    int x, y, w, h;
    Range after;
    bool xauto, yauto; // autoscale flags afterwards (both start on)
    // Shown by its name.
    friend void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.what; }
};

class Zoom : public testing::TestWithParam<ZoomCase> {};

TEST_P(Zoom, Arithmetic)
{
    const ZoomCase& c = GetParam();
    TestPlot t;
    Start(t, c.before, c.ylog);
    t.p.axisx.setminspan(c.minspan);
    t.p.zoom(c.x, c.y, c.w, c.h);
    ExpectRange(t, c.after, c.what);
    EXPECT_EQ(bool(t.p.axisx.autoscale), c.xauto) << c.what;
    EXPECT_EQ(bool(t.p.axisy.autoscale), c.yauto) << c.what;
}

// Rows count downwards from the maximum: y 10 and h 20 over 0 to 100 give 90 and 70. A width of 2
// at 50 is below the minimum span of 10 and is widened around its centre 51 to 46 to 56. Log ends
// land on whole decades, the lower one a decade below its row: rows 25 and 75 of 1 to 1e4 stand
// for 1000 and 10, and the result is 1 to 1000. A zero or full extent keeps that axis and its
// autoscale.
INSTANTIATE_TEST_SUITE_P(
    Plot, Zoom,
    testing::Values(
        ZoomCase{"x", false, {0, 100, 0, 100}, 0, 10, 0, 20, 0, {10, 30, 0, 100}, false, true},
        ZoomCase{"x below minspan", false, {0, 100, 0, 100}, 10, 50, 0, 2, 0,
                 {46, 56, 0, 100}, false, true},
        ZoomCase{"x full width", false, {0, 100, 0, 100}, 0, 0, 0, 101, 0, {0, 100, 0, 100},
                 true, true},
        ZoomCase{"y linear", false, {0, 100, 0, 100}, 0, 0, 10, 0, 20, {0, 100, 70, 90}, true,
                 false},
        ZoomCase{"y full height", false, {0, 100, 0, 100}, 0, 0, 0, 0, 101, {0, 100, 0, 100},
                 true, true},
        ZoomCase{"y log decades", true, {0, 100, 1, 1e4}, 0, 0, 25, 0, 50, {0, 100, 1, 1000},
                 true, false},
        ZoomCase{"y log whole", true, {0, 100, 1, 10}, 0, 0, 0, 0, 100, {0, 100, 0.1, 10},
                 true, false},
        ZoomCase{"y log narrow", true, {0, 100, 1, 10}, 0, 0, 50, 0, 10, {0, 100, 0.1, 1}, true,
                 false},
        ZoomCase{"both", false, {0, 100, 0, 100}, 0, 50, 50, 50, 50, {50, 100, 0, 50}, false,
                 false}),
    CaseWhat());

TEST(PlotZoom, UndoWithoutLiveReturnsBothToAutoscale)
{
    TestPlot t;
    t.Fix(0, 1, 0, 1);
    t.p.zoom(0, 0, 0, 0);
    EXPECT_TRUE(t.p.axisx.autoscale);
    EXPECT_TRUE(t.p.axisy.autoscale);
}

// A live X axis is not handed back to autoscale; with no series to take a range from, it keeps 3
// to 4.
TEST(PlotZoom, UndoLiveWithoutDataOnlyResetsY)
{
    TestPlot t;
    t.Fix(3, 4, 0, 1);
    t.p.axisx.setlive(true);
    t.p.zoom(0, 0, 0, 0);
    EXPECT_FALSE(t.p.axisx.autoscale);
    EXPECT_EQ(t.p.axisx.min, 3);
    EXPECT_EQ(t.p.axisx.max, 4);
    EXPECT_TRUE(t.p.axisy.autoscale);
}

TEST(PlotZoom, UndoLiveTakesTheDataRange)
{
    TestPlot t;
    t.Add(53, [](size_t i) { return 5.0 + i; }, [](size_t) { return 1.0; });
    auto hidden = t.Add(3, [](size_t i) { return 100.0 + i; }, [](size_t) { return 1.0; });
    // The hidden series reaches x = 102, so a range that counted it would not end at 57, the last
    // x of the visible one (5 + 52).
    hidden->visible = 0;
    t.Fix(0, 1, 0, 1);
    t.p.axisx.setlive(true);
    t.p.zoom(0, 0, 0, 0);
    EXPECT_EQ(t.p.axisx.min, 5);
    EXPECT_EQ(t.p.axisx.max, 57);
    EXPECT_EQ(t.p.axisx.livemax, 57);
    EXPECT_TRUE(t.p.axisy.autoscale);
}

struct PanCase {
    const char* what;
    bool ylog;
    Range before;
    int dx, dy;
    Range after;
    // Shown by its name.
    friend void PrintTo(const PanCase& c, std::ostream* os) { *os << c.what; }
};

class Pan : public testing::TestWithParam<PanCase> {};

TEST_P(Pan, Arithmetic)
{
    const PanCase& c = GetParam();
    TestPlot t;
    Start(t, c.before, c.ylog);
    // Cleared after Start, so that the marks read below can only come from pan.
    t.p.axisx.changed = 0;
    t.p.axisy.changed = 0;
    t.p.pan(c.dx, c.dy);
    ExpectRange(t, c.after, c.what);
    EXPECT_FALSE(t.p.axisx.autoscale);
    EXPECT_FALSE(t.p.axisy.autoscale);
    EXPECT_EQ(t.p.axisx.changed, 0) << "a pan leaves X unmarked";
    EXPECT_EQ(t.p.axisy.changed, 1) << "and always marks Y";
}

// One pixel moves a linear range by one unit. On the log axis, three decades over 100 pixels make
// 10 pixels 0.3 decades, and any part of a decade counts as a whole one in the direction of the
// drag: 0.3 moves one, 1.5 moves two, -0.3 moves one down, and 0 moves none.
INSTANTIATE_TEST_SUITE_P(
    Plot, Pan,
    testing::Values(PanCase{"x", false, {0, 100, 0, 100}, 10, 0, {10, 110, 0, 100}},
                    PanCase{"y drag down raises", false, {0, 100, 0, 100}, 0, 10,
                            {0, 100, 10, 110}},
                    PanCase{"y log 0.3 decades moves one", true, {0, 100, 1, 1000}, 0, 10,
                            {0, 100, 10, 10000}},
                    PanCase{"y log down", true, {0, 100, 1, 1000}, 0, -10, {0, 100, 0.1, 100}},
                    PanCase{"y log 1.5 decades moves two", true, {0, 100, 1, 1000}, 0, 50,
                            {0, 100, 100, 100000}},
                    PanCase{"y log no move", true, {0, 100, 1, 1000}, 0, 0, {0, 100, 1, 1000}}),
    CaseWhat());

// A one-pixel band has no step between first and last pixel, so scaling by it would divide by
// zero. Both calls must leave the ranges exactly as they were.
TEST(PlotView, OnePixelBandsLeaveTheRangesFinite)
{
    TestPlot t;
    Bands(t, 1, 1);
    t.Fix(0, 10, 0, 10);
    t.p.zoom(0, 0, 5, 5);
    t.p.pan(3, 3);
    EXPECT_EQ(t.p.axisx.min, 0);
    EXPECT_EQ(t.p.axisx.max, 10);
    EXPECT_EQ(t.p.axisy.min, 0);
    EXPECT_EQ(t.p.axisy.max, 10);
}

// The minimum of -5 has no logarithm, and computing with it would put NaN into the range, so both
// zoom and pan must keep the old ends.
TEST(PlotView, LogZoomOverANonPositiveRangeChangesNothing)
{
    TestPlot t;
    Bands(t, 101, 101);
    t.Fix(0, 10, -5, 10);
    t.p.axisy.log = 1;
    t.p.zoom(0, 10, 0, 10);
    t.p.pan(0, 10);
    EXPECT_EQ(t.p.axisy.min, -5);
    EXPECT_EQ(t.p.axisy.max, 10);
}

} // namespace
