// The simulated crate behind the board link library: boards at (link type,
// link argument, node) positions, a lock per board (calls for boards on
// different links run in parallel), the crate lock only for what reaches
// every board (signals of slot 0, the external trigger, the trigger rate),
// and a test API: call log, overlap check, fault injection, a trigger to
// fire and a clock to advance.
#pragma once

#include "platform/caen_comm.h"
#include "platform/sim_board.h"
#include "platform/sim_crate_config.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

enum class SimOp : uint8_t { Open, Close, Read32, Write32, BLTRead, MultiWrite32 };

// One call of the link library as the crate saw it. For a block read the
// value is the count of words read; for a multi-register write the address
// is the first one and the value the count.
struct SimCall {
    uint32_t thread = 0;
    SimOp op = SimOp::Open;
    SimBoardId board;  // all zero for a handle the crate does not know
    uint32_t address = 0;
    uint32_t value = 0;
    int result = 0;
    uint64_t crateTimeNs = 0;
    uint64_t startNs = 0; // monotonic clock, entry and exit of the call
    uint64_t endNs = 0;
};

class SimCrate {
public:
    explicit SimCrate(const SimCrateConfig& config);
    SimCrate(const SimCrate&) = delete;
    SimCrate& operator=(const SimCrate&) = delete;

    // Replaces every board; handles given out before fail from now on.
    void Reconfigure(const SimCrateConfig& config);

    int Open(uint32_t linkType, const uint32_t* linkArg, int node, uint32_t baseAddress, int32_t* handle);
    int Close(int32_t handle);
    int Read32(int32_t handle, uint32_t address, uint32_t* value);
    int Write32(int32_t handle, uint32_t address, uint32_t value);
    int BLTRead(int32_t handle, uint32_t address, uint32_t* buffer, int words, int* wordsRead);
    int MultiWrite32(int32_t handle, const uint32_t* addresses, int count, const uint32_t* values, int* errors);

    // Test API.
    size_t BoardCount();
    // Replaces the faults of the board at id; false when there is none.
    bool SetFaults(const SimBoardId& id, const SimFaults& faults);
    // Runs act on the board at id under its lock (its flash memory, for
    // one); false when there is none.
    bool WithBoard(const SimBoardId& id, const std::function<void(SimBoard&)>& act);
    // An external trigger now, on every board that takes triggers.
    void FireTrigger();
    void SetTriggerRate(double hz);
    // The crate's time: the monotonic clock since the crate was built (not
    // in manual mode) plus every advance.
    uint64_t NowNs() const;
    void AdvanceClock(uint64_t ms);
    void SetManualClock(bool manual);
    void EnableCallLog(bool on);
    std::vector<SimCall> CallLog();
    void ClearCallLog();
    // One line per pair of calls on the same link that overlap in time.
    std::vector<std::string> LinkOverlaps();

private:
    struct Target {
        SimBoard* board = nullptr;
        int result = kCommInvalidHandle;
    };
    Target Find(int32_t handle);
    // Runs act with the crate lock and every board's lock held.
    void CrateWide(const std::function<void(uint64_t now)>& act);
    void Record(SimOp op, const SimBoard* board, uint32_t address, uint32_t value, int result, uint64_t start);
    void Build(const SimCrateConfig& config);

    std::shared_mutex m_configLock; // shared by calls, exclusive to rebuild
    std::mutex m_crateLock;
    std::mutex m_handleLock;
    std::vector<std::unique_ptr<SimBoard>> m_boards;
    std::map<int32_t, SimBoard*> m_handles;
    SimTriggerSchedule m_schedule;

    const uint64_t m_epochNs;
    std::atomic<uint64_t> m_advanceNs{0};
    std::atomic<bool> m_manualClock{false};
    std::atomic<uint64_t> m_manualSince{0};

    std::atomic<bool> m_logOn{false};
    std::mutex m_logLock;
    std::vector<SimCall> m_log;
};

// The process's crate, built on first use from TOVRIN_SIM_CRATE (the default
// crate when unset; no board, with the reason on the console, when it cannot
// be read) and never destroyed.
SimCrate& ProcessSimCrate();
