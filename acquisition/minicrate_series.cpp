// COrvaneMinicrate's shared plot series: their set-up and the refreshes
// that fill them from the analysis blocks and the trace accumulators.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "core/string_format.h"

#include <algorithm>
#include <iterator>

namespace {

// Colours are 0xAABBGGRR.
constexpr uint32_t kColourTrace1 = 0xFF004D80;
constexpr uint32_t kColourTrace2 = 0xFF0000FF;
constexpr uint32_t kColourMax1 = 0xFF00C559;
constexpr uint32_t kColourMax2 = 0xFFFF0000;
constexpr uint32_t kColourInhibit = 0xFF00C559;
constexpr uint32_t kTraceColours[2] = {kColourTrace1, kColourTrace2};
constexpr auto& kBoardColours = COrvaneMinicrate::kBoardColours;
// Gives each slot its own colour. avgplot and rmsplot hold one series per board and there are at
// most kSlots boards, so while this bound holds the k % size in SetupPlotSeries does not wrap and
// no two boards share a table entry.
static_assert(std::size(kBoardColours) >= COrvaneMinicrate::kSlots);
constexpr uint32_t kSeriesWidth = 2;

// The name, style and version change under the series' own lock, so whoever holds that lock never
// sees a half-made style. For series from MakeSeries this is the lock they all share.
void Setup(libimg::dataplot& series, const std::string& name, uint32_t colour, bool bar = false)
{
    lib::unique_lock hold(*series.lock);
    series.setname(name);
    series.width = kSeriesWidth;
    series.color = colour;
    series.bar = bar ? 1 : 0;
    ++series.version;
}

std::string TraceName(int32_t board, int32_t channel)
{
    return StringFormat("brd%d ch%d", board, channel);
}

// Bins first..last of the non-zero counts; nothing when all are 0.
void SetHistogram(libimg::dataplot& series, const uint32_t* bins, size_t count)
{
    // first starts at count, which no bin index reaches, so first == count after the loop means
    // that every bin was 0.
    size_t first = count, last = 0;
    for (size_t v = 0; v < count; ++v)
        if (bins[v]) {
            first = std::min(first, v);
            last = v;
        }
    if (first == count)
        return;
    // The plot counts its points from 0 while the bins start at first. Counts in bins 3 and 7 only
    // give 5 points at x = 3 to 7, with the empty bins between them drawn as 0.
    series.setdata(bins + first, last - first + 1,
        [first](size_t i, const uint32_t* c) { return COrvaneMinicrate::HistogPoint(i, c, first); });
}

} // namespace

std::tuple<double, double> COrvaneMinicrate::WavePoint(size_t i, const int32_t* sample)
{
    return {double(i), double(*sample)};
}

// step is the width of one spectrum bin. With a rate of 1000 and N = 250 it is 4, so bin 3 lies at
// x = 12.
std::tuple<double, double> COrvaneMinicrate::FftPoint(size_t i, float magnitude, double step)
{
    return {double(i) * step, double(magnitude)};
}

std::tuple<double, double> COrvaneMinicrate::HistogPoint(size_t i, const uint32_t* count, size_t first)
{
    return {double(first + i), double(*count)};
}

std::tuple<double, double> COrvaneMinicrate::ChannelPoint(size_t i, const double* value)
{
    return {double(i), *value};
}

// Lays the blocks end to end on one axis: i = kChannels + 2 is channel 2 of the second block. i
// must stay below kChannels * blocks.size(), as nothing is checked here.
std::tuple<double, double> COrvaneMinicrate::RmsAllPoint(const std::vector<const _HISTOGDATA*>& blocks, size_t i)
{
    return {double(i), blocks[i / kChannels]->rms[i % kChannels]};
}

