/*
 * Checks the plot series that a COrvaneMinicrate fills from analysed events: their names and
 * colours, the locks that guard them and the points they hold. Packed records are put into two
 * slots and DaqElaborate analyses them on the test's own thread, since the acquisition thread is
 * not started. The Update calls then bring the results into the series, whose stored points are
 * compared with values worked out by hand. Where a test selects channels, it does so before the
 * events, because the analysis collects the traces of the channels selected at that moment.
 */
#include "acquisition/orvane_minicrate.h"

#include "tests/acquisition/engine_test_util.h"
#include "tests/support/shared_lock_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>

namespace {

struct Look {
    std::string name;
    uint32_t colour;
    uint8_t bar;
};

// Width 2 and visibility are common to the series looked at here, so they are tested in passing.
// EXPECT is needed because ASSERT does not compile in a function that returns a value.
Look LookOf(libimg::dataplot& s)
{
    EXPECT_EQ(s.width, 2u) << s.getname();
    EXPECT_EQ(s.visible, 1);
    return {s.getname(), s.color, s.bar};
}

// This operator and the printing one share Look's namespace, so EXPECT_EQ finds them by
// argument-dependent lookup.
bool operator==(const Look& a, const Look& b)
{
    return a.name == b.name && a.colour == b.colour && a.bar == b.bar;
}

std::ostream& operator<<(std::ostream& o, const Look& l)
{
    // The cast matters: a stream prints a uint8_t as a character, not as a number.
    return o << l.name << " " << std::hex << l.colour << " " << int(l.bar);
}

// Boards in slots 2 and 5 of link 0.
class MinicrateSeries : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With the thread off, a test decides when events are analysed and when series are
        // updated.
        e->start_daq_thread = false;
        ASSERT_TRUE(e->Init(doc));
    }

    // Slot 2 at 512 samples (code 3), slot 5 at 4096: channel ch of slot s
    // holds 100 * s + ch + i % 4, channel 0 of slot 2 holds 0.
    void Events()
    {
        // 2^9 is 512, the sample count of code 3, so slot 2's spectrum comes out with 512 / 2 + 1
        // = 257 points.
        e->fft[2].Init(9, COrvaneMinicrate::kSampleRate, COrvaneMinicrate::kFullScale);
        for (auto [slot, code] : {std::pair{2u, 3u}, std::pair{5u, 0u}}) {
            // A plain copy for the lambda below, as C++17 lambdas cannot capture a structured
            // binding.
            const uint32_t s = slot;
            PackEvent(e->records[slot], code,
                [s](uint32_t ch, uint32_t i) { return s == 2 && ch == 0 ? 0 : 100 * s + ch + i % 4; });
            e->DaqElaborate(slot);
        }
    }
    void Select(int32_t board0, int32_t channel0, int32_t board1, int32_t channel1)
    {
        e->selbrd[0] = board0;
        e->selch[0] = channel0;
        e->selbrd[1] = board1;
        e->selch[1] = channel1;
    }
    void UpdateAll()
    {
        e->UpdateHistogPlot();
        e->UpdateFftPlot();
        e->UpdateWavePlot();
        e->UpdateAvg();
        e->UpdateRms();
    }

    // Declared before the engine, so the crate is built first and destroyed after it.
    CrateScope crate{"1:0:0=2,1:0:1=5"};
    CJson doc = ParseJson(R"({"links": [{"type": "PCI", "arg": 0}]})");
    std::unique_ptr<COrvaneMinicrate> e = std::make_unique<COrvaneMinicrate>();
};

