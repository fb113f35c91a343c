// Tick steps, tick lists and labels, and layouts that must end for every
// range and canvas.
#include "core/eng_format.h"
#include "tests/plot/plot_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace {

// Checks how an axis picks its tick step, which ticks and labels follow from it, and that a redraw
// ends for odd ranges and canvas sizes. The layout tests fix the ranges of a TestPlot, call Render
// and then read the step, ticks and areas that the layout left in axisx and axisy; nicestep and
// xstep are called directly. Ranges, log flag and label functions have to be set before the Render
// whose result is read.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct StepCase {
    const char* what;
    double raw;
    double step;
    // Shown by its name.
    friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.what; }
};

class NiceStep : public testing::TestWithParam<StepCase> {};

TEST_P(NiceStep, SmallestOneTwoFiveNotBelowRaw)
{
    const StepCase& c = GetParam();
    // Compared within a few units in the last place, since a step such as 0.005 has no exact
    // double and may be computed another way than the literal.
    EXPECT_DOUBLE_EQ(libimg::plot::nicestep(c.raw).value(), c.step) << c.raw;
}

INSTANTIATE_TEST_SUITE_P(Plot, NiceStep,
                         testing::Values(StepCase{"0.3", 0.3, 0.5}, StepCase{"2.5", 2.5, 5}, StepCase{"0.2", 0.2, 0.2},
                                         StepCase{"one", 1, 1}, StepCase{"14.3", 14.3, 20}, StepCase{"minus 0.3", -0.3, 0.5},
                                         StepCase{"33.3", 33.3, 50}, StepCase{"0.004", 0.004, 0.005},
                                         StepCase{"NaN", kNaN, 1}, StepCase{"zero", 0, 1}, StepCase{"infinity", kInf, 1},
                                         StepCase{"minus infinity", -kInf, 1}, StepCase{"subnormal", 4e-320, 5e-320}),
    CaseWhat());

TEST(NiceStep, NextStepRunsOneTwoFive)
{
    libimg::stepresult r = libimg::plot::nicestep(0.3);
    std::vector<double> seen;
    // The value is read before next() moves on, so the list starts with nicestep's own 0.5, and
    // the first move crosses into the next power of ten.
    for (int i = 0; i < 4; ++i, r.next())
        seen.push_back(r.value());
    EXPECT_EQ(seen, (std::vector<double>{0.5, 1, 2, 5}));
}

// A tick is a pair: first holds the label text, second the value on the axis. The order of the
// ticks is kept.
std::vector<double> Values(const std::vector<libimg::tick>& ticks)
{
    std::vector<double> v;
    for (const auto& t : ticks)
        v.push_back(t.second);
    return v;
}

struct YTickCase {
    const char* what;
    uint32_t height; // 400: 10 label slots, 150: 3, 80: 1 (15px Arial)
    bool log;
    double min, max;
    std::vector<double> ticks;
    // On a log axis this counts decades, not units: ticks at 1, 10 and 100 have step 1.
    double step;
    // Shown by its name.
    friend void PrintTo(const YTickCase& c, std::ostream* os) { *os << c.what; }
};

class YTicks : public testing::TestWithParam<YTickCase> {};

TEST_P(YTicks, List)
{
    const YTickCase& c = GetParam();
    TestPlot t("p", 800, c.height);
    t.Fix(0, 10, c.min, c.max);
    if (c.log)
        t.p.axisy.setlog(true, 1);
    t.Render();
    EXPECT_EQ(t.p.noroom, 0) << c.what;
    const auto v = Values(t.p.axisy.ticks);
    // Asserted, not just expected, because the loop below indexes both lists by the same i.
    ASSERT_EQ(v.size(), c.ticks.size()) << c.what;
    // The tolerance is relative to the expected tick, so at 0 it shrinks to nothing and the tick
    // there must be exactly zero.
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], c.ticks[i], 1e-9 * std::fabs(c.ticks[i])) << c.what << " " << i;
    EXPECT_DOUBLE_EQ(t.p.axisy.step, c.step) << c.what;
}

