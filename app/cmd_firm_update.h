// The firmware update's progress texts to the requesting connection, paced:
// the first and last of each phase always, the others at most one per
// interval.
#pragma once

#include "app/text_commands.h"

#include <cstdint>
#include <string>

struct FirmUpdatePacing {
    static constexpr int64_t kIntervalMs = 5000;

    int64_t intervalMs = kIntervalMs;
    uint64_t nextNs = 0; // next report time, monotonic clock
};

// Whether the call (index of total) of a phase is reported at nowNs. Whenever
// the next report time lies before now it moves to now plus the interval.
bool FirmUpdateProgressDue(FirmUpdatePacing& pacing, uint64_t nowNs, int total, int index);

// "erase 1/66" for phase 1, "write 66/66" for any other.
std::string FirmUpdateProgressText(int phase, int total, int index);

// The programmer's callback: reads the clock once and sends the text when due.
void FirmUpdateProgress(FirmUpdatePacing& pacing, CmdConnection* connection, int phase, int total, int index);
