// The page's plot commands: each step's effect, the reply members, the
// no-op cases, and hostile commands that are refused while the plot stays
// usable.
#include "core/json.h"
#include "tests/plot/plot_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace {

// A text that does not parse fails the test with the parser's message, but the document is still
// returned: an ASSERT cannot be used in a function that returns a value.
CJson Doc(const char* text)
{
    CJson d;
    EXPECT_TRUE(d.Parse(text)) << text << ": " << d.error;
    return d;
}

// Two crossing series of 11 points, y = x and y = 10 - x, both spanning 0 to 10 on each axis and
// meeting at (5,5). The expected ranges, series numbers and marker values below follow from these.
// The reply is kept from one Send to the next.
struct CmdPlot : TestPlot {
    CJson reply;
    std::shared_ptr<libimg::dataplot> a;
    std::shared_ptr<libimg::dataplot> b;

    CmdPlot()
    {
        a = Add(11, [](size_t i) { return double(i); }, [](size_t i) { return double(i); },
                0xFF0000FF, "alpha");
        b = Add(11, [](size_t i) { return double(i); }, [](size_t i) { return 10.0 - i; },
                0xFF00FF00, "beta");
        // A member that is not the plot's, there to show that writing a reply leaves other members
        // alone.
        reply.GetAt("keep") = 1;
    }

    // Returns false when the plot refuses the command. What an earlier command wrote stays in the
    // reply, so a test that expects no answer after an answered command has to call ClearReply
    // first.
    bool Send(const char* text)
    {
        const CJson cmd = Doc(text);
        return p.onjson(cmd, reply);
    }

    // The cast selects the const lookup, which yields an end object for a missing member; the
    // non-const one is used above to create members.
    const CJson& State() const { return static_cast<const CJson&>(reply).GetAt("p"); }
    const CJson& List() const { return static_cast<const CJson&>(reply).GetAt("p_canvas"); }
    // A display list is carried as binary, so this is false both for a missing member and for the
    // null that a refusal leaves.
    bool Replied() const { return List().type == CJson::JSON_BINARY; }
    void ClearReply()
    {
        reply.Clr();
        reply.GetAt("keep") = 1;
    }
};

TEST(PlotCommand, WithoutItsMemberOrRefreshNothingHappens)
{
    CmdPlot t;
    // A refresh inside another object's member is not addressed to this plot.
    EXPECT_TRUE(t.Send(R"({"other": {"refresh": true}})"));
    EXPECT_TRUE(t.List().IsEndObj());
    EXPECT_TRUE(t.State().IsEndObj());
    EXPECT_TRUE(t.Send(R"({"p": {}})"));
    EXPECT_TRUE(t.List().IsEndObj());
}

