// Redraw: range choice (autoscale, log decades, live window), rebuild versus
// plot-area repaint, reference lines, series tasks.
#include "tests/plot/plot_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/shared_lock_state.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

using libimg::drawcmd;

namespace {

// Serves as a bad sample in the autoscale cases and, in a reference line, as the coordinate that
// is not used.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct YRangeCase {
    const char* what;
    std::vector<double> ys;
    bool log;
    double ymin, ymax;
    // Shown by its name.
    friend void PrintTo(const YRangeCase& c, std::ostream* os) { *os << c.what; }
};

class RenderYRange : public testing::TestWithParam<YRangeCase> {};

// Each case gives only the y values; x is the index. Autoscaling stays on, so the limits checked
// afterwards are the ones the redraw chose.
TEST_P(RenderYRange, Autoscale)
{
    const YRangeCase& c = GetParam();
    TestPlot t;
    const auto ys = c.ys;
    t.Add(ys.size(), [](size_t i) { return double(i); }, [&](size_t i) { return ys[i]; });
    if (c.log)
        t.p.axisy.setlog(true, 1);
    t.Render();
    EXPECT_DOUBLE_EQ(t.p.axisy.min, c.ymin) << c.what;
    EXPECT_DOUBLE_EQ(t.p.axisy.max, c.ymax) << c.what;
}

// The margin is a quarter of the span on each side: 0 to 4 gives -1 to 5, and 1 to 3 gives 0.5 to
// 3.5. A span of zero gets a margin of 1 instead. On a log axis the top is the next decade
// strictly above the largest value, so 50 gives 100 but 100 gives 1000.
INSTANTIATE_TEST_SUITE_P(
    Plot, RenderYRange,
    testing::Values(YRangeCase{"constant", {5, 5, 5}, false, 4, 6},
                    YRangeCase{"quarter margins", {0, 4, 2}, false, -1, 5},
                    YRangeCase{"single point", {7}, false, 6, 8},
                    YRangeCase{"log below a decade", {3, 50, 1}, true, 1, 100},
                    YRangeCase{"log at a decade", {3, 100, 1}, true, 1, 1000},
                    YRangeCase{"non-finite values skipped", {1, kNaN, 3, kInf, -kInf}, false,
                               0.5, 3.5},
                    YRangeCase{"trailing NaN", {1, 3, kNaN}, false, 0.5, 3.5}),
    CaseWhat());

TEST(PlotRender, RangeStartLimitsTheYAutoscale)
{
    TestPlot t;
    t.Add(4, [](size_t i) { return double(i); }, [](size_t i) { return i == 0 ? 100.0 : 1.0; });
    // Leaves out index 0 and its value of 100. The remaining values are all 1, which makes the
    // range 0 to 2.
    t.p.setrangestart(1);
    t.Render();
    EXPECT_EQ(t.p.axisy.min, 0);
    EXPECT_EQ(t.p.axisy.max, 2);
}

TEST(PlotRender, XAutoscaleTakesTheVisibleSeries)
{
    TestPlot t;
    t.Add(3, [](size_t i) { return 2.0 + i; }, [](size_t) { return 0.0; });
    auto hidden = t.Add(3, [](size_t i) { return 50.0 + i; }, [](size_t) { return 0.0; });
    // With this series counted, X would reach 52. Only x = 2 to 4 is left, and the X range gets no
    // margin.
    hidden->visible = 0;
    t.Render();
    EXPECT_EQ(t.p.axisx.min, 2);
    EXPECT_EQ(t.p.axisx.max, 4);
}

TEST(PlotRender, NoVisibleDataKeepsTheRanges)
{
    TestPlot t;
    // The empty functions are never called, because there are no points to compute.
    auto s = t.Add(0, nullptr, nullptr);
    t.p.axisx.setrange(3, 4);
    t.p.axisy.setmin(-2);
    t.Render();
    EXPECT_EQ(t.p.axisx.min, 3);
    EXPECT_EQ(t.p.axisx.max, 4);
    EXPECT_EQ(t.p.axisy.min, -2);
    // The test sets only the Y minimum, so 10 is the maximum the axis started with.
    EXPECT_EQ(t.p.axisy.max, 10);
}

