// Helpers of the benchmarks that run the engine: the simulated crate, a run
// started on it, a data folder of their own and percentiles of recorded
// times.
#pragma once

#include "acquisition/board_registers.h"
#include "acquisition/orvane_minicrate.h"
#include "core/json.h"
#include "platform/caen_comm.h"
#include "platform/sim_crate.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// The process's crate rebuilt from a TOVRIN_SIM_CRATE text.
inline SimCrate& UseSimCrate(const std::string& text)
{
    SimCrate& crate = ProcessSimCrate();
    SimCrateConfig config;
    std::string error;
    if (!ParseSimCrateConfig(text, config, error))
        throw std::runtime_error(error);
    crate.Reconfigure(config);
    return crate;
}

// The engine initialised on the configuration and in a run, as the Start
// command leaves it: every board armed, slot 0 started, the count from 0.
inline void InitInRun(COrvaneMinicrate& e, CJson& config, bool writeFile)
{
    if (!e.Init(config))
        throw std::runtime_error("no board found");
    std::lock_guard hold(e.hwlock);
    for (auto& [slot, board] : e.boards)
        CAENComm_Write32(board.handle, A_Signals, SIGNALS_ARM);
    CAENComm_Write32(e.boards.at(0).handle, A_Signals, SIGNALS_START);
    e.eventindex = 0;
    e.write_file = writeFile;
    e.running = true;
}

// An empty folder of the given name below $TMP (else /tmp).
inline std::filesystem::path BenchFolder(const char* name)
{
    const char* tmp = std::getenv("TMP");
    std::filesystem::path p = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

// The p-th fraction (0 to 1) of the nanosecond times, in units of unitNs; 0
// when there is none.
inline double PercentileOf(std::vector<uint64_t> ns, double p, double unitNs)
{
    if (ns.empty())
        return 0;
    std::sort(ns.begin(), ns.end());
    return double(ns[std::min(ns.size() - 1, size_t(p * double(ns.size())))]) / unitNs;
}
