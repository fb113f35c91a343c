// The reports' copy of the engine's analysis results: the parts asked for,
// the waveform's source, the spectra with their bin width, and a copy taken
// while events arrive that is never half written.
#include "acquisition/minicrate_report_data.h"

#include "acquisition/board_registers.h"
#include "tests/acquisition/daq_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Values run from base to base + 96 and repeat after 97 samples: with base 2000 and step 7, sample
// 13 is 2091 and sample 14 is back at 2001. The step must not be negative, because it is widened
// to the unsigned size_t before the product is reduced.
std::vector<int32_t> Samples(size_t n, int32_t base, int32_t step)
{
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = base + int32_t((i * size_t(step)) % 97);
    return v;
}

} // namespace

TEST(MinicrateReportData, TakesOnlyThePartsAskedFor)
{
    auto e = std::make_unique<COrvaneMinicrate>();
    e->selbrd[0] = 2;
    e->selch[0] = 7;
    e->selbrd[1] = 8;
    e->selch[1] = 63;
    e->histog[4].avg[10] = 1.5;
    e->histog[4].rms[63] = 0.25;
    e->histog[2].histogram[7][100] = 3;
    // With data in the accumulator, the empty max-hold checked below shows that no spectrum was
    // taken; without data it would show nothing.
    e->accum[0].Add(Samples(4096, 2000, 7).data(), 4096, e->fft[2]);

    const MinicrateReportData stats = TakeReportData(*e, MinicrateReportData::kStatistics);
    EXPECT_EQ(stats.avg[4][10], 1.5);
    EXPECT_EQ(stats.rms[4][63], 0.25);
    for (const auto& t : stats.trace)
        EXPECT_TRUE(t.wave.empty() && t.histogram.empty() && t.spectrum.empty());
    EXPECT_EQ(stats.trace[0].board, 2);
    EXPECT_EQ(stats.trace[1].channel, 63);
    // No spectrum asked for: the max-hold stays as it was.
    EXPECT_TRUE(e->accum[0].CopyMaxHold().empty());

    const MinicrateReportData rest =
        TakeReportData(*e, MinicrateReportData::kWaves | MinicrateReportData::kHistograms);
    // The engine still holds 1.5 here: a part that was not asked for stays zero in the copy.
    EXPECT_EQ(rest.avg[4][10], 0.0);
    ASSERT_EQ(rest.trace[0].histogram.size(), 4096u);
    EXPECT_EQ(rest.trace[0].histogram[100], 3u);
    EXPECT_EQ(rest.trace[0].wave.size(), 4096u);
    EXPECT_TRUE(rest.trace[0].spectrum.empty());
}

TEST(MinicrateReportData, WaveIsTheFrozenCopyWhileStopLiveIsSet)
{
    auto e = std::make_unique<COrvaneMinicrate>();
    e->selbrd[0] = 3;
    e->selch[0] = 5;
    e->selbrd[1] = 6;
    e->selch[1] = 0;
    // The low four bits are a buffer code n that stands for 4096 >> n samples: 3 gives 512 and 8
    // gives 16.
    e->records[3].flags = RECORD_BOARD_PRESENT | RECORD_EVENT_VALID | 3; // 512 samples
    e->records[6].flags = RECORD_BOARD_PRESENT | 8;                      // 16
    for (int i = 0; i < 4096; ++i) {
        // The sign tells the live samples from the frozen ones. Sample 0 is 0 in both, so the
        // checks on this board look at the last sample taken.
        e->histog[3].wave[5][i] = i;
        e->histog[3].frozenwave[5][i] = -i;
        e->histog[6].frozenwave[0][i] = 4095 - i;
    }
    e->histog[3].frozencount = 100;
    // A count beyond the channel's samples is held to them.
    e->histog[6].frozencount = 5000;

    MinicrateReportData live = TakeReportData(*e, MinicrateReportData::kWaves);
    ASSERT_EQ(live.trace[0].wave.size(), 512u);
    EXPECT_EQ(live.trace[0].wave[511], 511);
    EXPECT_EQ(live.trace[1].wave.size(), 16u);

    e->stop_live = true;
    // The length now follows frozencount and not the buffer code: 100 instead of 512 for board 3,
    // and 5000 cut to 4096 for board 6, whose flags still say 16.
    MinicrateReportData frozen = TakeReportData(*e, MinicrateReportData::kWaves);
    ASSERT_EQ(frozen.trace[0].wave.size(), 100u);
    EXPECT_EQ(frozen.trace[0].wave[99], -99);
    ASSERT_EQ(frozen.trace[1].wave.size(), 4096u);
    EXPECT_EQ(frozen.trace[1].wave[0], 4095);
}

