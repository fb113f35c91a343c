/*
 * Checks the plots a client gets: which engine curves each one shows, how axes and labels are set
 * up, and what is private to a client. A wsdata holds the plots and a pointer to the engine, which
 * must be set before initPlots hangs the engine's series into them. The series are shared between
 * the engine and its displays, while axes and ranges belong to each plot. View commands go as JSON
 * through onjson, which changes the plot and fills a reply. One fixture has an engine without
 * boards, the other one with three.
 */
#include "app/wsdata.h"

#include "acquisition/orvane_minicrate.h"
#include "core/shared_recursive_mutex.h"
#include "net/websocket.h"

#include "tests/acquisition/engine_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using Series = std::shared_ptr<libimg::dataplot>;

// Copies the pointers, so comparing two results tells whether the same series objects are shown in
// the same order, not merely curves with equal values.
std::vector<Series> SeriesOf(libimg::plot& p)
{
    return {p.series.begin(), p.series.end()};
}

// Gathers what initPlots sets on a series, so that one comparison covers name, colour and width.
struct Look {
    std::string name;
    uint32_t colour;
    uint32_t width;
    bool operator==(const Look&) const = default;
};

Look LookOf(libimg::dataplot& s)
{
    return {s.getname(), s.color, s.width};
}

// Client displays over an engine without boards (and so without an
// acquisition thread): the series are the constructor's.
class ClientDisplay : public ::testing::Test {
protected:
    // The engine pointer comes first, because initPlots takes the series from it.
    void SetUp() override
    {
        d.minicrate = &e;
        initPlots(d);
    }

    libimg::plot& Plot(size_t i) { return d.plots[i]; }

    // Declared before d and so destroyed after it, which keeps d.minicrate valid for as long as d
    // exists.
    COrvaneMinicrate e;
    wsdata d;
};

} // namespace

TEST_F(ClientDisplay, NinePlotsEachOnItsOwnCanvas)
{
    // Unlike d of the fixture, this one has not been through initPlots, so the plots show what
    // construction alone gives: names and canvases, but no series.
    wsdata fresh;
    EXPECT_EQ(fresh.json.type, CJson::JSON_NULL);
    EXPECT_EQ(fresh.minicrate, nullptr);
    EXPECT_EQ(fresh.applock, nullptr);
    // The last two plots share a name and hence a canvas name, so a plot cannot be told by its
    // name alone. Their canvases are still separate objects.
    const char* names[] = {"trg", "cf", "n2histog1", "n2histog2", "n2fft", "n2wave", "n2avg", "n2rms", "n2rms"};
    for (size_t i = 0; i < wsdata::PLOT_COUNT; ++i) {
        EXPECT_EQ(fresh.plots[i].name, names[i]);
        EXPECT_EQ(std::string(fresh.plots[i].surface->getname()), std::string(names[i]) + "_canvas");
        EXPECT_STREQ(fresh.plots[i].surface->classname(), "libimg::canvas");
        EXPECT_TRUE(fresh.plots[i].series.empty());
        // Comparing each canvas with those before it covers every pair once.
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(fresh.plots[i].surface, fresh.plots[j].surface);
    }
}