// The linear steps are the span over the label slots, rounded up as by nicestep: 100 over 3 slots
// is 33.3 and gives 50, 59 over 10 slots is 5.9 and gives 10. The log steps are whole decades, at
// least 1: three decades in one slot take 5, as 2 would still put ticks at both 1 and 100. A
// minimum of 0 has no logarithm, and there the list starts at 1.
INSTANTIATE_TEST_SUITE_P(
    Plot, YTicks,
    testing::Values(
        YTickCase{"10 slots", 400, false, 0, 100, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 10},
        YTickCase{"3 slots", 150, false, 0, 100, {0, 50, 100}, 50},
        YTickCase{"first tick above min", 400, false, -17, 42, {-10, 0, 10, 20, 30, 40}, 10},
        YTickCase{"log decades", 400, true, 1, 100, {1, 10, 100}, 1},
        YTickCase{"log one slot", 80, true, 1, 1000, {1}, 5},
        YTickCase{"log min not positive", 400, true, 0, 1000, {1, 10, 100, 1000}, 1}),
    CaseWhat());

TEST(YTicks, LogOneDecadeFlagAndMinorTicks)
{
    TestPlot t("p", 800, 400);
    t.Fix(0, 10, 1, 100);
    t.p.axisy.setlog(true, 1);
    t.Render();
    EXPECT_EQ(t.p.axisy.onedecade, 1);
    // The range and height of the "log one slot" case, where the step is 5 decades, so the flag
    // must be off.
    TestPlot wide("p", 800, 80);
    wide.Fix(0, 10, 1, 1000);
    wide.p.axisy.setlog(true, 1);
    wide.Render();
    EXPECT_EQ(wide.p.axisy.onedecade, 0);
}

// Adding 0.1 three times to -0.3 in doubles leaves a tiny residue instead of 0, which would be
// labelled as a very small number. The tick is therefore searched for with an exact compare.
TEST(YTicks, ResidueNearZeroIsExactlyZero)
{
    TestPlot t("p", 800, 400);
    t.Fix(0, 10, -0.3, 0.3);
    t.Render();
    ASSERT_DOUBLE_EQ(t.p.axisy.step, 0.1);
    const auto v = Values(t.p.axisy.ticks);
    // Stops the test when there is no zero tick, as the index taken next would lie past the end of
    // the list.
    ASSERT_NE(std::find(v.begin(), v.end(), 0.0), v.end());
    const auto zero = std::find(v.begin(), v.end(), 0.0) - v.begin();
    EXPECT_EQ(t.p.axisy.ticks[zero].first, FormatEngValueA(SignificantDigits(0.3, 0.1), 0.0));
}

TEST(YTicks, LabelsUseOneDigitCountOrTheAxisFunction)
{
    TestPlot t("p", 800, 400);
    t.Fix(0, 10, 0, 100);
    t.Render();
    // The digit count comes from the largest value and the step, once for the whole Y axis, so
    // that all its labels share it.
    const int digits = SignificantDigits(100, 10);
    for (const auto& tk : t.p.axisy.ticks)
        EXPECT_EQ(tk.first, FormatEngValueA(digits, tk.second));
    t.p.axisy.labelformat = [](double v) { return "v" + std::to_string(int(v)); };
    // The axes were already laid out by the first Render, so a new layout is asked for before
    // labels made by the new function are read.
    t.p.invalidateaxes();
    t.Render();
    EXPECT_EQ(t.p.axisy.ticks[1].first, "v10");
    // The label area is as wide as its widest label, here "v100", plus 5 pixels.
    EXPECT_EQ(t.p.axisy.labelarea.width, t.p.axisy.labelarea.textsize("v100").first + 5);
}

TEST(XTicks, WidePlotTakesTheStartStep)
{
    TestPlot t("p", 2400, 300);
    t.Fix(0, 10, 0, 1);
    t.Render();
    EXPECT_DOUBLE_EQ(t.p.axisx.step, 0.5);
    // 0 to 10 in steps of 0.5, with both ends included.
    EXPECT_EQ(t.p.axisx.ticks.size(), 21u);
    // Unlike on the Y axis, the digit count is worked out for each tick from its own value.
    for (const auto& tk : t.p.axisx.ticks)
        EXPECT_EQ(tk.first, FormatEngValueA(SignificantDigits(tk.second, 0.5), tk.second));
}