TEST(PlotCommand, RefreshRedrawsAndWritesTheReply)
{
    CmdPlot t;
    // A refresh at the top level counts without any member for the plot, unlike the one nested in
    // another member in the test before.
    EXPECT_TRUE(t.Send(R"({"refresh": true})"));
    ASSERT_TRUE(t.Replied());
    const auto cmds = TestPlot::Decode(t.List().bytes);
    ASSERT_FALSE(cmds.empty());
    // The first drawing is a complete one, which begins by setting the canvas size.
    EXPECT_EQ(cmds[0].opcode, libimg::op_size);
    const CJson& s = t.State();
    EXPECT_EQ(double(s.GetAt("plotarea").GetAt("x")), t.p.plotarea.left);
    EXPECT_EQ(double(s.GetAt("plotarea").GetAt("y")), t.p.plotarea.top);
    EXPECT_EQ(double(s.GetAt("plotarea").GetAt("w")), t.p.plotarea.width);
    EXPECT_EQ(double(s.GetAt("plotarea").GetAt("h")), t.p.plotarea.height);
    EXPECT_EQ(double(s.GetAt("axisx").GetAt("min")), 0);
    EXPECT_EQ(double(s.GetAt("axisx").GetAt("max")), 10);
    EXPECT_TRUE(bool(s.GetAt("axisx").GetAt("autoscale")));
    EXPECT_FALSE(bool(s.GetAt("axisx").GetAt("live")));
    EXPECT_EQ(s.GetAt("axisx").GetAt("livemax").type, CJson::JSON_NUMBER);
    // Autoscaling leaves room above and below: the data run from 0 to 10 and the axis from -2.5 to
    // 12.5, a quarter of the span at either end. The X axis fits its data exactly.
    EXPECT_EQ(double(s.GetAt("axisy").GetAt("min")), -2.5);
    EXPECT_EQ(double(s.GetAt("axisy").GetAt("max")), 12.5);
    EXPECT_FALSE(bool(s.GetAt("axisy").GetAt("log")));
    EXPECT_EQ(double(s.GetAt("axisy").GetAt("logmin")), 1);
    EXPECT_TRUE(bool(s.GetAt("axisy").GetAt("autoscale")));
    EXPECT_EQ(s.GetAt("plotvisible").tostring(), "[true,true]");
    EXPECT_EQ(s.GetAt("plotname").tostring(), R"(["alpha","beta"])");
    // A marker that is not set still has its entry, with data -1 and zero coordinates, so an
    // entry's position remains the marker's number.
    EXPECT_EQ(s.GetAt("marker_prt").tostring(),
              R"([{"data":-1,"x":0,"y":0},{"data":-1,"x":0,"y":0}])");
    EXPECT_EQ(int(static_cast<const CJson&>(t.reply).GetAt("keep")), 1);
    // Nothing changed: the next refresh repaints the plot area only.
    EXPECT_TRUE(t.Send(R"({"p": {"refresh": 1}})"));
    EXPECT_GT(TestPlot::Count(TestPlot::Decode(t.List().bytes), libimg::op_fillrect), 0u);
}

TEST(PlotCommand, PlotWithoutSeriesReportsNullLists)
{
    TestPlot t;
    CJson reply;
    const CJson cmd = Doc(R"({"refresh": true})");
    ASSERT_TRUE(t.p.onjson(cmd, reply));
    // Without series the lists come out as null, not as empty arrays, so a reader of the reply has
    // to accept both null and an array.
    EXPECT_EQ(reply.GetAt("p").GetAt("plotvisible").type, CJson::JSON_NULL);
    EXPECT_EQ(reply.GetAt("p").GetAt("plotname").type, CJson::JSON_NULL);
}

TEST(PlotCommand, AxisX)
{
    CmdPlot t;
    // The ends are reversed on purpose: with autoscale true they are not used, and the maximum
    // comes from the data as 10.
    EXPECT_TRUE(t.Send(R"({"p": {"axisx": {"min": 9, "max": 1, "autoscale": true, "live": false, "livemax": 0}}})"));
    EXPECT_TRUE(t.p.axisx.autoscale);
    EXPECT_EQ(double(t.State().GetAt("axisx").GetAt("max")), 10) << "range ignored, autoscaled";
    // Needed for the check that follows, as the list from the command before would otherwise still
    // be there.
    t.ClearReply();
    EXPECT_TRUE(t.Send(R"({"p": {"axisx": {"min": 2, "max": 4, "autoscale": false}}})"));
    EXPECT_FALSE(t.Replied()) << "without live and livemax the member is ignored as a whole";
    EXPECT_TRUE(t.p.axisx.autoscale);
    EXPECT_TRUE(t.Send(R"({"p": {"axisx": {"min": 2, "max": 4, "autoscale": false, "live": false, "livemax": 0}}})"));
    EXPECT_FALSE(t.p.axisx.autoscale);
    EXPECT_EQ(double(t.State().GetAt("axisx").GetAt("min")), 2);
    EXPECT_EQ(double(t.State().GetAt("axisx").GetAt("max")), 4);
    // Live wins over autoscale when both are sent. The data reach 10, which is 7 past livemax, so
    // the window 0 to 5 becomes 7 to 12, and livemax becomes 10, the base for the next advance.
    EXPECT_TRUE(t.Send(R"({"p": {"axisx": {"min": 0, "max": 5, "autoscale": true, "live": true, "livemax": 3}}})"));
    EXPECT_TRUE(bool(t.State().GetAt("axisx").GetAt("live")));
    EXPECT_FALSE(bool(t.State().GetAt("axisx").GetAt("autoscale")));
    // The window of width 5 moves by the data's advance past livemax 3.
    EXPECT_EQ(double(t.State().GetAt("axisx").GetAt("min")), 7);
    EXPECT_EQ(double(t.State().GetAt("axisx").GetAt("max")), 12);
    EXPECT_EQ(double(t.State().GetAt("axisx").GetAt("livemax")), 10);
    // Switching live off works with this one member, although a range needs all five.
    EXPECT_TRUE(t.Send(R"({"p": {"axisx": {"live": false}}})"));
    EXPECT_FALSE(bool(t.State().GetAt("axisx").GetAt("live")));
}