TEST_F(MinicrateSeries, SetUpNamesWidthsColoursAndBars)
{
    CTriggerEmulator& t = e->trigger;
    EXPECT_EQ(LookOf(*t.trace[0]), (Look{"1", 0xFF004D80, 0}));
    EXPECT_EQ(LookOf(*t.trace[1]), (Look{"2", 0xFF0000FF, 0}));
    EXPECT_EQ(LookOf(*t.slope), (Look{"dV/dt", 0xFF004D80, 0}));
    EXPECT_EQ(LookOf(*t.armedplot), (Look{"Armed", 0xFF0000FF, 0}));
    EXPECT_EQ(LookOf(*t.inhibitplot), (Look{"Hinibit", 0xFF00C559, 0}));
    EXPECT_EQ(LookOf(*e->histogplot[0]), (Look{"1", 0xFF004D80, 1}));
    EXPECT_EQ(LookOf(*e->histogplot[1]), (Look{"2", 0xFF0000FF, 1}));
    EXPECT_EQ(LookOf(*e->fftplot[0]), (Look{"1", 0xFF004D80, 0}));
    EXPECT_EQ(LookOf(*e->fftplot[1]), (Look{"2", 0xFF0000FF, 0}));
    EXPECT_EQ(LookOf(*e->maxplot[0]), (Look{"Max1", 0xFF00C559, 0}));
    EXPECT_EQ(LookOf(*e->maxplot[1]), (Look{"Max2", 0xFFFF0000, 0}));
    EXPECT_EQ(LookOf(*e->waveplot[0]), (Look{"1", 0xFF004D80, 0}));
    EXPECT_EQ(LookOf(*e->waveplot[1]), (Look{"2", 0xFF0000FF, 0}));
    // ASSERT protects the indexing below. The per-board series are indexed by position, not slot:
    // slot 2 is 0 and slot 5 is 1.
    ASSERT_EQ(e->avgplot.size(), 2u);
    EXPECT_EQ(LookOf(*e->avgplot[0]), (Look{"AVG0", 0xFF000000, 0}));
    EXPECT_EQ(LookOf(*e->avgplot[1]), (Look{"AVG1", 0xFF004D80, 0}));
    EXPECT_EQ(LookOf(*e->rmsplot[0]), (Look{"RMS0", 0xFF000000, 0}));
    EXPECT_EQ(LookOf(*e->rmsplot[1]), (Look{"RMS1", 0xFF004D80, 0}));
    EXPECT_EQ(LookOf(*e->rmsallplot), (Look{"RMS", 0xFF004D80, 0}));
}

// The acquisition writes its series while pages draw them: a writer waiting
// for their locks goes before the pages that come after it.
TEST_F(MinicrateSeries, TheWriterOfEverySeriesGoesFirst)
{
    CTriggerEmulator& t = e->trigger;
    EXPECT_TRUE(HoldsNewReadersBack(*e->plotlock));
    // Pointer comparison: these series share the engine's plotlock, so the check above covers
    // them. The trigger's series are checked through their own lock pointers.
    EXPECT_EQ(e->waveplot[0]->lock, e->plotlock);
    EXPECT_EQ(e->avgplot.at(1)->lock, e->plotlock);
    for (auto* s : {&t.trace[0], &t.trace[1], &t.slope, &t.armedplot, &t.inhibitplot})
        EXPECT_TRUE(HoldsNewReadersBack(*(*s)->lock)) << (*s)->getname();
}

TEST_F(MinicrateSeries, PerBoardSeriesFollowTheSlotOrder)
{
    Events();
    e->UpdateAvg();
    e->UpdateRms();
    const auto& avg0 = e->avgplot[0]->points.storage;
    ASSERT_EQ(avg0.size(), 64u);
    EXPECT_EQ(avg0[0], (libimg::point{0, 0}));
    // Channel 10 of slot 2 cycles through 210 to 213, with mean 211.5.
    EXPECT_EQ(avg0[10], (libimg::point{10, 211.5}));
    EXPECT_EQ(e->avgplot[1]->points.storage[63], (libimg::point{63, 500 + 63 + 1.5}));
    // The mean is 1.5 and the squared deviations are 2.25, 0.25, 0.25 and 2.25, which average to
    // 1.25. A channel's constant offset does not change it.
    const double rms = std::sqrt(1.25); // 0 1 2 3 in equal numbers
    EXPECT_EQ(e->rmsplot[1]->points.storage[7], (libimg::point{7, rms}));
    EXPECT_EQ(e->rmsplot[0]->points.storage[0], (libimg::point{0, 0}));

    const auto& all = e->rmsallplot->points.storage;
    // Two boards of 64 channels end to end, with x counting on through the second board. Point 0
    // is the constant channel 0 of slot 2, hence its rms of 0.
    ASSERT_EQ(all.size(), 128u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].first, double(i));
        EXPECT_EQ(all[i].second, i == 0 ? 0 : rms) << i;
    }
    // A value planted in the analysis result shows up at the next UpdateRms, at 64 + 3 because
    // slot 5 is the second board.
    e->histog[5].rms[3] = 42;
    e->UpdateRms();
    EXPECT_EQ(e->rmsallplot->points.storage[64 + 3].second, 42);
    EXPECT_EQ(e->rmsplot[1]->points.storage[3].second, 42);
}