// Order matters as well as identity: the spectrum plot takes both fftplot curves first and then
// both maxplot curves.
TEST_F(ClientDisplay, SeriesAreTheEnginesShared)
{
    CTriggerEmulator& t = e.trigger;
    EXPECT_EQ(SeriesOf(Plot(wsdata::PLOT_TRG)), (std::vector<Series>{t.trace[0], t.trace[1]}));
    EXPECT_EQ(SeriesOf(Plot(wsdata::PLOT_CF)), (std::vector<Series>{t.slope, t.armedplot, t.inhibitplot}));
    EXPECT_EQ(SeriesOf(Plot(wsdata::PLOT_HISTOG1)), (std::vector<Series>{e.histogplot[0]}));
    EXPECT_EQ(SeriesOf(Plot(wsdata::PLOT_HISTOG2)), (std::vector<Series>{e.histogplot[1]}));
    EXPECT_EQ(SeriesOf(Plot(wsdata::PLOT_FFT)),
              (std::vector<Series>{e.fftplot[0], e.fftplot[1], e.maxplot[0], e.maxplot[1]}));
    EXPECT_EQ(SeriesOf(Plot(wsdata::PLOT_WAVE)), (std::vector<Series>{e.waveplot[0], e.waveplot[1]}));
    // No board: no per-board series, the all-board one named and coloured.
    EXPECT_TRUE(Plot(wsdata::PLOT_AVG).series.empty());
    EXPECT_TRUE(Plot(wsdata::PLOT_RMS).series.empty());
    EXPECT_EQ(SeriesOf(Plot(wsdata::PLOT_RMSALL)), (std::vector<Series>{e.rmsallplot}));
    EXPECT_EQ(LookOf(*e.rmsallplot), (Look{"RMS", 0xFF004D80, 2}));
    // linesegs runs parallel to series, so each added series needs its entry there, on plots
    // without series too, where both are empty.
    for (auto& p : d.plots)
        EXPECT_EQ(p.linesegs.size(), p.series.size());
}

TEST_F(ClientDisplay, AxesMarginsAndReferenceLines)
{
    // The trigger plots have a fixed x range from -30 to 60 while y follows the data.
    for (size_t i : {wsdata::PLOT_TRG, wsdata::PLOT_CF}) {
        libimg::plot& p = Plot(i);
        EXPECT_EQ(p.axisx.minspan, 3.0);
        EXPECT_EQ(p.axisx.min, -30.0);
        EXPECT_EQ(p.axisx.max, 60.0);
        EXPECT_EQ(p.axisx.autoscale, 0);
        EXPECT_EQ(p.axisy.autoscale, 1);
        // Stops here when the list is empty, before its first element is read.
        ASSERT_EQ(p.reflines.size(), 1u);
        const auto [x, y, colour, width] = p.reflines[0];
        EXPECT_EQ(x, 0.0);
        // NaN equals nothing, not even itself, so an ordinary comparison could not check this
        // coordinate.
        EXPECT_TRUE(std::isnan(y));
        EXPECT_EQ(colour, 0xFFFF0000u);
        EXPECT_EQ(width, 2u);
    }
    for (size_t i : {wsdata::PLOT_HISTOG1, wsdata::PLOT_HISTOG2}) {
        libimg::plot& p = Plot(i);
        EXPECT_EQ(p.axisx.minspan, 3.0);
        EXPECT_EQ(p.axisx.autoscale, 1);
        EXPECT_EQ(p.axisy.bottommargin, 0.01);
        EXPECT_EQ(p.axisy.topmargin, 0.25);
    }
    libimg::plot& fft = Plot(wsdata::PLOT_FFT);
    EXPECT_EQ(fft.axisx.minspan, 1830.0);
    EXPECT_EQ(fft.axisx.autoscale, 1);
    EXPECT_EQ(fft.axisy.log, 1);
    EXPECT_EQ(fft.axisy.logmin, 0.001);
    EXPECT_EQ(fft.rangestart, 0u);
    EXPECT_TRUE(bool(fft.onlogchange));
    libimg::plot& wave = Plot(wsdata::PLOT_WAVE);
    EXPECT_EQ(wave.axisx.minspan, 3.0);
    EXPECT_EQ(wave.axisy.bottommargin, 0.5);
    EXPECT_EQ(wave.axisy.topmargin, 0.5);
    EXPECT_EQ(Plot(wsdata::PLOT_AVG).axisx.minspan, 3.0);
    EXPECT_EQ(Plot(wsdata::PLOT_RMS).axisx.minspan, 3.0);
    EXPECT_EQ(Plot(wsdata::PLOT_RMSALL).axisx.minspan, 0.0);
    for (size_t i = 0; i < wsdata::PLOT_COUNT; ++i) {
        // Chooses by position, so it depends on the average plot and the two RMS plots standing
        // last in the numbering.
        const bool labelled = i >= wsdata::PLOT_AVG;
        EXPECT_EQ(bool(Plot(i).pointlabel), labelled) << i;
        EXPECT_EQ(bool(Plot(i).deltalabel), labelled) << i;
        EXPECT_EQ(i == wsdata::PLOT_FFT, bool(Plot(i).onlogchange)) << i;
        if (i != wsdata::PLOT_TRG && i != wsdata::PLOT_CF) {
            EXPECT_TRUE(Plot(i).reflines.empty()) << i;
        }
    }
}