TEST(PlotCommand, AxisYRangeAndLogScale)
{
    CmdPlot t;
    std::vector<std::pair<bool, bool>> calls;
    // Records each call in order, so the test can check how often the callback runs as well as its
    // arguments.
    t.p.onlogchange = [&](bool before, bool now) { calls.emplace_back(before, now); };
    EXPECT_TRUE(t.Send(R"({"p": {"axisy": {"min": 1, "max": 2, "autoscale": false}}})"));
    EXPECT_EQ(double(t.State().GetAt("axisy").GetAt("min")), 1);
    EXPECT_EQ(double(t.State().GetAt("axisy").GetAt("max")), 2);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(t.Send(R"({"p": {"axisy": {"min": 1, "max": 1000, "autoscale": false, "log": true, "logmin": 50}}})"));
    // One command calls back twice, the second time with the scale logarithmic before and after. A
    // callback therefore cannot take every call for a switch between the scales.
    EXPECT_EQ(calls, (std::vector<std::pair<bool, bool>>{{false, true}, {true, true}}));
    EXPECT_TRUE(bool(t.State().GetAt("axisy").GetAt("log")));
    // The 50 that was sent is reported as 10, the power of ten below it.
    EXPECT_EQ(double(t.State().GetAt("axisy").GetAt("logmin")), 10);
    // A scale switch turns autoscale on, yet the range sent in the same command has to hold in the
    // end.
    EXPECT_FALSE(bool(t.State().GetAt("axisy").GetAt("autoscale")));
    calls.clear();
    // Switched off first, so that finding it on after the command can be put down to the scale
    // switch.
    t.p.axisx.setautoscale(false);
    EXPECT_TRUE(t.Send(R"({"p": {"axisy": {"log": false}}})"));
    EXPECT_EQ(calls, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_TRUE(t.p.axisx.autoscale) << "a scale switch autoscales both axes";
    EXPECT_TRUE(t.p.axisy.autoscale);
}

TEST(PlotCommand, Visibility)
{
    CmdPlot t;
    // Values beyond the two series are ignored, and the command is still accepted.
    EXPECT_TRUE(t.Send(R"({"p": {"visible": [false, true, true, true]}})"));
    EXPECT_EQ(t.State().GetAt("plotvisible").tostring(), "[false,true]");
    // The numbered form changes a single series: the first stays hidden from the command before,
    // the second is hidden now, and number 7 has no series and is skipped.
    EXPECT_TRUE(t.Send(R"({"p": {"visible1": false, "visible7": true}})"));
    EXPECT_EQ(t.State().GetAt("plotvisible").tostring(), "[false,false]");
    EXPECT_EQ(t.a->changed, 1);
    t.ClearReply();
    CJson empty; // as the binary form can carry it; the text form reads [] as null
    empty.GetAt("p").GetAt("visible").type = CJson::JSON_ARRAY;
    EXPECT_TRUE(t.p.onjson(empty, t.reply));
    EXPECT_TRUE(t.Replied()) << "an empty array still counts as a view change";
}

TEST(PlotCommand, MarkersFromThePageAndTheirReport)
{
    CmdPlot t;
    t.Send(R"({"refresh": true})");
    // The first entry puts marker 0 on the second series, where x = 4 gives y = 6. Series 9 does
    // not exist, so marker 1 is reported as not set. The third entry has no marker to go to.
    EXPECT_TRUE(t.Send(R"({"p": {"refresh": true, "marker_prt": [{"data": 1, "x": 4, "y": 6}, {"data": 9, "x": 1, "y": 1}, {"data": 0}]}})"));
    EXPECT_EQ(t.State().GetAt("marker_prt").tostring(),
              R"([{"data":1,"x":4,"y":6},{"data":-1,"x":0,"y":0}])");
    EXPECT_EQ(std::get<0>(t.p.marker0), t.b);
    // A marker placed at a pixel takes the nearest point.
    const auto px = t.p.topixel({2, 2});
    // The pixel depends on the plot's current size and range, so the command is built at run time.
    // At x = 2 the first series is at 2 and the second at 8, which makes series 0 the nearest.
    const std::string cmd = R"({"p": {"marker": {"n": 1, "x": )" + std::to_string(px.first) +
                            R"(, "y": )" + std::to_string(px.second) + "}}}";
    EXPECT_TRUE(t.Send(cmd.c_str()));
    EXPECT_EQ(t.State().GetAt("marker_prt").GetAt("1").tostring(), R"({"data":0,"x":2,"y":2})");
    // A position left of the plot area takes the marker away instead of moving it to the nearest
    // point.
    EXPECT_TRUE(t.Send(R"({"p": {"marker": {"n": 1, "x": -1, "y": 5}}})"));
    EXPECT_EQ(int(t.State().GetAt("marker_prt").GetAt("1").GetAt("data")), -1);
    // The value is the marker's number, not a flag: 0 removes the first marker, which was still
    // set.
    EXPECT_TRUE(t.Send(R"({"p": {"delmarker": 0}})"));
    EXPECT_EQ(int(t.State().GetAt("marker_prt").GetAt("0").GetAt("data")), -1);
}

TEST(PlotCommand, TooltipIsClearedByACommandWithoutIt)
{
    CmdPlot t;
    // Draws once, so that the conversion to pixels goes by the range and layout the page would
    // see.
    t.Send(R"({"refresh": true})");
    const auto px = t.p.topixel({5, 5});
    const std::string cmd = R"({"p": {"tooltip": {"x": )" + std::to_string(px.first) +
                            R"(, "y": )" + std::to_string(px.second) + "}}}";
    t.Send(cmd.c_str());
    // Element 1 of a point is its x. Both series pass through (5,5), so the check holds whichever
    // of them the tooltip picks.
    EXPECT_EQ(std::get<1>(t.p.tooltip), 5);
    t.ClearReply();
    // A tooltip without y is treated like none at all: the one set before goes away, which shows
    // as a null series.
    EXPECT_TRUE(t.Send(R"({"p": {"tooltip": {"x": 1}}})"));
    EXPECT_EQ(std::get<0>(t.p.tooltip), nullptr);
    EXPECT_FALSE(t.Replied()) << "the tooltip alone is no view change";
}

TEST(PlotCommand, ZoomPanAndTheFullWidthNoOp)
{
    CmdPlot t;
    t.Send(R"({"refresh": true})");
    const int W = t.p.axisx.tickarea.width;
    t.ClearReply();
    // As wide as the whole X axis and without height, so there is nothing to zoom into and both
    // axes keep autoscaling.
    const std::string full = R"({"p": {"zoom": {"x": 0, "y": 0, "w": )" + std::to_string(W) +
                             R"(, "h": 0}}})";
    EXPECT_TRUE(t.Send(full.c_str()));
    EXPECT_TRUE(t.Replied()) << "a view change even though no axis changed";
    EXPECT_TRUE(t.p.axisx.autoscale);
    EXPECT_TRUE(t.p.axisy.autoscale);
    // A selection of a single pixel is already a real zoom and fixes the range.
    EXPECT_TRUE(t.Send(R"({"p": {"zoom": {"x": 0, "y": 0, "w": 1, "h": 1}}})"));
    EXPECT_FALSE(bool(t.State().GetAt("axisx").GetAt("autoscale")));
    EXPECT_TRUE(t.Send(R"({"p": {"pan": {"x": 5, "y": 5}}})"));
    EXPECT_FALSE(bool(t.State().GetAt("axisy").GetAt("autoscale")));
    // Width and height both zero mean a return to autoscaling, unlike the full-width selection
    // with zero height above, which changes no axis.
    EXPECT_TRUE(t.Send(R"({"p": {"zoom": {"x": 0, "y": 0, "w": 0, "h": 0}}})"));
    EXPECT_TRUE(bool(t.State().GetAt("axisx").GetAt("autoscale")));
}

TEST(PlotCommand, CanvasSize)
{
    CmdPlot t;
    EXPECT_TRUE(t.Send(R"({"p_canvas": {"size": {"w": 0, "h": 100}}})"));
    EXPECT_FALSE(t.Replied()) << "w = 0 is no resize and no view change";
    // The size travels in the canvas's own member, and no member for the plot is needed to get the
    // plot drawn again.
    EXPECT_TRUE(t.Send(R"({"p_canvas": {"size": {"w": 640, "h": 240}}})"));
    ASSERT_TRUE(t.Replied());
    const auto cmds = TestPlot::Decode(t.List().bytes);
    // A resize calls for a complete drawing, so the list opens with the new size.
    EXPECT_EQ(cmds[0], (libimg::drawcmd{libimg::op_size, 640, 240, 0, 0}));
    EXPECT_EQ(t.canvas->width(), 640u);
    EXPECT_EQ(double(t.State().GetAt("plotarea").GetAt("w")), t.p.plotarea.width);
}

// Hostile commands: each is answered or refused, and the next request is
// still answered. The time limits are generous: they catch a runaway
// answer, not a slow machine (speed is the benchmarks').
struct HostileCommand {
    // Names the case in failure output and keeps the long command text out of it.
    const char* what;
    const char* text;
    // What onjson is expected to return. An accepted command need not have any effect: it is
    // enough that it is answered.
    bool accepted;
    // Shown by its name.
    friend void PrintTo(const HostileCommand& c, std::ostream* os) { *os << c.what; }
};

// Holds no state: each case makes its own plot, so what one command leaves behind cannot reach the
// next case.
class PlotRobustness : public testing::TestWithParam<HostileCommand> {};

TEST_P(PlotRobustness, RefusedOrAnsweredAndThePlotStaysUsable)
{
    const HostileCommand& c = GetParam();
    CmdPlot t;
    // Fills the reply and uses up the first complete drawing. Only then do null members show that
    // a refusal cleared them, and a leading size command that it made a rebuild due.
    ASSERT_TRUE(t.Send(R"({"refresh": true})"));
    LogTail log;
    // A steady clock, so that an adjustment of the system time during a case cannot distort the
    // measured span.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.Send(c.text), c.accepted) << c.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.text;
    // A refusal is logged under the plot's name and sets both reply members to null, so the page
    // is not handed the previous picture as the answer.
    if (!c.accepted) {
        EXPECT_TRUE(log.Contains("ERROR plot p: ")) << c.text;
        EXPECT_EQ(t.State().type, CJson::JSON_NULL) << c.text;
        EXPECT_EQ(t.List().type, CJson::JSON_NULL) << c.text;
    }
    const auto again = std::chrono::steady_clock::now();
    // The same plain refresh for every case, accepted or not: whatever the command left in the
    // axes or canvas must still be drawable, and in reasonable time.
    ASSERT_TRUE(t.Send(R"({"refresh": true})")) << c.text;
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(10)) << c.text;
    ASSERT_TRUE(t.Replied()) << c.text;
    const auto cmds = TestPlot::Decode(t.List().bytes);
    ASSERT_FALSE(cmds.empty());
    if (!c.accepted) {
        EXPECT_EQ(cmds[0].opcode, libimg::op_size) << "a refused command leaves a rebuild due";
    }
}

