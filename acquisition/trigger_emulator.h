// Software model of the boards' slope trigger: marks where the trigger
// logic was armed or inhibited along a trace and finds where it fires.
#pragma once

#include "plot/dataplot.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CTriggerEmulator {
public:
    CTriggerEmulator();
    CTriggerEmulator(const CTriggerEmulator&) = delete;
    CTriggerEmulator& operator=(const CTriggerEmulator&) = delete;

    // Rebuilds both masks over n samples; the trigger index, or -1 when the
    // model does not fire.
    int Process(const int32_t* samples, size_t n);

    // The trigger view: the two channels, the slope, armed and inhibited.
    std::shared_ptr<libimg::dataplot> trace[2];
    std::shared_ptr<libimg::dataplot> slope;
    std::shared_ptr<libimg::dataplot> armedplot;
    std::shared_ptr<libimg::dataplot> inhibitplot;
    // The lock of all five series (not the engine's plot lock): one event
    // is written into the view under one hold of it, so a draw, which holds
    // its series' locks for the whole redraw, sees the traces of one event.
    std::shared_ptr<lib::shared_recursive_mutex> viewlock;

    // Settings, changed from other threads than the one that runs the model.
    std::atomic<uint32_t> seltrgbrd{0};
    std::atomic<uint32_t> seltrgch[2]{0, 1};
    std::atomic<int32_t> delaytrg{1};
    std::atomic<int32_t> leveltrg{10};
    std::atomic<uint32_t> selchtrg{0};
    std::atomic<bool> falledge{false};

    std::vector<bool> armed;
    std::vector<bool> inhibit;

    std::atomic<int32_t> seltrgmode{0};
    // A trigger was found; cleared by re-arming.
    std::atomic<bool> found{false};
    // Written by the trigger board's analysis task, read by the displays.
    std::atomic<double> baseline[2]{0.0, 0.0};
    std::atomic<double> amplitude[2]{0.0, 0.0};
};
