/*
 * Checks how plot axes turn data values into pixels and back, and how their setters keep state.
 * The tests build a PlotArea, whose two axes share one fixed-metrics surface, so the mapping
 * depends on the size and range passed in. With 101 pixels and a range of 0 to 10, one pixel step
 * is 0.1 units. Rows count from the top, so y runs opposite to x. Some tests write axis fields
 * directly, past the setters, to reach a particular state.
 */
#include "tests/plot/plot_area.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using libimg::xaxis;
using libimg::yaxis;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Axes = PlotArea;

} // namespace

TEST(Axis, Defaults)
{
    Axes a(101, 101);
    // The range comes from PlotArea's default arguments, which its constructor hands to setrange
    // for x and writes straight into the fields of y. That call leaves autoscale on.
    EXPECT_EQ(a.x.min, 0);
    EXPECT_EQ(a.x.max, 10);
    EXPECT_EQ(a.x.autoscale, 1);
    EXPECT_EQ(a.x.changed, 1);
    EXPECT_EQ(a.x.live, 0);
    EXPECT_TRUE(std::isnan(a.x.livemax));
    EXPECT_EQ(a.x.gridcolor, 0xFFC0C0C0u);
    EXPECT_EQ(a.y.log, 0);
    EXPECT_EQ(a.y.logmin, 1.0);
    EXPECT_EQ(a.y.onedecade, 1);
    EXPECT_EQ(a.y.bottommargin, 0.25);
    EXPECT_EQ(a.y.topmargin, 0.25);
    EXPECT_EQ(a.x.labelarea.fontname, "a");
}

TEST(Axis, XMapping)
{
    Axes a(101, 101);
    a.x.setrange(0, 10);
    EXPECT_EQ(a.x.topixel(5), 50);
    EXPECT_EQ(a.x.topixel(10), 100);
    // -0.004 is 0.04 pixels left of the edge and must still land on column 0, not -1.
    EXPECT_EQ(a.x.topixel(-0.004), 0);
    EXPECT_EQ(a.x.tovalue(50), 5);
    EXPECT_EQ(a.x.tovalue(0), 0);
}

TEST(Axis, YLinearMapping)
{
    Axes a(101, 101);
    EXPECT_EQ(a.y.topixel(10), 0);
    EXPECT_EQ(a.y.topixel(0), 100);
    EXPECT_EQ(a.y.topixel(5), 50);
    EXPECT_EQ(a.y.tovalue(0), 10);
    EXPECT_EQ(a.y.tovalue(100), 0);
    EXPECT_DOUBLE_EQ(a.y.topixelnolock(2.5), 75);
}

TEST(Axis, YToValueScalesTheRowBeforeDividing)
{
    // (max - min) x p / (H - 1), not (max - min) x (p / (H - 1)): the
    // latter gives 7.699999999999999 for row 23.
    Axes a(101, 101);
    EXPECT_EQ(a.y.tovalue(23), 7.7);
    EXPECT_EQ(a.y.tovalue(46), 5.4);
    Axes g(101, 301);
    g.y.setmin(1);
    g.y.max = 1000;
    g.y.setlog(true, 1);
    EXPECT_EQ(g.y.tovalue(47), std::pow(10.0, 2.5300000000000002));
}

TEST(Axis, YLogMappingPutsNonPositiveValuesBelowTheBand)
{
    Axes a(101, 301);
    a.y.setmin(1);
    a.y.max = 1000;
    a.y.setlog(true, 1);
    // Three decades over 300 pixel steps give 100 rows per decade: 10 is one decade above the
    // bottom row 300, hence row 200.
    EXPECT_EQ(a.y.topixel(10), 200);
    EXPECT_EQ(a.y.topixel(1000), 0);
    EXPECT_EQ(a.y.topixel(0), 399);
    EXPECT_EQ(a.y.topixel(0.1), 399);
    EXPECT_EQ(a.y.topixel(-5), 399);
    EXPECT_DOUBLE_EQ(a.y.topixelnolock(0), 400);
    EXPECT_DOUBLE_EQ(a.y.tovalue(0), 1000);
    EXPECT_NEAR(a.y.tovalue(200), 10, 1e-9);
}