// Most refused cases carry a value of the wrong kind or a canvas size out of range; the accepted
// ones are mainly numbers at the limits of arithmetic. Near 1e16 neighbouring doubles are 2 apart,
// so the "below resolution" range of 4 has a single value between its ends. The extreme zoom uses
// the limits of a 32-bit integer, where x + w no longer fits. A tooltip with text for x is
// tolerated, while the same in a pan is refused.
INSTANTIATE_TEST_SUITE_P(
    Plot, PlotRobustness,
    testing::Values(
        HostileCommand{"zoom x an object", R"({"p": {"zoom": {"x": {}, "y": 0, "w": 1, "h": 1}}})", false},
        HostileCommand{"axisx max an array", R"({"p": {"axisx": {"min": 0, "max": [], "autoscale": false, "live": false, "livemax": 0}}})", false},
        HostileCommand{"axisy min null", R"({"p": {"axisy": {"min": null, "max": 1, "autoscale": false}}})", false},
        HostileCommand{"axisy log an object", R"({"p": {"axisy": {"log": {}}}})", false},
        HostileCommand{"marker_prt a number", R"({"p": {"marker_prt": [5]}})", false},
        HostileCommand{"marker_prt a point without series", R"({"p": {"marker_prt": [{"x": 1, "y": 1}]}})", false},
        HostileCommand{"visible an array", R"({"p": {"visible": [{}]}})", false},
        HostileCommand{"visible0 null", R"({"p": {"visible0": null}})", false},
        HostileCommand{"marker n an array", R"({"p": {"marker": {"n": [], "x": 1, "y": 1}}})", false},
        HostileCommand{"pan x text", R"({"p": {"pan": {"x": "a", "y": []}}})", false},
        HostileCommand{"canvas too wide", R"({"p_canvas": {"size": {"w": 100000, "h": 50}}})", false},
        HostileCommand{"canvas width negative", R"({"p_canvas": {"size": {"w": -5, "h": 50}}})", false},
        HostileCommand{"canvas font without metrics", R"({"p_canvas": {"size": {"w": 200, "h": 100}, "fonts": [{"name": "x"}]}})", false},
        HostileCommand{"axisx equal ends", R"({"p": {"axisx": {"min": 3, "max": 3, "autoscale": false, "live": false, "livemax": 0}}})", true},
        HostileCommand{"axisx infinite ends", R"({"p": {"axisx": {"min": -1e999, "max": 1e999, "autoscale": false, "live": false, "livemax": 0}}})", true},
        HostileCommand{"axisx below resolution", R"({"p": {"axisx": {"min": 1e16, "max": 1.0000000000000004e16, "autoscale": false, "live": false, "livemax": 0}}})", true},
        HostileCommand{"axisx livemax infinite", R"({"p": {"axisx": {"min": 0, "max": 1, "autoscale": false, "live": true, "livemax": 1e999}}})", true},
        HostileCommand{"axisy reversed", R"({"p": {"axisy": {"min": 5, "max": -5, "autoscale": false}}})", true},
        HostileCommand{"axisy log all negative", R"({"p": {"axisy": {"min": -1, "max": -1e-9, "autoscale": false, "log": true, "logmin": 0.5}}})", true},
        HostileCommand{"axisy log widest range", R"({"p": {"axisy": {"min": 1e-300, "max": 1e300, "autoscale": false, "log": true, "logmin": 1e-300}}})", true},
        HostileCommand{"zoom extreme integers", R"({"p": {"zoom": {"x": 2147483647, "y": -2147483648, "w": 2147483647, "h": 2147483647}}})", true},
        HostileCommand{"pan huge", R"({"p": {"pan": {"x": 1e300, "y": -1e300}}})", true},
        HostileCommand{"tooltip x text", R"({"p": {"tooltip": {"x": "a", "y": 1}}})", true},
        HostileCommand{"canvas tiny", R"({"p_canvas": {"size": {"w": 30, "h": 20}}})", true}),
    CaseWhat());

