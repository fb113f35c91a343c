// The means and RMS that the engine's readers see, the reports' copy and the
// refresh tick's series, against the plain walk over the histograms as they
// stand at that moment, bit for bit.
#include "acquisition/minicrate_report_data.h"
#include "acquisition/orvane_minicrate.h"

#include "tests/acquisition/daq_test_util.h"
#include "tests/acquisition/plain_statistics.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

const char* kOneLink = R"({"links": [{"type": "PCI", "arg": 0}]})";

// The first value of the slot's avg and rms that is not the plain walk's
// over its histograms (zeros for a slot that took no event), as a text.
std::string Difference(const _HISTOGDATA& block, const double* avg, const double* rms, bool analysed)
{
    for (size_t k = 0; k < _HISTOGDATA::kChannels; ++k) {
        const auto [mean, spread] = analysed ? PlainMeanRms(block.histogram[k]) : std::pair(0.0, 0.0);
        if (std::string d = BitDifference(avg[k], mean); !d.empty())
            return "mean of channel " + std::to_string(k) + ": " + d;
        if (std::string d = BitDifference(rms[k], spread); !d.empty())
            return "rms of channel " + std::to_string(k) + ": " + d;
    }
    return "";
}

TEST(MinicrateStatistics, ReportsAndTheRefreshSeeTheHistogramsAsTheyStand)
{
    auto e = std::make_unique<COrvaneMinicrate>();
    e->trigger.seltrgbrd = 8;
    e->selbrd[0] = e->selbrd[1] = 8;
    std::set<uint32_t> analysed;
    auto event = [&](uint32_t slot, uint32_t code, uint32_t seed) {
        PackEvent(e->records[slot], code, [seed](uint32_t ch, uint32_t i) {
            return ch == 0 ? seed : ch == 1 ? (i * seed) % 4096 : 1000 + ch + (i * 31 + seed) % 17;
        });
        e->DaqElaborate(slot);
        analysed.insert(slot);
    };
    auto reportDifference = [&] {
        const MinicrateReportData data = TakeReportData(*e, MinicrateReportData::kStatistics);
        for (uint32_t s = 0; s < COrvaneMinicrate::kSlots; ++s)
            if (std::string d = Difference(e->histog[s], data.avg[s], data.rms[s], analysed.count(s)); !d.empty())
                return "slot " + std::to_string(s) + " " + d;
        return std::string();
    };
    auto refreshDifference = [&] {
        e->UpdateStatistics();
        for (uint32_t s = 0; s < COrvaneMinicrate::kSlots; ++s) {
            const _HISTOGDATA& b = e->histog[s];
            if (std::string d = Difference(b, b.avg, b.rms, analysed.count(s)); !d.empty())
                return "slot " + std::to_string(s) + " " + d;
        }
        return std::string();
    };

    event(2, 3, 4095);
    event(5, 0, 7);
    EXPECT_EQ(reportDifference(), "");
    EXPECT_EQ(refreshDifference(), "");
    event(2, 8, 0); // shorter, after a refresh
    EXPECT_EQ(reportDifference(), "");
    event(2, 0, 2047);
    event(5, 0, 3);
    EXPECT_EQ(refreshDifference(), "");
    EXPECT_EQ(reportDifference(), "");
}

// Events of two runs on the crate, the second with a shorter buffer: after
// each refresh tick the average and RMS series of both boards show the
// plain walk over their histograms; before the second run's first event,
// the zeros of the blocks its start cleared.
TEST(MinicrateStatistics, TheRefreshTickShowsTheHistogramsOfEachRun)
{
    DaqEngine d("1:0:0=0,1:0:1=1", kOneLink);
    ASSERT_TRUE(d.found);
    auto refresh = [&] {
        const size_t before = d.times.Count(DaqPhaseTimes::PlotWait);
        d.Advance(300);
        return WaitUntil([&] { return d.times.Count(DaqPhaseTimes::PlotWait) > before; });
    };
    auto events = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t before = d->eventindex;
            ProcessSimCrate().FireTrigger();
            if (!d.Events(before + 1))
                return false;
        }
        return true;
    };
    auto seriesDifference = [&](bool analysed) {
        lib::shared_lock hold(*d->plotlock);
        if (d->rmsallplot->points.size() != 128)
            return std::string("all-board RMS of ") + std::to_string(d->rmsallplot->points.size()) + " points";
        for (uint32_t k = 0; k < 2; ++k) {
            double avg[64], rms[64], all[64];
            if (d->avgplot[k]->points.size() != 64 || d->rmsplot[k]->points.size() != 64)
                return "board " + std::to_string(k) + " series not of 64 points";
            for (size_t ch = 0; ch < 64; ++ch) {
                avg[ch] = d->avgplot[k]->points.at(ch).second;
                rms[ch] = d->rmsplot[k]->points.at(ch).second;
                all[ch] = d->rmsallplot->points.at(64 * k + ch).second;
            }
            const _HISTOGDATA& block = d->histog[k];
            if (std::string s = Difference(block, avg, rms, analysed); !s.empty())
                return "board " + std::to_string(k) + " " + s;
            if (std::string s = Difference(block, avg, all, analysed); !s.empty())
                return "board " + std::to_string(k) + " all-board " + s;
        }
        return std::string();
    };

    d.StartRun();
    ASSERT_TRUE(events(3));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(seriesDifference(true), "");
    ASSERT_TRUE(events(2));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(seriesDifference(true), "");

    // End the run, take the shortest buffer, start again.
    {
        std::lock_guard hold(d->hwlock);
        ASSERT_EQ(CAENComm_Write32(d->boards.at(0).handle, A_Signals, SIGNALS_TTLINK_EOR), 0);
    }
    d->running = false;
    ASSERT_TRUE(WaitUntil([&] { return d->run_mask == 0; }));
    ASSERT_TRUE(d->Set("boards.0.control.buffer", "8"));
    ASSERT_TRUE(d->Set("boards.1.control.buffer", "8"));
    d.StartRun();
    ASSERT_TRUE(WaitUntil([&] { return d->run_mask == 3; }));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(seriesDifference(false), "");

    ASSERT_TRUE(events(4));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(seriesDifference(true), "");
    lib::shared_lock hold(*d->plotlock);
    for (uint32_t slot = 0; slot < 2; ++slot) {
        const _HISTOGDATA& block = d->histog[slot];
        EXPECT_EQ(PlainMeanRms(block.histogram[5]).first, block.avg[5]);
        uint64_t n = 0;
        for (uint32_t c : block.histogram[5])
            n += c;
        EXPECT_EQ(n, 4u * 16u) << "slot " << slot;
        for (size_t ch = 0; ch < 64; ++ch)
            for (size_t i = 16; i < 4096; ++i)
                ASSERT_EQ(block.wave[ch][i], 0) << "slot " << slot << " channel " << ch << " sample " << i;
    }
}

} // namespace