TEST(PlotRender, LiveWindowFollowsTheNewestX)
{
    TestPlot t;
    auto s = t.Add(58, [](size_t i) { return double(i); }, [](size_t i) { return double(i); });
    // The range set here gives the live window its width of 10. The redraw moves the window so
    // that it ends at the newest x: 57 gives 47 to 57, and after the refill 60 gives 50 to 60.
    t.p.axisx.setrange(0, 10);
    t.p.axisx.setlive(true);
    t.Render();
    EXPECT_EQ(t.p.axisx.min, 47);
    EXPECT_EQ(t.p.axisx.max, 57);
    EXPECT_EQ(t.p.axisx.livemax, 57);
    TestPlot::Fill(*s, 61, [](size_t i) { return double(i); }, [](size_t i) { return double(i); });
    t.Render();
    EXPECT_EQ(t.p.axisx.min, 50);
    EXPECT_EQ(t.p.axisx.max, 60);
    EXPECT_EQ(t.p.axisx.livemax, 60);
}

TEST(PlotRender, FirstRedrawRebuildsAndAnUnchangedViewRepaintsOnlyThePlotArea)
{
    TestPlot t;
    t.Add(11, [](size_t i) { return double(i); }, [](size_t i) { return double(i % 3); });
    // Fixed ranges keep autoscaling from changing an axis between the two redraws, which would
    // turn the second one into a rebuild too.
    t.Fix(0, 10, -1, 3);
    const auto first = t.RenderCommands();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].opcode, libimg::op_size);
    EXPECT_EQ(t.p.axisx.changed, 0);
    EXPECT_EQ(t.p.axisy.changed, 0);
    EXPECT_GT(TestPlot::Count(first, libimg::op_char), 0u);

    const auto second = t.RenderCommands();
    EXPECT_EQ(TestPlot::Count(second, libimg::op_size), 0u);
    EXPECT_EQ(TestPlot::Count(second, libimg::op_char), 0u) << "no labels or legend";
    ASSERT_FALSE(second.empty());
    // The first drawing is the plot area's fill in the background colour.
    size_t i = 0;
    // Commands that only set state can come before the first drawing, so they are skipped up to
    // the first filled rectangle.
    while (second[i].opcode != libimg::op_fillrect)
        ++i;
    EXPECT_EQ(second[i].a, t.p.plotarea.left);
    EXPECT_EQ(second[i].b, t.p.plotarea.top);
    EXPECT_EQ(second[i].c, t.p.plotarea.width);
    EXPECT_EQ(second[i].d, t.p.plotarea.height);
}

TEST(PlotRender, ResizeOrAxisChangeRebuilds)
{
    TestPlot t;
    t.Fix(0, 10, 0, 10);
    t.RenderCommands();
    // Renders at a size other than the canvas's own, which the fixture's Render would pass. The
    // rebuild has to start by recording the new size.
    t.p.render(600, 200);
    auto cmds = TestPlot::Decode(t.canvas->takecommands());
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], (drawcmd{libimg::op_size, 600, 200, 0, 0}));
    t.p.axisy.setmin(1);
    // The comma operator runs the redraw before the commands are taken. The size is the same as
    // last time, so only the changed Y minimum can cause this rebuild.
    cmds = TestPlot::Decode((t.p.render(600, 200), t.canvas->takecommands()));
    EXPECT_EQ(cmds[0].opcode, libimg::op_size);
}

// With a text height of 17 on a canvas 300 high, the Y tick area starts at 17 / 2 = 8 and is 300 -
// 8 - 17 - 15 = 260 high. The X band starts at 300 - 10 - 22 = 268, directly below the plot area's
// last row, 267.
TEST(PlotRender, LayoutPlacesThePlotAreaBetweenTheBands)
{
    TestPlot t;
    t.Add(2, [](size_t i) { return double(i); }, [](size_t i) { return double(i); }, 0xFF0000FF,
          "trace");
    t.Fix(0, 10, 0, 100);
    t.Render();
    const auto& xt = t.p.axisx.tickarea;
    const auto& yt = t.p.axisy.tickarea;
    const int fy = int(t.p.axisy.labelarea.fontheight);
    EXPECT_EQ(fy, 17) << "15px Arial";
    EXPECT_EQ(yt.left, t.p.axisy.labelarea.width);
    EXPECT_EQ(yt.top, fy / 2);
    EXPECT_EQ(yt.height, 300 - fy / 2 - 17 - 15);
    EXPECT_EQ(xt.left, yt.left + 10);
    EXPECT_EQ(xt.top, 300 - 10 - (17 + 5));
    EXPECT_EQ(t.p.plotarea.left, xt.left);
    EXPECT_EQ(t.p.plotarea.top, yt.top);
    EXPECT_EQ(t.p.plotarea.width, xt.width);
    EXPECT_EQ(t.p.plotarea.height, yt.height);
    EXPECT_EQ(t.p.plotarea.bottom + 1, xt.top) << "plot area ends right above the X band";
    // The legend reserves the widest name plus 30 columns at the right.
    const int lw = t.p.legend.textsize("trace").first;
    // The plot area ends lw + 30 columns before the canvas's right edge, and the legend starts one
    // column further right.
    EXPECT_EQ(t.p.legend.left, 800 - lw - 29);
    EXPECT_EQ(xt.width, 800 - yt.left - 10 - (lw + 30));
}