// Call it after ProgramBoard has run for each board, since avgplot and rmsplot get their series
// there. The names "1" and "2" of the histogram, FFT and wave series last until the first refresh
// replaces them with the selected board and channel.
void COrvaneMinicrate::SetupPlotSeries()
{
    Setup(*trigger.trace[0], "1", kColourTrace1);
    Setup(*trigger.trace[1], "2", kColourTrace2);
    Setup(*trigger.slope, "dV/dt", kColourTrace1);
    Setup(*trigger.armedplot, "Armed", kColourTrace2);
    Setup(*trigger.inhibitplot, "Hinibit", kColourInhibit);
    for (int t = 0; t < 2; ++t) {
        const std::string name = t ? "2" : "1";
        Setup(*histogplot[t], name, kTraceColours[t], true);
        Setup(*fftplot[t], name, kTraceColours[t]);
        Setup(*waveplot[t], name, kTraceColours[t]);
    }
    Setup(*maxplot[0], "Max1", kColourMax1);
    Setup(*maxplot[1], "Max2", kColourMax2);
    // k is the place of the board among those found, not its slot: boards in slots 0 and 3 are
    // AVG0 and AVG1.
    for (size_t k = 0; k < avgplot.size(); ++k)
        Setup(*avgplot[k], StringFormat("AVG%d", k), kBoardColours[k % std::size(kBoardColours)]);
    for (size_t k = 0; k < rmsplot.size(); ++k)
        Setup(*rmsplot[k], StringFormat("RMS%d", k), kBoardColours[k % std::size(kBoardColours)]);
    Setup(*rmsallplot, "RMS", kColourTrace1);
}

void COrvaneMinicrate::UpdateWavePlot()
{
    // While the live view is stopped the series are left untouched and go on showing their last
    // points.
    if (stop_live)
        return;
    lib::unique_lock hold(*plotlock);
    for (int t = 0; t < 2; ++t) {
        const int32_t b = selbrd[t], c = selch[t];
        waveplot[t]->setname(TraceName(b, c));
        // The length comes from the buffer code in the record's flags, so only the samples that
        // the record's buffer size covers are plotted.
        const uint32_t n = SamplesPerChannel(records[b].flags & RECORD_CODE_MASK);
        waveplot[t]->setdata(&histog[b].wave[c][0], n, WavePoint);
    }
}

void COrvaneMinicrate::UpdateFftPlot()
{
    if (stop_live)
        return;
    lib::unique_lock hold(*plotlock);
    for (int t = 0; t < 2; ++t) {
        const int32_t b = selbrd[t], c = selch[t];
        fftplot[t]->setname(TraceName(b, c));
        const std::vector<float> spectrum = accum[t].GetSpectrum();
        const double step = double(fft[b].rate / float(fft[b].N));
        // The spectrum and its max hold are drawn through the same step, so that their bins line
        // up on the x axis.
        auto point = [step](size_t i, const float& v) { return FftPoint(i, v, step); };
        fftplot[t]->setdata(spectrum, point);
        maxplot[t]->setdata(accum[t].CopyMaxHold(), point);
    }
}

void COrvaneMinicrate::UpdateHistogPlot()
{
    if (stop_live)
        return;
    lib::unique_lock hold(*plotlock);
    for (int t = 0; t < 2; ++t) {
        const int32_t b = selbrd[t], c = selch[t];
        histogplot[t]->setname(TraceName(b, c));
        // 1 shows the counts gathered in the accumulator, whose lock is held until they have been
        // handed to the plot; otherwise the board's own analysis block is shown. Code that needs
        // both locks must take plotlock first, as here.
        if (seldata == 1) {
            std::lock_guard accumulator(accum[t].lock);
            SetHistogram(*histogplot[t], accum[t].histogram.data(), accum[t].histogram.size());
        } else {
            SetHistogram(*histogplot[t], histog[b].histogram[c], _HISTOGDATA::kBins);
        }
    }
}

// Unlike the wave, FFT and histogram refreshes, this one does not look at stop_live. Series k gets
// the k-th board of the map, the order in which ProgramBoard added the series.
void COrvaneMinicrate::UpdateAvg()
{
    lib::unique_lock hold(*plotlock);
    UpdateStatistics();
    size_t k = 0;
    for (const auto& [slot, board] : boards) {
        if (k >= avgplot.size())
            break;
        avgplot[k++]->setdata(histog[slot].avg, ChannelPoint);
    }
}

void COrvaneMinicrate::UpdateRms()
{
    lib::unique_lock hold(*plotlock);
    UpdateStatistics();
    std::vector<const _HISTOGDATA*> blocks;
    for (const auto& [slot, board] : boards) {
        // blocks.size() is the index of the current board until its block is pushed below, so the
        // push has to come after this use.
        if (blocks.size() < rmsplot.size())
            rmsplot[blocks.size()]->setdata(histog[slot].rms, ChannelPoint);
        blocks.push_back(&histog[slot]);
    }
    rmsallplot->setdata(blocks, kChannels * blocks.size(), RmsAllPoint);
}