TEST(XTicks, NarrowPlotTakesALargerStep)
{
    TestPlot t("p", 300, 300);
    t.Fix(0, 10, 0, 1);
    t.Render();
    EXPECT_GT(t.p.axisx.step, 0.5);
    const double s = t.p.axisx.step;
    EXPECT_TRUE(s == 1 || s == 2 || s == 5) << s;
    // The labels fit side by side, padded by a blank each side.
    int widest = 0;
    for (const auto& tk : t.p.axisx.ticks)
        widest = std::max(widest, t.p.axisx.labelarea.textsize((" " + tk.first + " ").c_str()).first);
    // The whole division gives how many labels of the widest size fit in the band; there must be
    // room for at least one per tick.
    EXPECT_GE(t.p.axisx.tickarea.width / widest, int(t.p.axisx.ticks.size()));
}

// A span that no step can cover: reversed or NaN ends find no tick and log
// the failed search; equal ends need no search.
struct FailDivCase {
    const char* what;
    double min, max;
    // Whether the search for a step must leave its "fail div" line in the log.
    bool logged;
    // Shown by its name.
    friend void PrintTo(const FailDivCase& c, std::ostream* os) { *os << c.what; }
};

class XStepFails : public testing::TestWithParam<FailDivCase> {};

TEST_P(XStepFails, GivesTheSpan)
{
    const FailDivCase& c = GetParam();
    TestPlot t;
    // Created before the call, so that what xstep logs falls within its life.
    const LogTail log;
    const double step = t.p.xstep(600, c.min, c.max);
    const double span = c.max - c.min;
    // NaN compares unequal to itself, so a NaN span needs a test of its own. The other spans come
    // back unchanged, even negative or zero: 5 to -5 gives -10.
    if (std::isnan(span))
        EXPECT_TRUE(std::isnan(step)) << c.what;
    else
        EXPECT_EQ(step, span) << c.what;
    EXPECT_EQ(log.Contains("fail div\n"), c.logged) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Plot, XStepFails,
                         testing::Values(FailDivCase{"reversed", 5, -5, true},
                                         FailDivCase{"nan min", kNaN, 10, true},
                                         FailDivCase{"nan max", 0, kNaN, true},
                                         FailDivCase{"equal ends", 5, 5, false}),
    CaseWhat());

TEST(XTicks, TwoLineLabelsMakeTheBandTwoLinesHigh)
{
    TestPlot t("p", 800, 300);
    t.Fix(0, 10, 0, 1);
    t.p.axisx.labelformat = [](double v) { return std::to_string(int(v)) + "\ns"; };
    t.Render();
    // Two text lines of 17 pixels each, plus 5 pixels; a one-line label would give 17 + 5.
    EXPECT_EQ(t.p.axisx.labelarea.height, 2 * 17 + 5);
}

TEST(Legend, HiddenSeriesLeavesNoGap)
{
    TestPlot t;
    t.Add(2, [](size_t i) { return double(i); }, [](size_t) { return 0.0; }, 0xFF0000FF, "a");
    auto b = t.Add(2, [](size_t i) { return double(i); }, [](size_t) { return 0.0; }, 0xFF00FF00, "b");
    t.Add(2, [](size_t i) { return double(i); }, [](size_t) { return 0.0; }, 0xFFFF0000, "c");
    // Hidden after it was added: the legend keeps its height for three rows, but the visible
    // entries close up.
    b->visible = 0;
    const auto cmds = t.RenderCommands();
    EXPECT_EQ(t.p.legend.height, 3 * 17) << "rows of all series";
    // Swatch colours: a and c, no b.
    auto has = [&](uint32_t c) {
        // Searches the whole display list, so the hidden series' colour may not be set for its
        // curve either.
        return std::find(cmds.begin(), cmds.end(), libimg::colorcmd(libimg::op_strokecolor, c)) !=
               cmds.end();
    };
    EXPECT_TRUE(has(0xFF0000FF));
    EXPECT_FALSE(has(0xFF00FF00));
    EXPECT_TRUE(has(0xFFFF0000));
    // c's swatch starts in the second row.
    const int ox = t.p.legend.left;
    // One row of 17 pixels down, then 1 more to centre a 15-pixel swatch in its row. With a gap
    // left for b, the swatch would sit 17 pixels lower and the exact command below would not be
    // found.
    const int oy = t.p.legend.top + 17 + (17 - 15) / 2;
    const libimg::drawcmd second{libimg::op_line, uint16_t(ox + 5), uint16_t(oy + 15),
                                 uint16_t(ox + 10), uint16_t(oy + 5)};
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), second), cmds.end());
}

