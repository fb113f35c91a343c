// The client plots over the engine's series: which series each shows, its
// axes and margins, reference lines and read-outs.
#include "acquisition/orvane_minicrate.h"
#include "app/wsdata.h"
#include "core/string_format.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>

namespace {

constexpr double kMinSpan = 3.0;
// Hz: three bins of the longest record (4096 samples at 2.5 MHz).
constexpr double kFftMinSpan = 1830.0;
constexpr double kTriggerViewFrom = -30.0;
constexpr double kTriggerViewTo = 60.0;
constexpr double kFftLogMin = 0.001;
constexpr uint32_t kSeriesWidth = 2;
constexpr uint32_t kRmsAllColour = 0xFF004D80;
// A vertical line at the trigger position.
const libimg::refline kTriggerLine{0.0, std::numeric_limits<double>::quiet_NaN(), 0xFFFF0000, 2};

// Both trigger plots take the same fixed window, so their curves line up in x. The line at 0
// stands a third of the way in: 30 of 90.
void TriggerAxes(libimg::plot& p)
{
    p.axisx.setminspan(kMinSpan);
    p.axisx.setrange(kTriggerViewFrom, kTriggerViewTo);
    p.axisx.setautoscale(false);
    p.addrefline(kTriggerLine);
}

// A fraction of the data span that autoscale adds below or above the data.
void SetMargin(libimg::yaxis& axis, libimg::bitdouble libimg::yaxis::*margin, double fraction)
{
    // Margin and changed flag are written under the axis's own lock, so a thread that takes it
    // never finds one without the other.
    std::lock_guard hold(axis.lock);
    axis.*margin = fraction;
    axis.changed = 1;
}

void Restyle(libimg::dataplot& series, const std::string& name, uint32_t colour)
{
    // The series belongs to the engine and other clients' plots show it too, so the lock is needed
    // even while this client is being set up. Each new client writes the same values again.
    lib::unique_lock hold(*series.lock);
    series.setname(name);
    series.width = kSeriesWidth;
    series.color = colour;
    ++series.version;
}

// The two pointer types differ, so a caller can pass one overloaded name twice and each parameter
// picks its own overload.
void InstallLabels(libimg::plot& p, std::string (*point)(libimg::plotpoint&, int),
                   std::string (*pair)(libimg::plotpoint&, libimg::plotpoint&, int))
{
    p.pointlabel = point;
    p.deltalabel = pair;
}

} // namespace

void initPlots(wsdata& d)
{
    COrvaneMinicrate& e = *d.minicrate;
    CTriggerEmulator& trigger = e.trigger;

    libimg::plot& trg = d.plots[wsdata::PLOT_TRG];
    trg.adddataplot(trigger.trace[0]);
    trg.adddataplot(trigger.trace[1]);
    TriggerAxes(trg);

    libimg::plot& cf = d.plots[wsdata::PLOT_CF];
    cf.adddataplot(trigger.slope);
    cf.adddataplot(trigger.armedplot);
    cf.adddataplot(trigger.inhibitplot);
    TriggerAxes(cf);

    for (size_t t = 0; t < 2; ++t) {
        // PLOT_HISTOG2 must directly follow PLOT_HISTOG1 in the enum: t = 1 reaches it by
        // addition.
        libimg::plot& histog = d.plots[wsdata::PLOT_HISTOG1 + t];
        histog.adddataplot(e.histogplot[t]);
        histog.axisx.setminspan(kMinSpan);
        histog.axisx.setautoscale(true);
        SetMargin(histog.axisy, &libimg::yaxis::bottommargin, 0.01);
    }

    libimg::plot& fft = d.plots[wsdata::PLOT_FFT];
    for (const auto& s : {e.fftplot[0], e.fftplot[1], e.maxplot[0], e.maxplot[1]})
        fft.adddataplot(s);
    // 2,500,000 / 4096 is 610.35 Hz a bin; three make about 1831, just above this limit.
    fft.axisx.setminspan(kFftMinSpan);
    fft.axisx.setautoscale(true);
    fft.axisy.setlog(true, kFftLogMin);

    libimg::plot& wave = d.plots[wsdata::PLOT_WAVE];
    wave.adddataplot(e.waveplot[0]);
    wave.adddataplot(e.waveplot[1]);
    wave.axisx.setminspan(kMinSpan);
    // Data spanning 10 gets 5 below and 5 above, so it fills the middle half of the axis.
    SetMargin(wave.axisy, &libimg::yaxis::bottommargin, 0.5);
    SetMargin(wave.axisy, &libimg::yaxis::topmargin, 0.5);

    libimg::plot& avg = d.plots[wsdata::PLOT_AVG];
    libimg::plot& rms = d.plots[wsdata::PLOT_RMS];
    avg.axisx.setminspan(kMinSpan);
    rms.axisx.setminspan(kMinSpan);
    for (size_t k = 0; k < e.avgplot.size(); ++k) {
        const uint32_t colour = COrvaneMinicrate::kBoardColours[k % std::size(COrvaneMinicrate::kBoardColours)];
        avg.adddataplot(e.avgplot[k]);
        // BoardDigit reads the board back from index 3 of this name, so the prefix must stay three
        // characters long.
        Restyle(*e.avgplot[k], StringFormat("AVG%d", int(k)), colour);
    }
    InstallLabels(avg, AvgPointLabel, AvgPointLabel);
    for (size_t k = 0; k < e.rmsplot.size(); ++k) {
        const uint32_t colour = COrvaneMinicrate::kBoardColours[k % std::size(COrvaneMinicrate::kBoardColours)];
        rms.adddataplot(e.rmsplot[k]);
        Restyle(*e.rmsplot[k], StringFormat("RMS%d", int(k)), colour);
    }
    InstallLabels(rms, RmsPointLabel, RmsPointLabel);

    libimg::plot& rmsall = d.plots[wsdata::PLOT_RMSALL];
    rmsall.adddataplot(e.rmsallplot);
    // This name carries no digit: RmsAllPointLabel works the board out from x instead.
    Restyle(*e.rmsallplot, "RMS", kRmsAllColour);
    InstallLabels(rmsall, RmsAllPointLabel, RmsAllPointLabel);

    // Installed after setlog above, so that first switch does not run it. The captured reference
    // stays valid because the plot itself holds the callback.
    fft.onlogchange = [&fft](bool previous, bool now) { FftLogScaleChanged(fft, previous, now); };
}

void FftLogScaleChanged(libimg::plot& fft, bool previous, bool now)
{
    if (previous == now)
        return;
    // Back on a log scale, the range starts at point 0 again.
    fft.setrangestart(now ? 0 : 1);
}
