// Markers and tooltip: following the data, box placement by quadrant and
// beside the other marker, box text and its colour.
#include "core/eng_format.h"
#include "tests/plot/plot_fixture.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using libimg::plotpoint;

// 101 points x = 0..100 on a plot fixed to 0..100 both ways.
struct MarkerPlot : TestPlot {
    // Kept so that tests can refill the series in place while the plot and its markers still refer
    // to it.
    std::shared_ptr<libimg::dataplot> s;

    explicit MarkerPlot(uint32_t color = 0xFF0000FF)
    {
        s = Add(101, [](size_t i) { return double(i); }, [](size_t i) { return double(i); },
                color);
        Fix(0, 100, 0, 100);
        Render(); // lays the plot area out
    }

    // Plot-area pixel of a data point.
    libimg::pixelpair At(double x, double y) { return p.topixel({x, y}); }

    int Lines(const std::string& text) { return 1 + int(std::count(text.begin(), text.end(), '\n')); }
};

// The flags name the half of the plot the point lies in; the box opens to the opposite side, so
// left means a box to the right.
struct QuadrantCase {
    const char* what;
    double x, y;
    bool left, up; // box right of / below the point
    // Shown by its name.
    friend void PrintTo(const QuadrantCase& c, std::ostream* os) { *os << c.what; }
};

class MarkerQuadrant : public testing::TestWithParam<QuadrantCase> {};

TEST_P(MarkerQuadrant, BoxOpensTowardTheCentre)
{
    const QuadrantCase& c = GetParam();
    MarkerPlot t;
    const double y = c.y;
    // A redraw looks a marker's y up again at its x. The fixture's diagonal would move the marker
    // at (10, 90) down to (10, 10), so the series is refilled with the wanted y at every x.
    TestPlot::Fill(*t.s, 101, [](size_t i) { return double(i); }, [=](size_t) { return y; });
    t.p.marker0 = plotpoint{t.s, c.x, c.y};
    t.Render();
    const auto px = t.At(c.x, c.y);
    const auto& box = t.p.markerbox0;
    // The box is placed in canvas coordinates while topixel counts from the plot area's corner, so
    // the corner is subtracted before comparing.
    const int bx = box.left - t.p.plotarea.left;
    const int by = box.top - t.p.plotarea.top;
    // The gap is 5 pixels either way. A box opening left or upward also has its own width or
    // height subtracted, so that its far edge is the one 5 pixels from the point.
    EXPECT_EQ(bx, c.left ? px.first + 5 : px.first - 5 - box.width) << c.what;
    EXPECT_EQ(by, c.up ? px.second + 5 : px.second - 5 - box.height) << c.what;
    EXPECT_EQ(box.parent, &t.p.plotarea);
}

// Data y grows upward and pixel y downward: y = 90 is near the top edge, so its box has to open
// downward.
INSTANTIATE_TEST_SUITE_P(Plot, MarkerQuadrant,
                         testing::Values(QuadrantCase{"upper left", 10, 90, true, true},
                                         QuadrantCase{"upper right", 90, 90, false, true},
                                         QuadrantCase{"lower left", 10, 10, true, false},
                                         QuadrantCase{"lower right", 90, 10, false, false}),
    CaseWhat());

// Colours hold red in the lowest byte and blue in the third, as 0xFFFF0000 for blue shows. The
// expected text colours carry no alpha byte.
struct ColourCase {
    const char* what;
    uint32_t color;
    uint32_t text;
    // Shown by its name.
    friend void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.what; }
};

class MarkerTextColour : public testing::TestWithParam<ColourCase> {};

TEST_P(MarkerTextColour, ByLuminance)
{
    MarkerPlot t(GetParam().color);
    t.p.marker0 = plotpoint{t.s, 50, 50};
    const auto cmds = t.RenderCommands();
    EXPECT_EQ(t.p.markerbox0.textcolor, GetParam().text);
    EXPECT_EQ(t.p.markerbox0.bkcolor, GetParam().color);
    // Box: style 5, filled with the opaque colour, stroked black.
    const auto style = std::find(cmds.begin(), cmds.end(), libimg::drawcmd{libimg::op_rectstyle, 5});
    // Stops the test here when the style command is missing, because the next check reads the
    // command that follows it.
    ASSERT_NE(style, cmds.end());
    const auto& box = t.p.markerbox0;
    EXPECT_EQ(*(style + 1), (libimg::drawcmd{libimg::op_rect, uint16_t(box.left),
                                             uint16_t(box.top), uint16_t(box.width),
                                             uint16_t(box.height)}));
    EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                        libimg::colorcmd(libimg::op_fillcolor, GetParam().color | 0xFF000000)),
              cmds.end());
    // Two dots of radius 4 at the point: filled, then the black ring.
    const auto px = t.At(50, 50);
    const int cx = t.p.plotarea.left + px.first;
    const int cy = t.p.plotarea.top + px.second;
    // The dot and its ring share centre and radius and differ only in the 0x8000 bit of the last
    // field, which is set for the filled one.
    EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                        libimg::drawcmd{libimg::op_circle, uint16_t(cx), uint16_t(cy), 4, 0x8000 + 15}),
              cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                        libimg::drawcmd{libimg::op_circle, uint16_t(cx), uint16_t(cy), 4, 15}),
              cmds.end());
}