TEST_F(ClientDisplay, LinearSpectrumAutoscaleLeavesOutTheDcBin)
{
    // Point 0 stands far above the others, so the top of the axis tells whether it was counted:
    // 1e4 with it, 3.5 without it.
    e.fftplot[0]->setdata(std::vector<float>{1000, 1, 2, 3},
                          [](size_t i, float v) { return COrvaneMinicrate::FftPoint(i, v, 610.0); });
    libimg::plot& fft = Plot(wsdata::PLOT_FFT);
    CJson reply;
    // A failed ASSERT_TRUE leaves only this lambda, not the test, and the lambda must return void
    // for it. The replies are not looked at here.
    auto command = [&](const char* text) {
        const CJson doc = ParseJson(text);
        ASSERT_TRUE(fft.onjson(doc, reply));
    };

    // Changes no setting but scales the axes from the data just set, still on the logarithmic
    // scale.
    command(R"({"refresh": true})");
    EXPECT_EQ(fft.axisy.max, 1e4);
    EXPECT_EQ(fft.axisy.min, 0.001);

    // The range start has to move before the axis is scaled, since the limits after this one
    // command already leave point 0 out.
    command(R"({"n2fft": {"axisy": {"log": false}}})");
    EXPECT_EQ(fft.rangestart, 1u);
    EXPECT_EQ(fft.axisy.log, 0);
    EXPECT_EQ(fft.axisy.min, 0.5); // 1 to 3 with margins of a quarter
    EXPECT_EQ(fft.axisy.max, 3.5);

    command(R"({"n2fft": {"axisy": {"log": true}}})");
    EXPECT_EQ(fft.rangestart, 0u);
    EXPECT_EQ(fft.axisy.max, 1e4);

    // The same flag again changes nothing.
    fft.setrangestart(2);
    // The 2 just set is neither the 0 of the logarithmic nor the 1 of the linear scale, so finding
    // it afterwards shows that the start was not written again.
    command(R"({"n2fft": {"axisy": {"log": true}}})");
    EXPECT_EQ(fft.rangestart, 2u);
    // Both steps of a full axis command call it; the second sees equal flags.
    command(R"({"n2fft": {"axisy": {"min": 0, "max": 1, "autoscale": true, "log": false, "logmin": 0.001}}})");
    EXPECT_EQ(fft.rangestart, 1u);
    EXPECT_EQ(fft.axisy.max, 3.5);

    // The arguments are the old and the new flag. A change to logarithmic gives start 0, a change
    // to linear gives 1, and an equal pair leaves the start as it is.
    FftLogScaleChanged(fft, false, false);
    EXPECT_EQ(fft.rangestart, 1u);
    FftLogScaleChanged(fft, false, true);
    EXPECT_EQ(fft.rangestart, 0u);
    FftLogScaleChanged(fft, true, true);
    EXPECT_EQ(fft.rangestart, 0u);
    FftLogScaleChanged(fft, true, false);
    EXPECT_EQ(fft.rangestart, 1u);
}

