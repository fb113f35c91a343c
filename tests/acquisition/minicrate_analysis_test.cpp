#include "acquisition/orvane_minicrate.h"

#include "platform/thread_id.h"
#include "plot/canvas.h"
#include "plot/plot.h"
#include "tests/acquisition/engine_test_util.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A trace for the trigger model: 100 before the step at p, 1000 from it on
// (delay 1 and level 10 arm at p and fire at p + 1, so the model reports p),
// with a ramp 0, 1, ... 89 added over the baseline window of that p.
uint32_t StepSample(uint32_t i, uint32_t p, uint32_t samples)
{
    const uint32_t from = p < samples / 2 ? p + 60 : p - 120;
    uint32_t v = i < p ? 100 : 1000;
    if (i >= from && i < from + 90)
        v += i - from;
    else if (i >= from + 90 && i < p)
        v += 89; // stays, so the model sees no falling slope
    return v;
}

class MinicrateAnalysis : public ::testing::Test {
protected:
    std::unique_ptr<COrvaneMinicrate> e = std::make_unique<COrvaneMinicrate>();

    // An event in slot whose channel 5 steps at p; channel 6 is 7 * i % 4096,
    // every other channel ch.
    void Event(uint32_t slot, uint32_t p, uint32_t code = 0)
    {
        const uint32_t samples = SamplesPerChannel(code);
        PackEvent(e->records[slot], code, [&](uint32_t ch, uint32_t i) {
            return ch == 5 ? StepSample(i, p, samples) : ch == 6 ? (7 * i) % 4096 : ch;
        });
    }
    void SelectTrigger(uint32_t board)
    {
        e->trigger.seltrgbrd = board;
        e->trigger.seltrgch[0] = 5;
        e->trigger.seltrgch[1] = 6;
    }
    static std::vector<libimg::point> Points(const libimg::dataplot& s)
    {
        return s.points.storage;
    }
};

TEST_F(MinicrateAnalysis, FillsTheBlockAndItsStatistics)
{
    e->trigger.seltrgbrd = 8; // not this board
    Event(2, 100, 3);
    EXPECT_TRUE(e->DaqElaborate(2));
    const _HISTOGDATA& b = e->histog[2];
    EXPECT_EQ(b.wave[6][511], int32_t(7 * 511));
    EXPECT_EQ(b.wave[6][512], 0);
    EXPECT_EQ(b.histogram[9][9], 512u);
    e->UpdateStatistics(); // as the refresh tick does
    EXPECT_DOUBLE_EQ(b.avg[9], 9.0);
    EXPECT_DOUBLE_EQ(b.rms[9], 0.0);
    EXPECT_EQ(e->histog[3].histogram[9][9], 0u);
    EXPECT_TRUE(e->trigger.trace[0]->points.empty());
    EXPECT_EQ(e->trigger.trace[0]->getname(), "");
}

TEST_F(MinicrateAnalysis, TriggerViewAlignsOnTheTrigger)
{
    SelectTrigger(2);
    Event(2, 100);
    e->DaqElaborate(2);
    CTriggerEmulator& t = e->trigger;
    EXPECT_EQ(t.trace[0]->getname(), "brd2 ch5");
    EXPECT_EQ(t.trace[1]->getname(), "brd2 ch6");
    const auto trace0 = Points(*t.trace[0]);
    ASSERT_EQ(trace0.size(), 4096u);
    EXPECT_EQ(trace0[0], (libimg::point{-100, 100}));
    EXPECT_EQ(trace0[100], (libimg::point{0, 1000}));
    EXPECT_EQ(Points(*t.trace[1])[4095], (libimg::point{3995, (7 * 4095) % 4096}));
    // 1000 + (0 + ... + 89) / 90 = 1044.5, rounded away from zero.
    EXPECT_DOUBLE_EQ(t.baseline[0], 1045.0);
    EXPECT_DOUBLE_EQ(t.amplitude[0], 1000.0 - 1045.0);

    const auto slope = Points(*t.slope);
    ASSERT_EQ(slope.size(), 4096u);
    EXPECT_EQ(slope[0], (libimg::point{-100, 0})); // before the delay
    EXPECT_EQ(slope[100], (libimg::point{0, 900}));
    EXPECT_EQ(slope[161], (libimg::point{61, 1}));
    const auto armed = Points(*t.armedplot);
    ASSERT_EQ(armed.size(), 4096u);
    EXPECT_EQ(armed[99].second, 0);
    EXPECT_EQ(armed[100], (libimg::point{0, 10}));
    EXPECT_EQ(armed[101].second, 10);
    EXPECT_EQ(armed[102].second, 0); // clear after the trigger
    for (const libimg::point& pt : Points(*t.inhibitplot))
        EXPECT_EQ(pt.second, 0);
    EXPECT_TRUE(t.found);
}