// Yellow is light and gets black text. Blue has one channel at full strength but still counts as
// dark, so it gets white text like black does.
INSTANTIATE_TEST_SUITE_P(Plot, MarkerTextColour,
                         testing::Values(ColourCase{"yellow", 0xFF00FFFF, 0},
                                         ColourCase{"blue", 0xFFFF0000, 0xFFFFFF},
                                         ColourCase{"black", 0xFF000000, 0xFFFFFF}),
    CaseWhat()); // black

TEST(Marker, FollowsNewValuesAtTheSameX)
{
    MarkerPlot t;
    t.p.marker0 = plotpoint{t.s, 9, 9};
    // The series becomes y = 100 - x, so the marker set at (9, 9) must keep x = 9 and take y = 91.
    TestPlot::Fill(*t.s, 101, [](size_t i) { return double(i); }, [](size_t i) { return 100.0 - i; });
    t.Render();
    EXPECT_EQ(std::get<0>(t.p.marker0), t.s);
    EXPECT_EQ(std::get<1>(t.p.marker0), 9);
    EXPECT_EQ(std::get<2>(t.p.marker0), 91);
}

struct RemovalCase {
    const char* what;
    double markerx;
    size_t points;
    bool removed;
    // Shown by its name.
    friend void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.what; }
};

class MarkerRemoval : public testing::TestWithParam<RemovalCase> {};

// The refilled series has x = 0, 2, 4 and so on, up to 18 for ten points. The redraw then decides
// whether the marker's x still belongs to it.
TEST_P(MarkerRemoval, WhenItsXLeavesTheSeries)
{
    const RemovalCase& c = GetParam();
    MarkerPlot t;
    t.p.marker1 = plotpoint{t.s, c.markerx, 1};
    TestPlot::Fill(*t.s, c.points, [](size_t i) { return 2.0 * i; }, [](size_t i) { return double(i); });
    t.Render();
    EXPECT_EQ(std::get<0>(t.p.marker1) == nullptr, c.removed) << c.what;
    // A removed marker is cleared as a whole: the coordinates go back to zero together with the
    // series pointer.
    if (c.removed) {
        EXPECT_EQ(std::get<1>(t.p.marker1), 0);
        EXPECT_EQ(std::get<2>(t.p.marker1), 0);
    }
}

// A marker between two points survives at 7 (between 6 and 8) but not at 17, between the last two
// points 16 and 18. Exactly on the last point, 18, it is kept.
INSTANTIATE_TEST_SUITE_P(Plot, MarkerRemoval,
                         testing::Values(RemovalCase{"beyond the last x", 200, 10, true},
                                         RemovalCase{"between the last two", 17, 10, true},
                                         RemovalCase{"on the last", 18, 10, false},
                                         RemovalCase{"between inner points", 7, 10, false},
                                         RemovalCase{"before the first", -1, 10, true},
                                         RemovalCase{"series emptied", 4, 0, true}),
    CaseWhat());

TEST(Marker, ScrolledOutStaysSetButIsNotDrawn)
{
    MarkerPlot t;
    t.p.marker0 = plotpoint{t.s, 80, 80};
    // The series still has a point at x = 80, so the marker is not removed. It only lies outside
    // the visible 0 to 50, which leaves an empty box and no dots.
    t.p.axisx.setrange(0, 50);
    const auto cmds = t.RenderCommands();
    EXPECT_EQ(std::get<0>(t.p.marker0), t.s);
    EXPECT_EQ(t.p.markerbox0.width, 0);
    EXPECT_EQ(t.p.markerbox0.height, 0);
    EXPECT_EQ(TestPlot::Count(cmds, libimg::op_circle), 0u);
}

TEST(Marker, DefaultTexts)
{
    MarkerPlot t;
    std::vector<std::string> texts;
    // Without a label function the plot has to fall back on its built-in delta text.
    t.p.deltalabel = nullptr;
    t.p.marker1 = plotpoint{t.s, 30, 30};
    t.Render();
    // With marker 0 unset there is nothing to take a difference from, so the box holds two lines:
    // 2 * 17 + 10 = 44 pixels. Setting marker 0 adds the two delta lines and makes it 78.
    const int alone = t.p.markerbox1.height;
    t.p.marker0 = plotpoint{t.s, 70, 70};
    t.Render();
    const int withdelta = t.p.markerbox1.height;
    EXPECT_EQ(alone, 2 * 17 + 10) << "x= and y=";
    EXPECT_EQ(withdelta, 4 * 17 + 10) << "x=, y=, dx=, dy=";
}