TEST_F(ClientDisplay, TwoClientsShareTheCurvesNotTheView)
{
    wsdata other;
    other.minicrate = &e;
    initPlots(other);
    for (size_t i = 0; i < wsdata::PLOT_COUNT; ++i)
        EXPECT_EQ(SeriesOf(other.plots[i]), SeriesOf(Plot(i))) << i;

    // 101 points at a spacing of 1.0 run from x = 0 to 100, the range both clients see after their
    // refresh.
    e.waveplot[0]->setdata(std::vector<float>(101, 1.0f),
                           [](size_t i, float v) { return COrvaneMinicrate::FftPoint(i, v, 1.0); });
    CJson replyA, replyB;
    ASSERT_TRUE(Plot(wsdata::PLOT_WAVE).onjson(ParseJson(R"({"refresh": true})"), replyA));
    ASSERT_TRUE(other.plots[wsdata::PLOT_WAVE].onjson(ParseJson(R"({"refresh": true})"), replyB));
    EXPECT_EQ(Plot(wsdata::PLOT_WAVE).axisx.max, 100.0);
    // Only the first client zooms, to 10 to 20. Autoscale is turned off in the same command so
    // that the limits stay as given.
    ASSERT_TRUE(Plot(wsdata::PLOT_WAVE).onjson(
        ParseJson(R"({"n2wave": {"axisx": {"min": 10, "max": 20, "autoscale": false, "live": false, "livemax": 0}}})"),
        replyA));
    EXPECT_EQ(Plot(wsdata::PLOT_WAVE).axisx.min, 10.0);
    EXPECT_EQ(other.plots[wsdata::PLOT_WAVE].axisx.min, 0.0);
    EXPECT_EQ(other.plots[wsdata::PLOT_WAVE].axisx.max, 100.0);
    // replyA went through two commands and shows the later one. replyB still holds the limits of
    // the other client's plot.
    EXPECT_EQ(replyA.GetAt("n2wave").GetAt("axisx").GetAt("min").number, 10.0);
    EXPECT_EQ(replyB.GetAt("n2wave").GetAt("axisx").GetAt("min").number, 0.0);
}

TEST(ClientConnect, FillsTheContextOfTheConnection)
{
    COrvaneMinicrate e;
    lib::shared_recursive_mutex applock;
    auto connection = std::make_unique<CPortIO_WebSocket<wsdata>>();
    // The connection keeps both addresses, so the engine and the lock are declared before it and
    // outlive it.
    OnClientConnect(&e, &applock, connection.get());
    EXPECT_EQ(connection->ReceiveBuffer().size(), 0x200000u);
    EXPECT_EQ(connection->Data().minicrate, &e);
    EXPECT_EQ(connection->Data().applock, &applock);
    // This series exists even without boards, so finding it in the plot shows that the plots were
    // filled as part of connecting.
    EXPECT_EQ(SeriesOf(connection->Data().plots[wsdata::PLOT_RMSALL]), (std::vector<Series>{e.rmsallplot}));
}

// Three boards found, in slots 0 to 2.
class ClientDisplayWithBoards : public ::testing::Test {
protected:
    // Declared ahead of the engine, so the crate is set up before the engine is made and goes away
    // after it.
    CrateScope crate{"1:0:0=0,1:0:1=1,1:0:2=2"};
    CJson doc = ParseJson(R"({"links": [{"type": "PCI", "arg": 0}]})");
    std::unique_ptr<COrvaneMinicrate> e = std::make_unique<COrvaneMinicrate>();
};

TEST_F(ClientDisplayWithBoards, PerBoardSeriesNamedAndColouredAgain)
{
    // Init has to come before initPlots: it creates the series for each board found, which the
    // plots then take over.
    ASSERT_TRUE(e->Init(doc));
    ASSERT_EQ(e->avgplot.size(), 3u);
    // One series of each kind gets a foreign look. The lock is held for the writes because a
    // series is shared with an engine that now has boards to acquire from.
    for (const Series& s : {e->avgplot[1], e->rmsplot[2], e->rmsallplot}) {
        lib::unique_lock hold(*s->lock);
        s->setname("renamed");
        s->color = 0x12345678;
        s->width = 7;
    }
    wsdata d;
    d.minicrate = e.get();
    // Sets the look again on the shared series themselves, so a new client also resets what
    // clients already connected see.
    initPlots(d);

    EXPECT_EQ(SeriesOf(d.plots[wsdata::PLOT_AVG]), (std::vector<Series>{e->avgplot[0], e->avgplot[1], e->avgplot[2]}));
    EXPECT_EQ(SeriesOf(d.plots[wsdata::PLOT_RMS]), (std::vector<Series>{e->rmsplot[0], e->rmsplot[1], e->rmsplot[2]}));
    EXPECT_EQ(SeriesOf(d.plots[wsdata::PLOT_RMSALL]), (std::vector<Series>{e->rmsallplot}));
    // Indexed by board. The colour of board 1 is also that of the curve for all boards.
    const uint32_t colours[] = {0xFF000000, 0xFF004D80, 0xFF0000FF};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(LookOf(*e->avgplot[k]), (Look{"AVG" + std::to_string(k), colours[k], 2}));
        EXPECT_EQ(LookOf(*e->rmsplot[k]), (Look{"RMS" + std::to_string(k), colours[k], 2}));
    }
    EXPECT_EQ(LookOf(*e->rmsallplot), (Look{"RMS", 0xFF004D80, 2}));
}

