// Helpers of the engine tests: the process's simulated crate rebuilt from a
// TOVRIN_SIM_CRATE text, configuration documents from JSON text, events
// packed into a record, and a data folder of the test's own.
#pragma once

#include "acquisition/board_registers.h"
#include "acquisition/run_file.h"
#include "core/json.h"
#include "platform/sim_crate.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The process's crate rebuilt with the boards of text and no external
// trigger, its call log on and empty for the scope's life; the log is off
// again afterwards, as other tests of the process expect.
class CrateScope {
public:
    explicit CrateScope(const std::string& text) { Use(text); }
    ~CrateScope()
    {
        ProcessSimCrate().EnableCallLog(false);
        ProcessSimCrate().ClearCallLog();
    }
    CrateScope(const CrateScope&) = delete;
    CrateScope& operator=(const CrateScope&) = delete;

    void Use(const std::string& text)
    {
        SimCrateConfig config;
        std::string error;
        EXPECT_TRUE(ParseSimCrateConfig(text + ";rate=0", config, error)) << error;
        SimCrate& crate = ProcessSimCrate();
        crate.Reconfigure(config);
        crate.EnableCallLog(true);
        crate.ClearCallLog();
    }
};

inline CJson ParseJson(const char* text)
{
    CJson doc;
    EXPECT_TRUE(doc.Parse(text)) << doc.error;
    return doc;
}

// The Write32 calls the crate saw for the board at node of link 0, as
// (address, value) pairs in order.
inline std::vector<std::pair<uint32_t, uint32_t>> Writes(SimCrate& crate, uint32_t node, uint32_t linkarg = 0)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const SimCall& c : crate.CallLog())
        if (c.op == SimOp::Write32 && c.board.node == node && c.board.linkArg == linkarg)
            out.emplace_back(c.address, c.value);
    return out;
}

inline size_t CountCalls(SimCrate& crate, SimOp op, uint32_t node, uint32_t address = 0)
{
    size_t n = 0;
    for (const SimCall& c : crate.CallLog())
        if (c.op == op && c.board.node == node && (op != SimOp::Read32 || c.address == address))
            ++n;
    return n;
}

// Fills the record's payload with an event of buffer code: sample(ch, i)
// for every channel and sample, marker bits in the unused nibbles, the
// trailer at its fixed place; flags: present, valid, code.
template <class F>
void PackEvent(BOARDRECORD& r, uint32_t code, F sample, uint32_t eventNumber = 0)
{
    std::memset(r.payload, 0, sizeof(r.payload));
    const uint32_t samples = SamplesPerChannel(code);
    r.payload[0] = eventNumber | 0xA0000000u;
    r.payload[1] = 0x1234;
    for (uint32_t i = 0; i < samples; ++i)
        for (uint32_t j = 0; j < 32; ++j)
            r.payload[2 + 32 * i + j] = 0x5000A000u | (uint32_t(sample(2 * j, i)) & 0xFFF)
                | ((uint32_t(sample(2 * j + 1, i)) & 0xFFF) << 16);
    r.payload[BOARDRECORD::kTrailerWord] = EVENT_TRAILER;
    r.flags = RECORD_BOARD_PRESENT | RECORD_EVENT_VALID | code;
}

// A fresh folder below the test's TMP.
inline std::filesystem::path FreshFolder(const std::string& name)
{
    const std::filesystem::path p = TestTmpDir() / name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}