TEST_F(MinicrateSeries, TracesOfTheTwoSelections)
{
    Select(2, 3, 5, 10);
    Events();
    UpdateAll();

    EXPECT_EQ(e->waveplot[0]->getname(), "brd2 ch3");
    EXPECT_EQ(e->waveplot[1]->getname(), "brd5 ch10");
    const auto& w0 = e->waveplot[0]->points.storage;
    ASSERT_EQ(w0.size(), 512u);
    // Sample 5 of channel 3 is 200 + 3 + 5 % 4 = 204.
    EXPECT_EQ(w0[5], (libimg::point{5, 203 + 1}));
    EXPECT_EQ(e->waveplot[1]->points.storage.size(), 4096u);

    // The run's histogram: bins 203 to 206 of 512 samples.
    EXPECT_EQ(e->histogplot[0]->getname(), "brd2 ch3");
    const auto& h0 = e->histogplot[0]->points.storage;
    ASSERT_EQ(h0.size(), 4u);
    // 512 samples spread evenly over four values give 128 counts a bin; slot 5 has 4096 samples,
    // so 1024.
    EXPECT_EQ(h0[0], (libimg::point{203, 128}));
    EXPECT_EQ(h0[3], (libimg::point{206, 128}));
    EXPECT_EQ(e->histogplot[1]->points.storage.front(), (libimg::point{510, 1024}));

    // Spectra at 2.5 MHz over each engine's points, max-hold of a full ring.
    EXPECT_EQ(e->fftplot[1]->getname(), "brd5 ch10");
    const auto& f0 = e->fftplot[0]->points.storage;
    ASSERT_EQ(f0.size(), 257u);
    EXPECT_DOUBLE_EQ(f0[1].first, 2.5e6 / 512);
    // Point 0 is the constant part of the trace, the mean of 203 to 206.
    EXPECT_NEAR(f0[0].second, 204.5, 0.5);
    const auto& f1 = e->fftplot[1]->points.storage;
    ASSERT_EQ(f1.size(), 2049u);
    EXPECT_DOUBLE_EQ(f1[2048].first, 2048 * (2.5e6 / 4096));
    // With a single event analysed, the maximum is that event's spectrum.
    EXPECT_EQ(e->maxplot[0]->points.storage, f0);
    EXPECT_EQ(e->maxplot[0]->getname(), "Max1");
}

TEST_F(MinicrateSeries, HistogramOfTheAccumulators)
{
    // With seldata 1 the histogram is built from the accumulated traces, with 0 from the run's
    // counts.
    e->seldata = 1;
    Select(2, 0, 5, 1); // channel 0 of slot 2: all samples 0
    Events();
    e->UpdateHistogPlot();
    EXPECT_EQ(e->histogplot[0]->points.storage, (std::vector<libimg::point>{{0, 512}}));
    EXPECT_EQ(e->histogplot[1]->points.storage.size(), 4u);

    // An empty histogram renames the series and keeps its points.
    e->accum[0].Clear();
    e->UpdateHistogPlot();
    EXPECT_EQ(e->histogplot[0]->getname(), "brd2 ch0");
    EXPECT_EQ(e->histogplot[0]->points.storage, (std::vector<libimg::point>{{0, 512}}));
    e->seldata = 0;
    // Slot 7 has no board and so no counts: the name changes and the single old point stays.
    e->selbrd[0] = 7;
    e->UpdateHistogPlot();
    EXPECT_EQ(e->histogplot[0]->getname(), "brd7 ch0");
    EXPECT_EQ(e->histogplot[0]->points.storage.size(), 1u);
}

TEST_F(MinicrateSeries, StopLiveKeepsTheTracesButNotTheBoardValues)
{
    Select(2, 3, 5, 10);
    Events();
    UpdateAll();
    // These are copies, not references, as the storage is to be compared after further updates.
    const auto wave = e->waveplot[0]->points.storage;
    const auto spectrum = e->fftplot[1]->points.storage;
    const auto histogram = e->histogplot[0]->points.storage;
    const auto avg = e->avgplot[1]->points.storage;

    e->stop_live = true;
    // Both the selection and the data change while stopped; neither may reach the wave, spectrum
    // or histogram.
    e->selch[0] = 4;
    for (uint32_t slot : {2u, 5u}) {
        PackEvent(e->records[slot], 0, [](uint32_t, uint32_t i) { return 3000 + i % 2; });
        e->DaqElaborate(slot);
    }
    UpdateAll();
    EXPECT_EQ(e->waveplot[0]->getname(), "brd2 ch3");
    EXPECT_EQ(e->histogplot[0]->getname(), "brd2 ch3");
    EXPECT_EQ(e->fftplot[0]->getname(), "brd2 ch3");
    EXPECT_EQ(e->waveplot[0]->points.storage, wave);
    EXPECT_EQ(e->fftplot[1]->points.storage, spectrum);
    EXPECT_EQ(e->histogplot[0]->points.storage, histogram);
    // The averages still follow the new event, whose samples alternate between 3000 and 3001.
    EXPECT_NE(e->avgplot[1]->points.storage, avg);

    e->stop_live = false;
    UpdateAll();
    // After the release the pending selection takes effect, with the new record's full length of
    // code 0.
    EXPECT_EQ(e->waveplot[0]->getname(), "brd2 ch4");
    EXPECT_EQ(e->waveplot[0]->points.storage.size(), 4096u);
    EXPECT_EQ(e->waveplot[0]->points.storage[1].second, 3001);
}

} // namespace