TEST_F(ClientDisplayWithBoards, ReadoutsNameBoardChannelAndValue)
{
    ASSERT_TRUE(e->Init(doc));
    wsdata d;
    d.minicrate = e.get();
    initPlots(d);

    libimg::plotpoint avg1{e->avgplot[1], 12.0, 0.0025};
    libimg::plotpoint avg0{e->avgplot[0], 63.9, 2047.5};
    libimg::plot& avg = d.plots[wsdata::PLOT_AVG];
    // The board comes from the series and the channel from x without its fraction, so 63.9 reads
    // as CH63. The number passed is the count of significant digits: 0.0025 with 3 gives 2.50m,
    // and 2047.5 with 5 gives 2.0475K.
    EXPECT_EQ(avg.pointlabel(avg1, 3), "BRD1\nCH12\nAVG=2.50m");
    EXPECT_EQ(avg.pointlabel(avg0, 5), "BRD0\nCH63\nAVG=2.0475K");
    // A delta label describes its second point; the first belongs to board 0 and does not appear.
    EXPECT_EQ(avg.deltalabel(avg0, avg1, 3), "BRD1\nCH12\nAVG=2.50m");

    libimg::plotpoint rms2{e->rmsplot[2], 5.0, 1.25};
    libimg::plotpoint none{nullptr, 0.0, 0.0};
    libimg::plot& rms = d.plots[wsdata::PLOT_RMS];
    EXPECT_EQ(rms.pointlabel(rms2, 3), "BRD2\nCH5\nRMS=1.25");
    // The first point may even lack a series, since the text is made from the second.
    EXPECT_EQ(rms.deltalabel(none, rms2, 4), "BRD2\nCH5\nRMS=1.250");

    libimg::plot& all = d.plots[wsdata::PLOT_RMSALL];
    // This curve lays the boards end to end with 64 channels each: 130 is 2 * 64 + 2, so board 2,
    // channel 2. 63.99 is cut to 63 and still belongs to board 0, while 64 starts board 1.
    libimg::plotpoint at130{e->rmsallplot, 130.0, 0.5};
    libimg::plotpoint at63{e->rmsallplot, 63.99, 1.0};
    libimg::plotpoint at64{e->rmsallplot, 64.0, 0.0};
    EXPECT_EQ(all.pointlabel(at130, 3), "BRD2\nCH2\nRMS=500m");
    EXPECT_EQ(all.pointlabel(at63, 3), "BRD0\nCH63\nRMS=1.00");
    EXPECT_EQ(all.deltalabel(at130, at64, 3), "BRD1\nCH0\nRMS=0.00");
    // Outside the curve's points nothing fails.
    libimg::plotpoint nan{e->rmsallplot, std::nan(""), 1.0};
    // NaN has no defined conversion to an integer in C++; the expected text treats it as position
    // 0.
    EXPECT_EQ(all.pointlabel(nan, 3), "BRD0\nCH0\nRMS=1.00");
    // Without a series there is no board to look up, so a question mark takes the place of its
    // number, while channel and value are still written.
    EXPECT_EQ(AvgPointLabel(none, 3), "BRD?\nCH0\nAVG=0.00");
}
