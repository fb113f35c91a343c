// What the reports read from the engine, copied at one moment: the means and
// RMS of the nine analysis blocks and, for each of the two selected traces,
// its waveform, its slot's histogram of its channel and its averaged
// spectrum.
#pragma once

#include "acquisition/event_analysis.h"
#include "acquisition/run_file.h"

#include <array>
#include <cstdint>
#include <vector>

class COrvaneMinicrate;

struct MinicrateReportData {
    // Which parts a copy takes (a set of bits).
    enum Parts : unsigned {
        kStatistics = 1,
        kWaves = 2,
        kHistograms = 4,
        kSpectra = 8,
    };

    struct Trace {
        int32_t board = 0;
        int32_t channel = 0;
        // The frozen copy while stop_live is set, else the last event's
        // samples of the slot's buffer size.
        std::vector<int32_t> wave;
        // The slot's run histogram of the channel: empty or 4096 bins.
        std::vector<uint32_t> histogram;
        // The accumulator's averaged spectrum (empty when its ring is), and
        // the slot's FFT bin width in Hz, divided in single precision.
        std::vector<float> spectrum;
        float df = 0;
    };

    double avg[kCrateSlots][_HISTOGDATA::kChannels] = {};
    double rms[kCrateSlots][_HISTOGDATA::kChannels] = {};
    Trace trace[2];
};

// Takes the parts asked for. Holds the hardware lock throughout, so no link
// read starts and no setting changes, and waits under it for the analysis
// tasks still running, so no block is half written when it is read. Asking
// for the spectra raises the accumulators' max-hold as a refresh does. Must
// not be called holding the plot lock, a trace accumulator's lock or the
// trigger view's lock: the analysis tasks waited for take them.
MinicrateReportData TakeReportData(COrvaneMinicrate& engine, unsigned parts);