TEST(MinicrateReportData, SpectraWithTheirBinWidthRaiseTheMaxHold)
{
    auto e = std::make_unique<COrvaneMinicrate>();
    e->selbrd[1] = 4;
    e->selch[1] = 9;
    // The first argument is a power of two: 4 means 16 samples, which is the length added on the
    // next line.
    ASSERT_TRUE(e->fft[4].Init(4, COrvaneMinicrate::kSampleRate, COrvaneMinicrate::kFullScale));
    e->accum[1].Add(Samples(16, 1000, 13).data(), 16, e->fft[4]);

    const MinicrateReportData data = TakeReportData(*e, MinicrateReportData::kSpectra);
    EXPECT_TRUE(data.trace[0].spectrum.empty());
    // The bin width is the sample rate divided by the transform length: 2500000 / 4096 =
    // 610.3515625 here and 2500000 / 16 = 156250 for trace 1. A trace with an empty spectrum still
    // carries its width.
    EXPECT_EQ(data.trace[0].df, 610.3515625f);
    // 16 real samples give 16 / 2 + 1 = 9 bins, both ends included.
    ASSERT_EQ(data.trace[1].spectrum.size(), 9u);
    EXPECT_EQ(data.trace[1].df, 156250.0f);
    // Depth 1: the ring is full, so the max-hold is the averaged spectrum.
    EXPECT_EQ(e->accum[1].CopyMaxHold(), data.trace[1].spectrum);
}

// Events keep arriving while copies are taken: every copy shows whole
// events, the histogram holds a multiple of the event's samples and the
// mean agrees with the histogram it came from.
TEST(MinicrateReportData, CopiesTakenDuringARunAreWhole)
{
    DaqEngine d("1:0:0=0,1:0:1=1", R"({"links": [{"type": "PCI", "arg": 0}]})");
    ASSERT_TRUE(d.found);
    d->selbrd[0] = 0;
    d->selch[0] = 3;
    d->selbrd[1] = 1;
    d->selch[1] = 60;
    d.StartRun();

    constexpr uint32_t kEvents = 40;
    std::atomic<bool> done{false};
    // If an event fails to arrive the loop ends early, but done is still set; without that the
    // copying loop below could run forever.
    std::thread triggers([&] {
        for (uint32_t n = 1; n <= kEvents; ++n) {
            ProcessSimCrate().FireTrigger();
            if (!d.Events(n))
                break;
        }
        done = true;
    });

    const unsigned all = MinicrateReportData::kStatistics | MinicrateReportData::kWaves |
                         MinicrateReportData::kHistograms | MinicrateReportData::kSpectra;
    // The first copy found torn, as a text.
    std::string torn;
    size_t copies = 0;
    // At least one copy is taken even if the triggers finish first. A finding is kept in torn and
    // reported after the join, because a fatal assertion in here would return while the thread is
    // still joinable, and that terminates the process.
    while ((!done || copies == 0) && torn.empty()) {
        const MinicrateReportData data = TakeReportData(*d.e, all);
        ++copies;
        for (int t = 0; t < 2 && torn.empty(); ++t) {
            const MinicrateReportData::Trace& trace = data.trace[t];
            uint64_t n = 0, m = 0;
            for (size_t v = 0; v < trace.histogram.size(); ++v) {
                n += trace.histogram[v];
                m += v * trace.histogram[v];
            }
            // Each event adds one count per sample, so with 4096 samples two whole events make
            // 8192 counts, while 8292 would leave a remainder of 100 and betray a half-added
            // event. The mean is then compared exactly, as sum of value times count over the
            // number of counts, and last each waveform sample must have a count in its own bin.
            if (trace.wave.empty() || n % trace.wave.size() != 0)
                torn = "samples counted " + std::to_string(n);
            else if (n && data.avg[trace.board][trace.channel] != double(m) / double(n))
                torn = "mean not of the histogram";
            else
                for (int32_t sample : trace.wave)
                    if (n && trace.histogram.at(size_t(sample)) == 0)
                        torn = "sample " + std::to_string(sample) + " not counted";
            if (!torn.empty())
                torn += ", trace " + std::to_string(t) + ", copy " + std::to_string(copies);
        }
    }
    triggers.join();
    EXPECT_EQ(torn, "");
    EXPECT_GE(d->eventindex.load(), kEvents);
}
