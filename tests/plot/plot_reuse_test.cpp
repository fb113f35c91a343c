// A redraw asked for while nothing the plot draws has changed sends the
// display list of its last redraw again: the same bytes as drawing, which a
// twin plot over the same series, drawing every time, shows.
#include "plot/plot.h"

#include "core/json.h"
#include "tests/plot/plot_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Twin {
    TestPlot reusing;
    TestPlot drawing;
    std::shared_ptr<libimg::dataplot> s = std::make_shared<libimg::dataplot>();
    CJson replyA;
    CJson replyB;

    Twin()
    {
        s->name = "s";
        s->color = 0xFF0000FF;
        Fill(21, 0.0);
        reusing.p.adddataplot(s);
        drawing.p.adddataplot(s);
        drawing.p.reusedrawing = false;
    }

    void Fill(size_t n, double x0)
    {
        TestPlot::Fill(*s, n, [=](size_t i) { return x0 + double(i); }, [](size_t i) { return double(i % 5); });
    }

    // Both plots' display lists for the command; they must be the same.
    std::vector<uint8_t> Send(const char* text)
    {
        CJson cmd;
        EXPECT_TRUE(cmd.Parse(text)) << cmd.error;
        EXPECT_TRUE(reusing.p.onjson(cmd, replyA));
        EXPECT_TRUE(drawing.p.onjson(cmd, replyB));
        const std::vector<uint8_t>& a = replyA.GetAt("p_canvas").bytes;
        EXPECT_EQ(a, replyB.GetAt("p_canvas").bytes) << text;
        EXPECT_EQ(replyA.tostring(), replyB.tostring()) << text;
        return a;
    }
    std::vector<uint8_t> Refresh() { return Send(R"({"refresh": true})"); }

    // Redraws until one is sent again, as the view left by a change is
    // (the first redraw after a change may leave the canvas's pens in
    // another colour than it found them).
    void Settle()
    {
        for (int i = 0; i < 3; ++i)
            Refresh();
        const uint64_t drawn = Drawn();
        Refresh();
        EXPECT_EQ(Drawn(), drawn);
    }

    template <class Change>
    void ExpectDrawnAgain(const char* what, Change change)
    {
        const uint64_t drawn = Drawn();
        change();
        Refresh();
        EXPECT_GT(Drawn(), drawn) << what;
        Settle();
    }

    uint64_t Drawn() const { return reusing.p.redrawsdrawn; }
    uint64_t Resent() const { return reusing.p.redrawsresent; }
};

bool Rebuilt(const std::vector<uint8_t>& list)
{
    return list.size() >= 2 && (list[0] | list[1] << 8) == libimg::op_size;
}

} // namespace

// With fixed axes the first redraw rebuilds, the second repaints the plot
// area; only the repaint, which leaves the plot as it found it, is sent again.
TEST(PlotReuse, AFixedViewIsRebuiltRepaintedThenTheRepaintIsSentAgain)
{
    Twin t;
    t.reusing.Fix(0, 20, -1, 5);
    t.drawing.Fix(0, 20, -1, 5);
    EXPECT_TRUE(Rebuilt(t.Refresh()));
    const auto repaint = t.Refresh();
    EXPECT_FALSE(Rebuilt(repaint));
    EXPECT_EQ(t.Drawn(), 2u);
    EXPECT_EQ(t.Refresh(), repaint);
    EXPECT_EQ(t.Refresh(), repaint);
    EXPECT_EQ(t.Drawn(), 2u);
    EXPECT_EQ(t.Resent(), 2u);
}

// Under autoscale every redraw rebuilds: the rebuild is sent again once a
// redraw finds the ranges that it leaves.
TEST(PlotReuse, AnAutoscaledViewSendsItsRebuildAgain)
{
    Twin t;
    t.Refresh();
    const auto rebuild = t.Refresh();
    EXPECT_TRUE(Rebuilt(rebuild));
    EXPECT_EQ(t.Refresh(), rebuild);
    EXPECT_EQ(t.Resent(), 1u);
}