TEST(PlotRender, GridLinesStandAtEveryTick)
{
    TestPlot t;
    t.Fix(0, 10, 0, 100);
    const auto cmds = t.RenderCommands();
    const int top = t.p.plotarea.top;
    const int bottom = t.p.plotarea.bottom;
    for (const auto& tk : t.p.axisx.ticks) {
        // topixel counts from the plot area's left edge, while recorded commands use canvas
        // coordinates.
        const int x = t.p.plotarea.left + t.p.axisx.topixel(tk.second);
        const drawcmd line{libimg::op_line, uint16_t(x), uint16_t(top), uint16_t(x),
                           uint16_t(bottom)};
        EXPECT_NE(std::find(cmds.begin(), cmds.end(), line), cmds.end()) << tk.first;
    }
    EXPECT_FALSE(t.p.axisy.ticks.empty());
}

TEST(PlotRender, ReferenceLines)
{
    TestPlot t;
    t.Fix(0, 10, 0, 10);
    // A reference line holds x, y, colour and width. With y as NaN it is a vertical line at x, and
    // with x as NaN a horizontal one at y.
    t.p.addrefline({0.0, kNaN, 0xFF00FF00u, 2u});
    // A line outside the visible range is still stored and gets an index; it may come into view
    // when the range changes.
    EXPECT_EQ(t.p.addrefline({20.0, kNaN, 0xFF00FF00u, 2u}), 1) << "outside: nothing drawn";
    t.p.addrefline({kNaN, 5.0, 0xFF00FF00u, 3u});
    const auto cmds = t.RenderCommands();
    const auto& a = t.p.plotarea;
    const int y5 = a.top + t.p.axisy.topixel(5);
    auto has = [&](int x1, int y1, int x2, int y2) {
        const drawcmd l{libimg::op_line, uint16_t(x1), uint16_t(y1), uint16_t(x2), uint16_t(y2)};
        return std::find(cmds.begin(), cmds.end(), l) != cmds.end();
    };
    // x = 0 is the plot area's first column. Line ends are inclusive, hence the height minus 1.
    EXPECT_TRUE(has(a.left, a.top, a.left, a.top + a.height - 1));
    EXPECT_TRUE(has(a.left, y5, a.left + a.width - 1, y5));
    EXPECT_TRUE((std::find(cmds.begin(), cmds.end(), drawcmd{libimg::op_linewidth, 3, 0, 0, 0}) !=
                 cmds.end()));
}

TEST(PlotRender, HiddenSeriesKeepsItsSegmentsAndDrawsNothing)
{
    TestPlot t;
    auto s = t.Add(11, [](size_t i) { return double(i); }, [](size_t i) { return double(i); },
                   0xFF123456);
    t.Fix(0, 10, 0, 10);
    t.RenderCommands();
    // A copy, since the redraw below works on the plot's own vector.
    const auto before = t.p.linesegs.front();
    ASSERT_FALSE(before.empty());
    s->visible = 0;
    // New data arrives while the series is hidden. The segments must stay as they were, which
    // shows that a hidden series is not worked out again.
    TestPlot::Fill(*s, 3, [](size_t i) { return double(i); }, [](size_t) { return 1.0; });
    const auto cmds = t.RenderCommands();
    EXPECT_EQ(t.p.linesegs.front(), before);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), libimg::colorcmd(libimg::op_strokecolor,
                                                                      0xFF123456)),
              0);
}