// Ranges and canvases that must give a finished redraw: each ends, with a
// bounded tick list. The time limit is generous: it catches a runaway
// redraw, not a slow machine (speed is the benchmarks').
struct HostileCase {
    const char* what;
    uint32_t w, h;
    double xmin, xmax, ymin, ymax;
    bool log;
    // Whether the layout must give up for lack of space, as expected of the small canvases.
    bool noroom;
    // Shown by its name.
    friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }
};

class HostileLayout : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileLayout, Ends)
{
    const HostileCase& c = GetParam();
    TestPlot t("p", c.w, c.h);
    t.Add(3, [](size_t i) { return double(i); }, [](size_t i) { return double(i); });
    t.Fix(c.xmin, c.xmax, c.ymin, c.ymax);
    if (c.log)
        t.p.axisy.setlog(true, 1);
    const auto start = std::chrono::steady_clock::now();
    t.Render();
    // Drawn twice because with fixed axes the first redraw rebuilds the layout and the second
    // repaints over what it left; both paths have to end.
    t.Render();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
    EXPECT_EQ(bool(t.p.noroom), c.noroom) << c.what;
    EXPECT_LE(t.p.axisx.ticks.size(), 10000u) << c.what;
    EXPECT_LE(t.p.axisy.ticks.size(), 10000u) << c.what;
}

// Near 1e16 neighbouring doubles are 2 apart, so adding a step of 1 or less to 1e16 changes
// nothing and a loop that waits for the maximum would not advance. The span from -1e308 to 1e308
// overflows to infinity although both ends are finite.
INSTANTIATE_TEST_SUITE_P(
    Plot, HostileLayout,
    testing::Values(
        HostileCase{"equal x ends", 800, 300, 5, 5, 0, 10, false, false},
        HostileCase{"equal y ends", 800, 300, 0, 10, 5, 5, false, false},
        HostileCase{"reversed x", 800, 300, 5, -5, 0, 10, false, false},
        HostileCase{"reversed y", 800, 300, 0, 10, 5, -5, false, false},
        HostileCase{"nan x", 800, 300, kNaN, 10, 0, 10, false, false},
        HostileCase{"infinite x", 800, 300, 0, kInf, 0, 10, false, false},
        HostileCase{"infinite y", 800, 300, 0, 10, -kInf, kInf, false, false},
        HostileCase{"nan y", 800, 300, 0, 10, kNaN, kNaN, false, false},
        HostileCase{"x below resolution", 800, 300, 1e16, 1e16 + 4, 0, 10, false, false},
        HostileCase{"y below resolution", 800, 300, 0, 10, 1e16, 1e16 + 4, false, false},
        HostileCase{"huge x span", 800, 300, -1e308, 1e308, 0, 10, false, false},
        HostileCase{"log infinite max", 800, 300, 0, 10, 1, kInf, true, false},
        HostileCase{"log reversed", 800, 300, 0, 10, 1000, 1, true, false},
        HostileCase{"no label slot", 800, 50, 0, 10, 0, 10, false, true},
        HostileCase{"too short", 800, 20, 0, 10, 0, 10, false, true},
        HostileCase{"too narrow", 40, 300, 0, 10, 0, 10, false, true}),
    CaseWhat());

// With one point at (3, 2) the X range stays 3 to 3 and gets no ticks, while the Y range opens to
// 1 to 3 around the value.
TEST(HostileLayout, SinglePointUnderAutoscaleEnds)
{
    TestPlot t;
    t.Add(1, [](size_t) { return 3.0; }, [](size_t) { return 2.0; });
    t.Render();
    EXPECT_EQ(t.p.axisx.min, 3);
    EXPECT_EQ(t.p.axisx.max, 3);
    EXPECT_TRUE(t.p.axisx.ticks.empty());
    EXPECT_EQ(t.p.axisy.min, 1);
    EXPECT_EQ(t.p.axisy.max, 3);
}

} // namespace