TEST(Marker, LabelFunctionsGetTheMarkersAndDigits)
{
    MarkerPlot t;
    std::vector<std::string> seen;
    // Both functions log their calls into one list, so the final comparison checks the order and
    // number of calls as well as the arguments.
    t.p.pointlabel = [&](plotpoint& p, int digits) {
        seen.push_back("point " + std::to_string(int(std::get<1>(p))) + " " + std::to_string(digits));
        return std::string("P");
    };
    t.p.deltalabel = [&](plotpoint& a, plotpoint& b, int) {
        seen.push_back("delta " + std::to_string(int(std::get<1>(a))) + " " +
                       std::to_string(int(std::get<1>(b))));
        return std::string("D\nD");
    };
    t.p.marker0 = plotpoint{t.s, 20, 20};
    t.p.marker1 = plotpoint{t.s, 60, 60};
    t.Render();
    // The digits follow from the marker's value and the data step that one pixel of the Y axis
    // covers, here 100 units over the tick area's height.
    const int digits = SignificantDigits(20, 100.0 / t.p.axisy.tickarea.height);
    // With both markers set, pointlabel runs for marker 0 only, and marker 1's whole text comes
    // from deltalabel. Its two lines give a height of 44.
    EXPECT_EQ(seen, (std::vector<std::string>{"point 20 " + std::to_string(digits), "delta 20 60"}));
    EXPECT_EQ(t.p.markerbox1.height, 2 * 17 + 10);
}

TEST(Marker, NeighbouringMarkersKeepTheirBoxesApart)
{
    MarkerPlot t;
    // Marker 1 sits under marker 0's box (upper left quarter: box right and below).
    t.p.marker0 = plotpoint{t.s, 20, 80};
    t.p.marker1 = plotpoint{t.s, 22, 78};
    t.Render();
    const auto p0 = t.At(20, 80);
    const auto p1 = t.At(22, 78);
    const auto& b0 = t.p.markerbox0;
    const auto& b1 = t.p.markerbox1;
    const auto& area = t.p.plotarea;
    // Takes a point relative to the plot area and tests it against the box grown by 4 pixels on
    // each side, the radius of a marker's dot. A dot that merely overlaps the box's edge therefore
    // counts as inside.
    auto inside = [&](libimg::pixelpair p, const libimg::winarea& b) {
        const int x = area.left + p.first, y = area.top + p.second;
        return x >= b.left - 4 && x < b.left + b.width + 4 && y >= b.top - 4 &&
               y < b.top + b.height + 4;
    };
    EXPECT_FALSE(inside(p1, b0)) << "marker 0's box left marker 1's point free";
    // Moving the box off marker 1's point must not push it out of the plot area. isoutside expects
    // coordinates relative to that area.
    EXPECT_FALSE(t.p.plotarea.isoutside(b0.left - area.left, b0.top - area.top, b0.width, b0.height));
    EXPECT_FALSE(inside(p0, b1));
    EXPECT_FALSE(b0.intersects(b1.left, b1.top, b1.width, b1.height));
}

TEST(Tooltip, StaysAtItsStoredPointAndOpensTowardTheCentre)
{
    MarkerPlot t;
    t.p.tooltip = plotpoint{t.s, 90, 10};
    // Unlike a marker, the tooltip keeps y = 10 although the series now has 50 at that x. Its box
    // is placed from the stored point, in the lower right quarter, and so opens left and upward.
    TestPlot::Fill(*t.s, 101, [](size_t i) { return double(i); }, [](size_t) { return 50.0; });
    t.Render();
    EXPECT_EQ(std::get<2>(t.p.tooltip), 10) << "not looked up again";
    const auto px = t.At(90, 10);
    const auto& box = t.p.tooltipbox;
    EXPECT_EQ(box.left - t.p.plotarea.left, px.first - 5 - box.width);
    EXPECT_EQ(box.top - t.p.plotarea.top, px.second - 5 - box.height);
}

TEST(NearestPoint, WithinFivePixelsOrAnywhere)
{
    MarkerPlot t;
    const auto px = t.At(40, 40);
    // Two pixels off in both directions is about 2.8 pixels from the point, inside the limit of 5.
    const plotpoint near = t.p.nearestpointwithin({px.first + 2, px.second + 2});
    EXPECT_EQ(std::get<0>(near), t.s);
    EXPECT_EQ(std::get<1>(near), 40);
    // The diagonal series is at y = 40 for this x, half the plot's height below, so only the
    // search without a limit finds a point.
    const auto far = t.At(40, 90);
    EXPECT_EQ(std::get<0>(t.p.nearestpointwithin(far)), nullptr);
    const plotpoint any = t.p.nearestpoint(far);
    EXPECT_EQ(std::get<0>(any), t.s);
    // An x of -1 lies left of the plot area, so no marker is set. setmarker2 acts on marker1 and
    // setmarker on marker0.
    t.p.setmarker2({-1, 10});
    EXPECT_EQ(std::get<0>(t.p.marker1), nullptr);
    t.p.setmarker(px);
    EXPECT_EQ(std::get<1>(t.p.marker0), 40);
}

} // namespace
