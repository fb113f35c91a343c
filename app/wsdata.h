// The display context of one browser client, kept with its WebSocket
// connection: its page state document, the way back to the engine and the
// app-wide lock, and nine plots of its own over the engine's shared series.
#pragma once

#include "acquisition/orvane_minicrate.h"
#include "core/json.h"
#include "plot/plot.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

template <class T>
class CPortIO_WebSocket;
namespace lib {
class shared_recursive_mutex;
}

struct wsdata {
    // The plots in their order; the two RMS plots are two views of one page
    // element and share its name.
    enum : size_t {
        PLOT_TRG,
        PLOT_CF,
        PLOT_HISTOG1,
        PLOT_HISTOG2,
        PLOT_FFT,
        PLOT_WAVE,
        PLOT_AVG,
        PLOT_RMS,
        PLOT_RMSALL,
        PLOT_COUNT
    };
    static constexpr const char* kPlotNames[PLOT_COUNT] = {
        "trg", "cf", "n2histog1", "n2histog2", "n2fft", "n2wave", "n2avg", "n2rms", "n2rms"};

    // An empty document and the nine plots, each on a canvas of its own.
    wsdata();
    wsdata(const wsdata&) = delete;
    wsdata& operator=(const wsdata&) = delete;

    CJson json;
    COrvaneMinicrate* minicrate = nullptr;
    lib::shared_recursive_mutex* applock = nullptr;
    libimg::plot plots[PLOT_COUNT];
};

// The on-connect callback of the command server, bound to the engine and the
// app-wide lock: runs once per accepted connection before its reader starts.
void OnClientConnect(COrvaneMinicrate* minicrate, lib::shared_recursive_mutex* applock,
                     CPortIO_WebSocket<wsdata>* connection);

// Gives the plots the engine's series, their axes, margins, reference lines
// and read-outs.
void initPlots(wsdata& d);

// The log-change callback of the spectrum plot's Y axis: on a linear scale its
// autoscale leaves out the first point (the DC bin).
void FftLogScaleChanged(libimg::plot& fft, bool previous, bool now);

// Read-outs of the per-board and all-board plots: one point (a marker or the
// tooltip), and a pair of markers, which shows the second point.
std::string AvgPointLabel(libimg::plotpoint& p, int digits);
std::string AvgPointLabel(libimg::plotpoint& first, libimg::plotpoint& second, int digits);
std::string RmsPointLabel(libimg::plotpoint& p, int digits);
std::string RmsPointLabel(libimg::plotpoint& first, libimg::plotpoint& second, int digits);
std::string RmsAllPointLabel(libimg::plotpoint& p, int digits);
std::string RmsAllPointLabel(libimg::plotpoint& first, libimg::plotpoint& second, int digits);