// A page that draws the view holds a series: the analysis task waits for it
// and writes the view once the page let go.
TEST_F(MinicrateAnalysis, TheViewIsWrittenOnceThePageThatDrawsItLetGo)
{
    SelectTrigger(2);
    CTriggerEmulator& t = e->trigger;
    std::atomic<uint32_t> taskId{0};
    std::atomic<bool> written{false};
    std::thread task;
    {
        lib::shared_lock draws(*t.slope->lock);
        Event(2, 100);
        task = std::thread([&] {
            taskId = GetCurrentThreadId();
            e->DaqElaborate(2);
            written = true;
        });
        ASSERT_TRUE(WaitUntil([&] { return taskId != 0 && BlockedInFutex(taskId); }));
        EXPECT_FALSE(written.load());
        EXPECT_TRUE(t.slope->points.empty());
    }
    task.join();
    EXPECT_EQ(t.trace[0]->getname(), "brd2 ch5");
    const auto trace0 = Points(*t.trace[0]);
    ASSERT_EQ(trace0.size(), 4096u);
    EXPECT_EQ(Points(*t.slope).size(), 4096u);
}

// A page draws the two traces while the analysis task writes the next event
// into the view, after its first trace: the draw sees both traces of one
// event. Both show channel 5, so in any one event they are the same curve.
TEST_F(MinicrateAnalysis, ADrawAmidTheWritesSeesBothTracesOfOneEvent)
{
    SelectTrigger(2);
    CTriggerEmulator& t = e->trigger;
    t.seltrgch[1] = 5;
    auto step = [&](uint32_t at, uint32_t low, uint32_t high) {
        PackEvent(e->records[2], 0, [=](uint32_t, uint32_t i) { return i < at ? low : high; });
        e->DaqElaborate(2);
    };
    step(100, 100, 1000);

    libimg::plot page(std::make_shared<libimg::canvas>(""), "trg");
    page.adddataplot(t.trace[0]);
    page.adddataplot(t.trace[1]);
    page.axisx.setautoscale(false);
    page.axisx.setrange(-400, 4000);
    page.axisy.setautoscale(false);
    page.axisy.setmin(0);
    page.axisy.max = 2000;
    using Lines = std::vector<std::vector<libimg::segment>>;
    auto draw = [&] {
        page.render(800, 300);
        return Lines(page.linesegs.begin(), page.linesegs.end());
    };
    const Lines first = draw();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_FALSE(first[0].empty());

    Lines seen;
    std::atomic<uint32_t> pageId{0};
    std::atomic<bool> drawn{false};
    std::thread drawing;
    e->triggertracewritten = [&](int k) {
        if (k != 0 || drawing.joinable())
            return;
        drawing = std::thread([&] {
            pageId = GetCurrentThreadId();
            seen = draw();
            drawn = true;
        });
        // The page has drawn, or waits to.
        ASSERT_TRUE(WaitUntil([&] { return drawn || (pageId != 0 && BlockedInFutex(pageId)); }));
    };
    step(300, 200, 1500);
    ASSERT_TRUE(drawing.joinable());
    drawing.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0] == seen[1]) << "the traces of two events";
    // The event the task wrote, not the one before.
    EXPECT_FALSE(seen[0] == first[0]);
    EXPECT_TRUE(seen == draw());
}

