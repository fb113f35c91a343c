// A redraw asked for while nothing the plot draws has changed sends the
// display list of its last redraw again: the same bytes as drawing, which a
// twin plot over the same series, drawing every time, shows.
#include "plot/plot.h"

#include "core/json.h"
#include "plot/drawing_pool.h"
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

// The plot's count of reply edits stays while its members hold what they
// held: a resent redraw leaves it, a drawn one, a first invalidation and a
// rewrite after another plot may have written (invalidateaxes) change it.
TEST(PlotReuse, ReplyEditsChangeWithWhatTheMembersHold)
{
    Twin t;
    libimg::plot& p = t.reusing.p;
    t.Settle();
    uint64_t edits = p.replyedits;
    t.Refresh();
    EXPECT_EQ(p.replyedits, edits);
    t.Fill(21, 1.0);
    t.Refresh();
    EXPECT_NE(p.replyedits, edits);
    t.Settle();
    edits = p.replyedits;
    t.Send(R"({"p": {"marker": {"n": 0, "x": 100, "y": 50}}})");
    EXPECT_NE(p.replyedits, edits);
    t.Settle();

    edits = p.replyedits;
    p.invalidate(t.replyA);
    t.drawing.p.invalidate(t.replyB);
    EXPECT_NE(p.replyedits, edits);
    edits = p.replyedits;
    p.invalidate(t.replyA);
    EXPECT_EQ(p.replyedits, edits);
    EXPECT_EQ(t.replyA.tostring(), t.replyB.tostring());
    t.Refresh();
    EXPECT_NE(p.replyedits, edits);

    t.Settle();
    edits = p.replyedits;
    t.replyA.GetAt("p").Clr(); // as another plot of the same name would write
    t.replyA.GetAt("p_canvas").Clr();
    p.invalidateaxes();
    t.Refresh();
    t.Refresh();
    EXPECT_NE(p.replyedits, edits);
    EXPECT_EQ(t.replyA.tostring(), t.replyB.tostring());
}

// Under drawelsewhere a redraw that must draw is drawn on a drawing thread;
// one that sends its last display list again is answered in place.
TEST(PlotReuse, DrawnElsewhereOnlyWhereItMustDraw)
{
    Twin t;
    std::vector<bool> onpool;
    t.reusing.p.pointlabel = [&](libimg::plotpoint&, int) {
        onpool.push_back(libimg::ondrawingthread());
        return std::string("x");
    };
    t.drawing.p.pointlabel = t.reusing.p.pointlabel;
    libimg::drawelsewhere away;
    t.Send(R"({"p": {"marker": {"n": 0, "x": 100, "y": 50}}})");
    t.Settle();
    ASSERT_FALSE(onpool.empty());
    const size_t labels = onpool.size();
    const uint64_t resent = t.Resent();
    t.Refresh();
    EXPECT_EQ(t.Resent(), resent + 1);
    t.Fill(21, 2.0);
    t.Refresh();
    t.Settle();
    EXPECT_GT(onpool.size(), labels);
    // The twin draws every time, elsewhere too.
    for (bool b : onpool)
        EXPECT_TRUE(b);
}
