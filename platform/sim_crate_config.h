// What the simulated crate holds: its boards at (link type, link argument,
// node) positions with the slot each answers, the external trigger rate, the
// noise seed, and the faults injected per board. Read from TOVRIN_SIM_CRATE:
//
//   type:arg:node=slot[,type:arg:node=slot...][;option...]
//
// Options: rate=HZ, warmup=HZ:MS (the rate of the first MS milliseconds
// after start-up: a benchmark's slow start that fills the plots before the
// crate triggers at rate), seed=N, repeat=1 (every event of a board carries the
// samples of the one before unless its settings changed, so a block read
// costs a copy: for benchmarks of the readout), and faults for the boards of
// one slot S:
// openfail=S, statusfail=S, tempfail=S, blockfail=S, badtrailer=S,
// shortread=S:WORDS, longread=S:WORDS, writefail=S:ADDRESS[:VALUE],
// readfail=S:ADDRESS (every read of that register fails), slot=S:REPORTED,
// norun=S, runstuck=S, readystuck=S, readylag=S:MS, and the flash's:
// flashid=S:VALUE, flashbusy=S (never idle),
// flashlatency=S:ERASE_US:PROGRAM_US, flashpolls=S:N. Register values the
// boards of slot S report in place of their own: fwrev=S:VALUE (the firmware
// revision word; V1.4 of 15 March 2024 by default) and temp=S:VALUE (the
// temperature word, readings in bits 7..0 and 23..16; 38 + S and 41 + S by
// default). Numbers are decimal or 0x-hexadecimal.
// With no board entries the crate has the three default boards.
#pragma once

#include "platform/sim_flash.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SimBoardId {
    uint32_t linkType = 0;
    uint32_t linkArg = 0;
    uint32_t node = 0;
    bool operator==(const SimBoardId&) const = default;
};

struct SimWriteFault {
    uint32_t address = 0;
    std::optional<uint32_t> value; // any value when empty
    int code = 0;
};

struct SimReadFault {
    uint32_t address = 0;
    int code = 0;
};

struct SimFaults {
    int openError = 0;
    int statusError = 0;      // reads of the status register
    int temperatureError = 0; // reads of the temperature register
    int blockError = 0;
    uint32_t blockShort = 0;  // words fewer than the event
    uint32_t blockLong = 0;   // words reported past those asked for (never written)
    bool badTrailer = false;
    std::vector<SimWriteFault> writeFaults;
    std::vector<SimReadFault> readFaults;
    std::optional<uint32_t> slotOverride; // slot the status register reports
    bool runNeverSet = false;
    bool runStuck = false;    // RUN stays once set
    bool readyStuck = false;  // READY always set
    uint32_t readyLagMs = 0;  // READY only this long after the trigger
    SimFlashFaults flash;
    // Read back in place of the board's own values.
    std::optional<uint32_t> firmwareRevision;
    std::optional<uint32_t> temperature;
    bool multiWriteHidesErrors = false; // a multi-register write returns 0 whatever its codes
};

struct SimBoardSpec {
    SimBoardId id;
    uint32_t slot = 0;
    SimFaults faults;
};

struct SimCrateConfig {
    static constexpr double kDefaultTriggerRate = 5.0;
    static constexpr double kMaxTriggerRate = 100000.0;

    std::vector<SimBoardSpec> boards;
    double triggerRate = kDefaultTriggerRate;
    // The rate of the first warmupMs after the crate is built.
    double warmupRate = 0;
    uint32_t warmupMs = 0;
    uint64_t seed = 1;
    bool repeatSamples = false;
};

// Three boards on optical link 0, nodes 0 to 2, in slots 0 to 2.
SimCrateConfig DefaultSimCrateConfig();

// Reads the TOVRIN_SIM_CRATE text; false with a message on any error.
bool ParseSimCrateConfig(std::string_view text, SimCrateConfig& config, std::string& error);