TEST(PlotReuse, NewPointsANameOrAColourDrawAgain)
{
    Twin t;
    t.Settle();
    t.ExpectDrawnAgain("the same points written again", [&] { t.Fill(21, 0.0); });
    t.ExpectDrawnAgain("a name", [&] { t.s->setname("renamed"); });
    t.ExpectDrawnAgain("a colour written without a change count", [&] {
        lib::unique_lock hold(*t.s->lock);
        t.s->color = 0xFF00FF00;
    });
    t.ExpectDrawnAgain("hidden", [&] { t.Send(R"({"p": {"visible0": false}})"); });
}

// A new label function draws again, also one of the same type as the last:
// a lambda made again with another capture.
TEST(PlotReuse, ANewLabelFunctionOfTheSameTypeDrawsAgain)
{
    Twin t;
    auto label = [](int k) {
        return [k](double v) { return std::to_string(k) + ":" + std::to_string(int(v)); };
    };
    for (TestPlot* p : {&t.reusing, &t.drawing})
        p->p.axisx.labelformat = label(1);
    t.Settle();
    t.ExpectDrawnAgain("another label function", [&] {
        for (TestPlot* p : {&t.reusing, &t.drawing})
            p->p.axisx.labelformat = label(2);
    });
}

// A live window moves with the newest x: the redraw that moved it is not
// sent again, the one that found it in place is.
TEST(PlotReuse, ALiveWindowFollowsNewDataThenStays)
{
    Twin t;
    t.Send(R"({"p": {"axisx": {"min": 0, "max": 10, "autoscale": false, "live": true, "livemax": 20}}})");
    t.Refresh();
    const uint64_t drawn = t.Drawn();
    t.Refresh();
    EXPECT_EQ(t.Drawn(), drawn);
    t.Fill(21, 5.0);
    t.Refresh();
    t.Refresh();
    EXPECT_EQ(t.reusing.p.axisx.livemax, 25);
    EXPECT_EQ(t.Drawn(), drawn + 2);
    t.Refresh();
    EXPECT_EQ(t.Drawn(), drawn + 2);
}

TEST(PlotReuse, ViewCommandsDrawAgainATooltipToo)
{
    Twin t;
    t.Refresh();
    t.Refresh();
    const char* commands[] = {
        R"({"p": {"zoom": {"x": 10, "y": 5, "w": 200, "h": 100}}})",
        R"({"p": {"pan": {"x": 7, "y": -3}}})",
        R"({"p": {"visible0": false}})",
        R"({"p": {"visible0": true}})",
        R"({"p": {"marker": {"n": 0, "x": 100, "y": 50}}})",
        R"({"p": {"axisy": {"log": true}}})",
        R"({"p_canvas": {"size": {"w": 500, "h": 200}}})",
        R"({"p_canvas": {"size": {"w": 30, "h": 20}}})",
    };
    for (const char* c : commands) {
        const uint64_t drawn = t.Drawn();
        t.Send(c);
        EXPECT_EQ(t.Drawn(), drawn + 1) << c;
        t.Settle();
    }

    // A tooltip found at a point of the series, then cleared by a command
    // without it: both redraws draw.
    const auto at = t.reusing.p.topixel({10.0, 0.0});
    const std::string tooltip =
        R"({"refresh": true, "p": {"tooltip": {"x": )" + std::to_string(at.first) + R"(, "y": )" + std::to_string(at.second) + "}}}";
    t.Send(R"({"p_canvas": {"size": {"w": 500, "h": 200}}})");
    t.Settle();
    const uint64_t drawn = t.Drawn();
    t.Send(tooltip.c_str());
    ASSERT_NE(std::get<0>(t.reusing.p.tooltip), nullptr);
    EXPECT_EQ(t.Drawn(), drawn + 1);
    t.Refresh();
    EXPECT_EQ(t.Drawn(), drawn + 2);
}

