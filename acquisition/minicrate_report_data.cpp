#include "acquisition/minicrate_report_data.h"

#include "acquisition/board_registers.h"
#include "acquisition/orvane_minicrate.h"

#include <algorithm>
#include <mutex>

MinicrateReportData TakeReportData(COrvaneMinicrate& engine, unsigned parts)
{
    MinicrateReportData data;
    std::lock_guard hold(engine.hwlock);
    // Board tasks take no hardware lock themselves: waiting for them under
    // it cannot stall, and no new one starts until it is released.
    engine.WaitBoardTasks();

    if (parts & MinicrateReportData::kStatistics) {
        // Computed on the copy: the engine's blocks are the acquisition
        // thread's to write.
        std::lock_guard stats(engine.statslock);
        for (uint32_t s = 0; s < kCrateSlots; ++s)
            CurrentStatistics(engine.histog[s], data.avg[s], data.rms[s]);
    }

    const bool frozen = engine.stop_live;
    for (int t = 0; t < 2; ++t) {
        MinicrateReportData::Trace& trace = data.trace[t];
        trace.board = engine.selbrd[t];
        trace.channel = engine.selch[t];
        const _HISTOGDATA& block = engine.histog[uint32_t(trace.board)];
        const uint32_t k = uint32_t(trace.channel);
        if (parts & MinicrateReportData::kWaves) {
            const int32_t* samples = frozen ? block.frozenwave[k] : block.wave[k];
            const uint64_t count = frozen ? block.frozencount
                                          : SamplesPerChannel(engine.records[trace.board].flags & RECORD_CODE_MASK);
            trace.wave.assign(samples, samples + std::min<uint64_t>(count, _HISTOGDATA::kSamples));
        }
        if (parts & MinicrateReportData::kHistograms)
            trace.histogram.assign(block.histogram[k], block.histogram[k] + _HISTOGDATA::kBins);
        if (parts & MinicrateReportData::kSpectra) {
            trace.spectrum = engine.accum[t].GetSpectrum();
            const CFft_int& fft = engine.fft[uint32_t(trace.board)];
            trace.df = fft.rate / float(fft.N);
        }
    }
    return data;
}