TEST(PlotRobustness, AnExceptionWhileDrawingRefusesTheCommand)
{
    CmdPlot t;
    // Drawing calls this for a marker's text, so the exception comes from the middle of a redraw,
    // not from reading the command.
    t.p.pointlabel = [](libimg::plotpoint&, int) -> std::string {
        throw std::runtime_error("label failed");
    };
    // Set directly, because without a marker on the plot no label would be asked for and nothing
    // would throw.
    t.p.marker0 = libimg::plotpoint{t.a, 3, 3};
    LogTail log;
    // The exception must not leave onjson: it becomes a refusal, with its message in the log.
    EXPECT_FALSE(t.Send(R"({"refresh": true})"));
    EXPECT_TRUE(log.Contains("ERROR plot p: label failed"));
    EXPECT_TRUE(t.canvas->commands().empty()) << "the partial list is dropped";
    // The marker stays where it is; removing the failing function is enough to make the same
    // command work.
    t.p.pointlabel = nullptr;
    EXPECT_TRUE(t.Send(R"({"refresh": true})"));
    // The list starts from the canvas size again, so nothing from the failed attempt counts as
    // already drawn.
    EXPECT_EQ(TestPlot::Decode(t.List().bytes)[0].opcode, libimg::op_size);
}

} // namespace