TEST(PlotReuse, NewFontsDrawAgain)
{
    Twin t;
    t.Refresh();
    t.Refresh();
    const uint64_t drawn = t.Drawn();
    std::string fonts = R"({"p_canvas": {"size": {"w": 800, "h": 300}, "fonts": [{"name": "15px Arial", "fontdesc": {"firstchar": 32, "lastchar": 127, "bpp": 0, "height": 19, "entry": [)";
    for (int c = 32; c <= 127; ++c)
        fonts += std::string(R"({"width": 9})") + (c < 127 ? "," : "");
    fonts += "]}}]}}";
    t.Send(fonts.c_str());
    EXPECT_EQ(t.Drawn(), drawn + 1);
}

// Off, every redraw draws.
TEST(PlotReuse, SwitchedOffEveryRedrawDraws)
{
    Twin t;
    t.reusing.p.reusedrawing = false;
    for (int i = 0; i < 4; ++i)
        t.Refresh();
    EXPECT_EQ(t.Drawn(), 4u);
    EXPECT_EQ(t.Resent(), 0u);
}

// A plot answers whatever document it is given as a fresh drawing would,
// whichever document it answered before: after a history that leaves its
// view settled, each command goes into a new, empty document, for the plot
// that reuses its drawing and for its twin that draws every time.
TEST(PlotReuse, EachCommandIsAnsweredWholeIntoAFreshDocument)
{
    struct Case {
        const char* what;
        const char* command;
    };
    const Case cases[] = {
        {"a refresh, nothing changed", R"({"refresh": true})"},
        {"a refresh of its own", R"({"p": {"refresh": true}})"},
        {"a zoom over the whole width", R"({"p": {"zoom": {"x": 0, "y": 10, "w": 0, "h": 50}}})"},
        {"a zoom that keeps both axes", R"({"p": {"zoom": {"x": 0, "y": 0, "w": 0, "h": 0}}})"},
        {"a pan by nothing", R"({"p": {"pan": {"x": 0, "y": 0}}})"},
        {"the shown series shown", R"({"p": {"visible0": true}})"},
        {"the visible list as it is", R"({"p": {"visible": [true]}})"},
        {"a marker", R"({"p": {"marker": {"n": 1, "x": 200, "y": 100}}})"},
        {"no marker to delete", R"({"p": {"delmarker": true}})"},
        {"markers given with a refresh", R"({"refresh": true, "p": {"marker_prt": [{"data": 0, "x": 3, "y": 3}, {"data": -1, "x": 0, "y": 0}]}})"},
        {"the same fixed X range", R"({"p": {"axisx": {"min": 0, "max": 20, "autoscale": false, "live": false, "livemax": 0}}})"},
        {"the same fixed Y range", R"({"p": {"axisy": {"min": -1, "max": 5, "autoscale": false}}})"},
        {"the log flag as it is", R"({"p": {"axisy": {"log": false}}})"},
        {"the same size", R"({"p_canvas": {"size": {"w": 800, "h": 300}}})"},
        {"a tooltip far from the points, with a refresh", R"({"refresh": true, "p": {"tooltip": {"x": 790, "y": 1}}})"},
    };
    for (const char* history : {R"({"refresh": true})", R"({"p": {"axisx": {"min": 0, "max": 20, "autoscale": false, "live": false, "livemax": 0}, "axisy": {"min": -1, "max": 5, "autoscale": false}}})"}) {
        for (const Case& c : cases) {
            Twin t;
            t.Send(history);
            t.Settle();
            CJson cmd;
            ASSERT_TRUE(cmd.Parse(c.command)) << cmd.error;
            CJson a, b;
            ASSERT_TRUE(t.reusing.p.onjson(cmd, a)) << c.what;
            ASSERT_TRUE(t.drawing.p.onjson(cmd, b)) << c.what;
            EXPECT_EQ(a.tostring(), b.tostring()) << c.what << " after " << history;
            const CJson& answer = a;
            for (const char* member : {"plotarea", "axisx", "axisy", "plotvisible", "plotname", "marker_prt"})
                EXPECT_FALSE(answer.GetAt("p").GetAt(member).IsEndObj()) << c.what << ": " << member;
            EXPECT_EQ(answer.GetAt("p_canvas").type, CJson::JSON_BINARY) << c.what;
            EXPECT_FALSE(answer.GetAt("p_canvas").bytes.empty()) << c.what;
        }
    }
}