TEST(Axis, SetLogCutsLogMinToItsDecade)
{
    // The expected results follow from truncating the exponent towards zero: 50 (about 1.7) gives
    // 10, while 0.05 (about -1.3) gives 0.1, which is above the value passed. Zero, negative and
    // NaN minimums leave log off and keep the old logmin, here 7.
    const struct {
        bool on;
        double logmin;
        uint8_t log;
        double result;
    } cases[] = {{true, 50, 1, 10},         {true, 0.05, 1, 0.1}, {true, 0.001, 1, 0.001},
                 {true, 1, 1, 1},           {true, 0, 0, 7},      {true, -1, 0, 7},
                 {true, kNaN, 0, 7},         {false, 50, 0, 7}};
    for (const auto& c : cases) {
        Axes a(10, 10);
        a.y.logmin = 7;
        a.y.changed = 0;
        a.y.setlog(c.on, c.logmin);
        EXPECT_EQ(a.y.log, c.log) << c.logmin;
        EXPECT_NEAR(a.y.logmin, c.result, c.result * 1e-12) << c.logmin;
        EXPECT_EQ(a.y.changed, 1);
    }
}

TEST(Axis, SettersMarkChanged)
{
    Axes a(10, 10);
    auto check = [&](auto set) {
        // Both flags are cleared, so a setter cannot pass on a mark left by the one before it.
        a.x.changed = 0;
        a.y.changed = 0;
        set();
        EXPECT_TRUE(a.x.changed || a.y.changed);
    };
    check([&] { a.x.setmin(1); });
    check([&] { a.x.setmax(2); });
    check([&] { a.x.setrange(3, 4); });
    check([&] { a.x.setautoscale(false); });
    check([&] { a.x.setminspan(5); });
    check([&] { a.x.setlive(true); });
    check([&] { a.y.setmin(1); });
    check([&] { a.y.setautoscale(false); });
    EXPECT_EQ(a.x.min, 3);
    EXPECT_EQ(a.x.max, 4);
    EXPECT_EQ(a.x.minspan, 5);
    EXPECT_EQ(a.x.live, 1);
    EXPECT_EQ(a.x.autoscale, 0);
    EXPECT_EQ(a.y.getmin(), 1);
    EXPECT_EQ(a.y.autoscale, 0);
}

TEST(Axis, SetFontResultBecomesChanged)
{
    Axes a(10, 10);
    EXPECT_FALSE(a.x.setfont("missing"));
    // setfont stores its result in changed, so a failed selection overwrites the 1 that a new axis
    // starts with.
    EXPECT_EQ(a.x.changed, 0);
    EXPECT_TRUE(a.x.setfont("b"));
    EXPECT_EQ(a.x.changed, 1);
    EXPECT_EQ(a.x.labelarea.fontname, "b");
    EXPECT_FALSE(a.y.setfont("missing"));
    EXPECT_EQ(a.y.changed, 0);
}

TEST(Axis, DegenerateRangesGiveFinitePixelsAndValues)
{
    // These cover an empty range, one or zero pixels (where the divisor size - 1 is 0 or -1),
    // infinite and NaN limits, and 1e308, which overflows a double once multiplied by pixel 50.
    const struct {
        double min, max;
        int width;
        uint8_t log;
    } cases[] = {{5, 5, 101, 0},   {0, 10, 1, 0},     {0, 10, 0, 0},     {-kInf, kInf, 101, 0},
                 {0, 1e308, 101, 0}, {0, 100, 101, 1}, {-1, -2, 101, 1},  {kNaN, 3, 101, 0},
                 {1, 1, 101, 1}};
    const double values[] = {0, 5, -1e300, 1e300, kInf, -kInf, kNaN};
    for (const auto& c : cases) {
        Axes a(c.width, c.width);
        a.x.setrange(c.min, c.max);
        a.y.min = c.min;
        a.y.max = c.max;
        a.y.log = c.log;
        for (double v : values) {
            const int px = a.x.topixel(v);
            const int py = a.y.topixel(v);
            // The conversion to double comes before abs, because abs of the smallest int would
            // overflow.
            EXPECT_LE(std::abs(double(px)), 1100000000.0);
            EXPECT_LE(std::abs(double(py)), 1100000000.0);
            EXPECT_TRUE(std::isfinite(a.y.topixelnolock(v)));
        }
        for (int p : {0, 50, -3})
            EXPECT_TRUE(std::isfinite(a.x.tovalue(p)) && std::isfinite(a.y.tovalue(p)))
                << c.min << " " << c.max;
    }
}