TEST_F(MinicrateAnalysis, BaselineAfterALateTrigger)
{
    SelectTrigger(2);
    Event(2, 3000);
    e->DaqElaborate(2);
    EXPECT_EQ(Points(*e->trigger.trace[0])[0].first, -3000);
    // 100 + (0 + ... + 89) / 90 over samples 2880 to 2969.
    EXPECT_DOUBLE_EQ(e->trigger.baseline[0], 145.0);
    EXPECT_DOUBLE_EQ(e->trigger.amplitude[0], 1000.0 - 145.0);
}

TEST_F(MinicrateAnalysis, BaselineOfAShortBufferReadsNoSampleBeforeTheFirst)
{
    // 128 samples, trigger at 65: the window would start at -55.
    SelectTrigger(1);
    PackEvent(e->records[1], 5, [](uint32_t ch, uint32_t i) -> uint32_t {
        if (ch != 5)
            return 4000;
        return i < 35 ? 90 : i < 65 ? 100 : 1000;
    });
    e->DaqElaborate(1);
    ASSERT_EQ(e->trigger.trace[0]->points.size(), 128u);
    EXPECT_EQ(Points(*e->trigger.trace[0])[0].first, -65);
    EXPECT_DOUBLE_EQ(e->trigger.baseline[0], 35.0); // 35 samples of 90, over 90
    EXPECT_DOUBLE_EQ(e->trigger.baseline[1], std::round(35.0 * 4000 / 90));
}

TEST_F(MinicrateAnalysis, FallingEdgeAndInhibitLevels)
{
    SelectTrigger(0);
    e->trigger.falledge = true;
    e->trigger.leveltrg = 20;
    // A rising step at 100 inhibits until the fall at 150 has turned (151);
    // the fall at 200 arms and fires at 201, so the trigger is at 200.
    PackEvent(e->records[0], 0, [](uint32_t ch, uint32_t i) -> uint32_t {
        if (ch != 5)
            return 0;
        return i < 100 ? 1000 : i < 150 ? 1100 : i < 200 ? 1000 : 900;
    });
    e->DaqElaborate(0);
    const auto armed = Points(*e->trigger.armedplot);
    const auto inhibit = Points(*e->trigger.inhibitplot);
    ASSERT_EQ(armed.size(), 4096u);
    EXPECT_EQ(armed[199].second, 0);
    EXPECT_EQ(armed[200], (libimg::point{0, -20}));
    EXPECT_EQ(inhibit[99].second, 0);
    EXPECT_EQ(inhibit[100], (libimg::point{-100, 20}));
    EXPECT_EQ(inhibit[151].second, 20);
    EXPECT_EQ(inhibit[152].second, 0);
}

TEST_F(MinicrateAnalysis, TriggerResultsCanBeReadWhileTheTaskWritesThem)
{
    // The page state reads the amplitudes on a client's thread, with no lock.
    SelectTrigger(2);
    Event(2, 100);
    // Channel 6 is 7 i: samples 160 to 249 sum to 128835, over 90 1431.5.
    const double amplitude = 1000.0 - 1045.0, baseline = 1432.0;
    std::atomic<bool> done{false};
    size_t odd = 0;
    std::thread display([&] {
        do {
            const double a = e->trigger.amplitude[0], b = e->trigger.baseline[1];
            odd += (a != 0 && a != amplitude) + (b != 0 && b != baseline);
        } while (!done);
    });
    e->DaqElaborate(2);
    done = true;
    display.join();
    EXPECT_EQ(odd, 0u);
    EXPECT_DOUBLE_EQ(e->trigger.amplitude[0], amplitude);
    EXPECT_DOUBLE_EQ(e->trigger.baseline[1], baseline);
}