TEST(PlotRender, SeriesSegmentsAreDrawnInTheSeriesColour)
{
    TestPlot t;
    // The alpha byte is 0 here, yet the stroke must come out with 0xFF. The bars go the other way:
    // their opaque colour is filled with alpha 0x80.
    t.Add(11, [](size_t i) { return double(i); }, [](size_t) { return 5.0; }, 0x00123456);
    auto bars = t.Add(5, [](size_t i) { return 2.0 * i; }, [](size_t) { return 4.0; }, 0xFF00FF00);
    bars->bar = 1;
    t.Fix(0, 10, 0, 10);
    const auto cmds = t.RenderCommands();
    auto has = [&](const drawcmd& c) { return std::find(cmds.begin(), cmds.end(), c) != cmds.end(); };
    EXPECT_TRUE(has(libimg::colorcmd(libimg::op_strokecolor, 0xFF123456))) << "made opaque";
    EXPECT_TRUE(has(libimg::colorcmd(libimg::op_fillcolor, 0x8000FF00))) << "half transparent";
    // There is one vector per series in the order of adding, so the last one belongs to the bars.
    EXPECT_FALSE(t.p.fillrects.back().empty());
}

TEST(PlotRender, PlotWithoutSeriesDrawsAxesOnly)
{
    TestPlot t;
    const auto cmds = t.RenderCommands();
    EXPECT_FALSE(cmds.empty());
    EXPECT_EQ(t.p.noroom, 0);
    EXPECT_FALSE(t.p.axisy.ticks.empty());
}

TEST(PlotRender, NoRoomMarkOnATinyCanvas)
{
    TestPlot t("p", 60, 30);
    t.Add(3, [](size_t i) { return double(i); }, [](size_t i) { return double(i); });
    const auto cmds = t.RenderCommands();
    EXPECT_EQ(t.p.noroom, 1);
    const drawcmd diagonal{libimg::op_line, 0, 29, 59, 0};
    // The mark is drawn last and runs from the bottom left pixel (0, 29) to the top right one (59,
    // 0) of the 60 by 30 canvas.
    EXPECT_EQ(cmds.back(), diagonal);
    // A later repaint draws only the mark.
    t.p.axisx.autoscale = t.p.axisy.autoscale = 0;
    t.p.axisx.changed = t.p.axisy.changed = 0;
    const auto again = t.RenderCommands();
    EXPECT_EQ(TestPlot::Count(again, libimg::op_line), 5u);
    EXPECT_EQ(TestPlot::Count(again, libimg::op_size), 0u);
}

} // namespace

namespace {

// Series sharing one plot lock, writers first, as the acquisition engine's do.
struct SharedLockPlot : TestPlot {
    // One mutex for all series, as a writer has to change them together. With writers first, a
    // waiting writer holds back new readers.
    std::shared_ptr<lib::shared_recursive_mutex> lock =
        std::make_shared<lib::shared_recursive_mutex>(lib::shared_recursive_mutex::preference::writers_first);
    std::vector<std::shared_ptr<libimg::dataplot>> all;

    SharedLockPlot()
    {
        for (int k = 0; k < 3; ++k) {
            all.push_back(Add(200, [](size_t i) { return double(i); },
                              [k](size_t i) { return double((i * (k + 1)) % 17); }));
            // Set once the series has been filled, so the fixture itself needs no locking. Later
            // writes from other threads must hold this lock.
            all.back()->lock = lock;
        }
    }
};

TEST(PlotLocks, AWriterWaitsForTheWholeRedraw)
{
    SharedLockPlot t;
    std::atomic<bool> written{false};
    std::thread writer;
    // Stays -1 if the label function never runs, which keeps that case apart from the expected 0,
    // meaning not yet written.
    std::atomic<int> duringdraw{-1};
    std::atomic<bool> waiting{false};
    t.p.pointlabel = [&](libimg::plotpoint&, int) {
        // Drawing the marker, late in the redraw: the writer is still waiting.
        if (!writer.joinable()) {
            writer = std::thread([&] {
                lib::unique_lock hold(*t.lock);
                written = true;
            });
            // At the lock and waiting there, or (wrongly) through it.
            waiting = WaitUntil([&] { return written || AWriterWaits(*t.lock); });
            duringdraw = written.load();
        }
        return std::string("m");
    };
    t.p.marker0 = libimg::plotpoint{t.all[0], 5, 5};
    t.Render();
    // Joined only after the redraw has ended. Inside the label function it would deadlock, because
    // the writer needs the lock that the redraw holds.
    writer.join();
    EXPECT_TRUE(waiting) << "the writer came to the lock";
    EXPECT_EQ(duringdraw.load(), 0) << "the plot lock is held shared until the redraw ends";
    EXPECT_TRUE(written);
}

TEST(PlotLocks, RedrawsOfSeveralClientsBesideAWriterEnd)
{
    // The writer waits often while redraws hold the plot lock; new redraws
    // wait behind it, running ones end.
    SharedLockPlot a;
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        while (!stop) {
            {
                // The inner block releases the lock before the pause, which lets the redraws in
                // between two writes.
                lib::unique_lock hold(*a.lock);
                for (auto& s : a.all)
                    TestPlot::Fill(*s, 200, [](size_t i) { return double(i); },
                                   [&](size_t i) { return double((i + writes) % 23); });
            }
            ++writes;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> readers;
    for (int c = 0; c < 4; ++c) {
        readers.emplace_back([&] {
            // Every thread has a canvas and plot of its own; only the series and their lock are
            // shared.
            TestPlot client;
            for (auto& s : a.all)
                client.p.adddataplot(s);
            for (int i = 0; i < 30; ++i)
                client.RenderCommands();
        });
    }
    // The writer is stopped after the readers are done, so that all of their redraws run against
    // it.
    for (auto& r : readers)
        r.join();
    stop = true;
    writer.join();
    EXPECT_GT(writes.load(), 0);
}

} // namespace

namespace {

// A canvas whose first line waits until the test opens the gate: a redraw
// stopped there holds all its locks and has not started its series tasks.
class GateCanvas : public libimg::canvas {
public:
    GateCanvas() : libimg::canvas("") {}