TEST_F(MinicrateAnalysis, SingleShotFreezesTheViewUntilRearmed)
{
    SelectTrigger(2);
    e->trigger.seltrgmode = 1;
    Event(2, 100);
    e->DaqElaborate(2);
    ASSERT_TRUE(e->trigger.found);

    e->trigger.seltrgch[0] = 9;
    Event(2, 3000);
    e->DaqElaborate(2);
    EXPECT_EQ(e->trigger.trace[0]->getname(), "brd2 ch5");
    EXPECT_EQ(Points(*e->trigger.trace[0])[0].first, -100);
    EXPECT_DOUBLE_EQ(e->trigger.baseline[0], 1045.0);
    // The block itself still takes every event.
    EXPECT_EQ(e->histog[2].histogram[5][100], 100u + 2881u); // the ramp starts at 100

    e->trigger.found = false; // ArmTrigger
    e->trigger.seltrgch[0] = 5;
    e->DaqElaborate(2);
    EXPECT_EQ(Points(*e->trigger.trace[0])[0].first, -3000);
    EXPECT_TRUE(e->trigger.found);
}

TEST_F(MinicrateAnalysis, NoTriggerKeepsThePointsAndRenames)
{
    SelectTrigger(2);
    Event(2, 100);
    e->DaqElaborate(2);
    const auto before = Points(*e->trigger.slope);

    e->trigger.seltrgch[1] = 7;
    PackEvent(e->records[2], 0, [](uint32_t, uint32_t) { return 1800; }); // flat
    e->DaqElaborate(2);
    EXPECT_EQ(e->trigger.trace[1]->getname(), "brd2 ch7");
    EXPECT_EQ(Points(*e->trigger.slope), before);
    EXPECT_EQ(Points(*e->trigger.trace[0])[0], (libimg::point{-100, 100}));
}

TEST_F(MinicrateAnalysis, ASecondTaskCannotEnterTheTriggerModel)
{
    SelectTrigger(4);
    Event(4, 100);
    {
        // Another slot's task holds the model (on a thread of its own: a
        // try_lock by the owner of a std::mutex is undefined).
        std::promise<void> held, release;
        std::thread other([&] {
            std::lock_guard busy(e->triggerbusy);
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
        e->DaqElaborate(4);
        release.set_value();
        other.join();
    }
    EXPECT_EQ(e->trigger.trace[0]->getname(), "");
    EXPECT_TRUE(e->trigger.slope->points.empty());
    EXPECT_FALSE(e->trigger.found);
    EXPECT_EQ(e->histog[4].histogram[5][100], 100u);
    e->DaqElaborate(4);
    EXPECT_EQ(e->trigger.trace[0]->getname(), "brd4 ch5");
}

TEST_F(MinicrateAnalysis, SelectedTracesFeedTheAccumulators)
{
    e->selbrd[0] = 3;
    e->selbrd[1] = 3;
    e->selch[0] = 6;
    e->selch[1] = 6;
    Event(3, 100);
    e->DaqElaborate(3);
    Event(5, 100);
    e->DaqElaborate(5); // not selected
    for (CTraceAccumulator& a : e->accum) {
        ASSERT_EQ(a.traces.size(), 1u);
        EXPECT_EQ(a.traces[0][4095], (7u * 4095) % 4096);
        ASSERT_EQ(a.spectra[0].size(), 2049u);
    }
    EXPECT_EQ(e->accum[0].CopyHistogram(), e->accum[1].CopyHistogram());

    e->selbrd[1] = 5;
    e->selch[1] = 5;
    e->DaqElaborate(5);
    EXPECT_EQ(e->accum[1].traces.size(), 1u); // depth 1: replaced
    EXPECT_EQ(e->accum[1].traces[0][0], 100u);
    EXPECT_EQ(e->accum[0].traces[0][0], 0u);
}

} // namespace