    void line(int x1, int y1, int x2, int y2, uint32_t color) override
    {
        // The exchange lets exactly one call see false, so the first line drawn stops here and
        // later ones pass, whichever thread draws them.
        if (!m_passed.exchange(true)) {
            m_reached.set_value();
            m_gate.wait();
        }
        libimg::canvas::line(x1, y1, x2, y2, color);
    }

    void WaitReached() { m_reachedFuture.wait(); }
    void Open() { m_open.set_value(); }

private:
    std::atomic<bool> m_passed{false};
    std::promise<void> m_reached;
    // Members are initialised in the order of declaration, so each future has to come after the
    // promise it is taken from.
    std::future<void> m_reachedFuture = m_reached.get_future();
    std::promise<void> m_open;
    std::shared_future<void> m_gate = m_open.get_future().share();
};

// Fixes the order that could deadlock: the redraw takes its locks and stops at the gate, a writer
// queues up, and only then do the series tasks start. A task that locked the shared mutex again
// would wait behind the writer, which itself waits for the redraw.
TEST(PlotLocks, AWriterArrivingDuringARedrawOfManySeriesLetsItEnd)
{
    auto lock = std::make_shared<lib::shared_recursive_mutex>(lib::shared_recursive_mutex::preference::writers_first);
    auto surface = std::make_shared<GateCanvas>();
    surface->resize(800, 300);
    libimg::plot p(surface, "p");
    std::vector<std::shared_ptr<libimg::dataplot>> all;
    for (int k = 0; k < 40; ++k) {
        auto s = std::make_shared<libimg::dataplot>();
        s->lock = lock;
        // Every eighth series, five of the 40, is drawn as bars, so tasks of both kinds run.
        s->bar = k % 8 == 0;
        TestPlot::Fill(*s, 2000, [](size_t i) { return double(i); },
                       [k](size_t i) { return double((i * (k + 1)) % 97); });
        p.adddataplot(s);
        all.push_back(s);
    }
    // The redraw needs its own thread, because it blocks at the gate until this one opens it.
    auto redraw = std::async(std::launch::async, [&] { p.render(800, 300); });
    // Starting the writer any earlier could let it take the lock before the redraw does, and the
    // case would not arise.
    surface->WaitReached();

    std::atomic<bool> written{false};
    std::thread writer([&] {
        lib::unique_lock hold(*lock);
        for (auto& s : all)
            TestPlot::Fill(*s, 10, [](size_t i) { return double(i); },
                           [](size_t) { return 1.0; });
        written = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return AWriterWaits(*lock); }, 10000)) << "the writer came to the lock";
    // The redraw is still at the gate with its shared lock, so nothing can have been written yet.
    EXPECT_FALSE(written);

    surface->Open();
    if (redraw.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the redraw never ended: its series tasks wait behind the writer";
        // abort does not flush the standard streams, so the failure message is written out first.
        std::fflush(stdout);
        std::abort(); // deadlocked threads cannot be joined
    }
    // Passes on an exception thrown inside the redraw, which would otherwise go unnoticed.
    redraw.get();
    writer.join();
    EXPECT_TRUE(written);
    // Shows that the redraw did the work of every series, bars included, and did not merely
    // return.
    for (const auto& segs : p.linesegs)
        EXPECT_FALSE(segs.empty());
}

} // namespace
