/*
 * Drives the engine's text interface, Set(path, value, reason), and checks what it accepts, what
 * it writes to the simulated boards and what reason it gives. Apply plants a known status message,
 * calls Set and returns its result, so a table row can tell an untouched message from a new one.
 * The crate's call log, filtered by calling thread and node, shows the register writes a setting
 * caused. Checks run in a fixed order: a working acquisition thread, then boards in error, then
 * the path's own rules, where a running acquisition is tested before the slot. Other tests cover
 * settings that meet a running analysis task and the freezing of waves.
 */
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "platform/thread_id.h"
#include "tests/acquisition/daq_test_util.h"
#include "core/string_format.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Words = std::vector<std::pair<uint32_t, uint32_t>>; // address, value

const char* kOneLink = R"({"links": [{"type": "PCI", "arg": 0}]})";
// Seeded as the status before a Set. Finding it again in the reason shows that Set left no message
// of its own.
const char* kUnchanged = "previous reason";

// The Write32 calls of this thread, for the board at node.
Words MyWrites(uint32_t node)
{
    Words out;
    // The engine's acquisition thread may call the same crate, so calls are matched to the thread
    // that runs the test and Set.
    const uint32_t me = GetCurrentThreadId();
    for (const SimCall& c : ProcessSimCrate().CallLog())
        if (c.thread == me && c.op == SimOp::Write32 && c.board.node == node)
            out.emplace_back(c.address, c.value);
    return out;
}

std::vector<uint32_t> MyReads(uint32_t node)
{
    std::vector<uint32_t> out;
    const uint32_t me = GetCurrentThreadId();
    for (const SimCall& c : ProcessSimCrate().CallLog())
        if (c.thread == me && c.op == SimOp::Read32 && c.board.node == node)
            out.push_back(c.address);
    return out;
}

void SetStatus(DaqEngine& d, const char* text)
{
    // The status is shared with the acquisition thread, so it is changed under hwlock.
    std::lock_guard hold(d->hwlock);
    d->status = text;
}

struct Outcome {
    bool done;
    std::string reason;
};

// The reason starts out empty, so kUnchanged in the outcome means that Set copied out the engine's
// current status, which it does on success too.
Outcome Apply(DaqEngine& d, const char* path, const char* value)
{
    SetStatus(d, kUnchanged);
    Outcome o;
    o.done = d->Set(path, value, o.reason);
    return o;
}

// Boards in slots 0, 1 and 2 (nodes 0 to 2), the acquisition thread
// running on the manual clock.
class MinicrateSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ASSERT stops the test here, because without a running thread Set refuses each path and
        // the later checks would mean nothing.
        ASSERT_TRUE(d.found);
        ASSERT_TRUE(d->DaqThreadRunning());
    }

    DaqEngine d{"1:0:0=0,1:0:1=1,1:0:2=2", kOneLink, "settings_data"};
};

TEST_F(MinicrateSettings, BoardPathsWriteTheirRegisters)
{
    // A DAC word holds the channel in bits 16 and up and the value times 16 below. B at 112 gives
    // 1 << 16 | 1792 = 0x10700, and D at 4095.9375 gives 3 << 16 | 65535 = 0x3FFFF. The product is
    // cut towards zero before the range check, so -0.01 is taken as 0, while -1 and 4096 fall
    // outside.
    const uint32_t buffer = A_ControlReg, post = A_PostTrigger, dac = write_dac, rele = A_RELE;
    // The rows share one engine, so their order matters: control bits pile up from 0x3 through
    // 0x83 and 0x183 to 0x583. Booleans count as set just for the exact text "true", so "TRUE"
    // leaves force_run off and "yes" clears the test pattern, giving 0x483. Buffer 8 then replaces
    // the low four bits, giving 0x488. Of the value only those four bits are looked at: 19 is
    // taken as 3, and -1 as 15, which is refused.
    struct Case {
        const char* path;
        const char* value;
        bool done;
        // For DAC rows the message appears even on success, and also for the unknown channel E,
        // because it is stored before the channel letter is looked at. A success is told by done,
        // not by this text.
        const char* reason; // the status message afterwards
        // Compared in order and in full. Relay codes such as 0x60030 need two writes, the word
        // 0x30005 first; codes of the form 0x3xxxx go out directly.
        Words writes;       // to slot 2's board
    } cases[] = {
        {"boards.2.control.buffer", "3", true, kUnchanged, {{buffer, 0x3}}},
        {"boards.2.control.buffer", "19", true, kUnchanged, {{buffer, 0x3}}}, // the low four bits
        {"boards.2.control.buffer", "9", false, "Invalid value", {}},
        {"boards.2.control.buffer", "13", false, "Invalid value", {}},
        {"boards.2.control.buffer", "-1", false, "Invalid value", {}},
        {"boards.2.control.inibit_trigger", "true", true, kUnchanged, {{buffer, 0x83}}},
        {"boards.2.control.test_pattern", "true", true, kUnchanged, {{buffer, 0x183}}},
        {"boards.2.control.tt_link_prop_en", "true", true, kUnchanged, {{buffer, 0x583}}},
        {"boards.2.control.force_run", "TRUE", true, kUnchanged, {{buffer, 0x583}}},
        {"boards.2.control.test_pattern", "yes", true, kUnchanged, {{buffer, 0x483}}},
        {"boards.2.control.buffer", "8", true, kUnchanged, {{buffer, 0x488}}},
        {"boards.2.post_trigger", "40", true, kUnchanged, {{post, 40}}},
        {"boards.2.post_trigger", "12abc", true, kUnchanged, {{post, 12}}},
        {"boards.2.post_trigger", "-1", true, kUnchanged, {{post, 0xFFFFFFFF}}},
        {"boards.2.post_trigger", "99999999999", true, kUnchanged, {{post, 0x7FFFFFFF}}},
        // "Hardware ERROR" is stored before a DAC write, whatever follows.
        {"boards.2.dac.B", "112", true, "Hardware ERROR", {{dac, 0x10700}}},
        {"boards.2.dac.A", "0", true, "Hardware ERROR", {{dac, 0x00000}}},
        {"boards.2.dac.D", "4095.9375", true, "Hardware ERROR", {{dac, 0x3FFFF}}},
        {"boards.2.dac.C", "-0.01", true, "Hardware ERROR", {{dac, 0x20000}}},
        {"boards.2.dac.C", "4096", false, "Invalid value", {}},
        {"boards.2.dac.C", "-1", false, "Invalid value", {}},
        {"boards.2.dac.C", "1e999", false, "Invalid value", {}},
        {"boards.2.dac.E", "5", false, "Hardware ERROR", {}},
        {"boards.2.test_pulse", "0x30006", true, kUnchanged, {{rele, 0x30006}}},
        {"boards.2.test_pulse", "196617", true, kUnchanged, {{rele, 0x30009}}},
        {"boards.2.test_pulse", "0x60030", true, kUnchanged, {{rele, 0x30005}, {rele, 0x60030}}},
        {"boards.2.test_pulse", "0x50030", true, kUnchanged, {{rele, 0x30005}, {rele, 0x50030}}},
        {"singleshot.2", "65536", true, kUnchanged, {{A_Signals, 0x10000}}},
        {"boards..2.post_trigger.x", "7", true, kUnchanged, {{post, 7}}},
        // No board, or too few components: nothing is touched.
        {"boards.5.post_trigger", "1", false, "No board in slot 5", {}},
        {"boards.-1.test_pulse", "0x30006", false, "No board in slot 4294967295", {}},
        {"boards.4294967298.dac.A", "1", false, "No board in slot 2147483647", {}},
        {"singleshot.9", "2", false, "No board in slot 9", {}},
        {"boards.2", "1", false, kUnchanged, {}},
        {"boards.2.control", "1", false, kUnchanged, {}},
        {"boards.2.dac", "1", false, kUnchanged, {}},
        {"boards.2.control.Buffer", "1", false, kUnchanged, {}},
        {"Boards.2.post_trigger", "1", false, kUnchanged, {}},
    };
    // Number parsing shows in the rows: trailing text is dropped ("12abc" is 12), and too large a
    // number is held at 2147483647, also as a slot. A slot of -1 is reported as unsigned. Empty
    // path components are skipped and surplus ones ignored, so "boards..2.post_trigger.x" still
    // sets the post trigger.
    for (const Case& c : cases) {
        // Clearing the log for each row ties the writes found below to that row's Set.
        ProcessSimCrate().ClearCallLog();
        const Outcome o = Apply(d, c.path, c.value);
        EXPECT_EQ(o.done, c.done) << c.path << " " << c.value;
        EXPECT_EQ(o.reason, c.reason) << c.path << " " << c.value;
        EXPECT_EQ(d->StatusMessage(), c.reason) << c.path << " " << c.value;
        EXPECT_EQ(MyWrites(2), c.writes) << c.path << " " << c.value;
        EXPECT_TRUE(MyWrites(0).empty() && MyWrites(1).empty()) << c.path << " " << c.value;
    }
    // The cache holds the last accepted value of each setting; the refused rows left no trace in
    // it.
    const BOARDINFO b = d.Board(2);
    EXPECT_EQ(b.control, 0x488u);
    // From the odd path "boards..2.post_trigger.x", the last post trigger row.
    EXPECT_EQ(b.posttrigger, 7u);
    EXPECT_EQ(b.dac[0], 0u);
    EXPECT_EQ(b.dac[1], 1792u);
    // The -0.01 row, cut to 0; the refused 4096, -1 and 1e999 that followed did not replace it.
    EXPECT_EQ(b.dac[2], 0u);
    EXPECT_EQ(b.dac[3], 65535u);
    // The requested code is cached, not the 0x30005 written before it.
    EXPECT_EQ(b.testpulse, 0x50030u);
    EXPECT_FALSE(b.error);
    std::lock_guard hold(d->hwlock);
    EXPECT_EQ(d->boards.size(), 3u); // no entry made for a slot without a board
}

TEST_F(MinicrateSettings, AFailedWriteKeepsTheCachedValueAndGivesTheCode)
{
    // A fault names a register, optionally a word, and the code to return; nullopt leaves the word
    // open. The relay's fault is tied to the internal word, the first of the two writes.
    SimFaults f;
    f.writeFaults.push_back({A_PostTrigger, std::nullopt, kCommBusError});
    f.writeFaults.push_back({write_dac, std::nullopt, kCommBusError});
    f.writeFaults.push_back({A_RELE, TESTPULSE_INTERNAL, kCommBusError});
    f.writeFaults.push_back({A_ControlReg, std::nullopt, kCommBusError});
    ASSERT_TRUE(ProcessSimCrate().SetFaults(SimBoardId{kLinkOpticalA3818, 0, 1}, f));
    const std::string code = "Hardware ERROR " + std::to_string(kCommBusError);

    ProcessSimCrate().ClearCallLog();
    Outcome o = Apply(d, "boards.1.post_trigger", "33");
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.reason, code);
    // The cache takes the new value before the write is tried, so after a failure it can differ
    // from the board.
    EXPECT_EQ(d.Board(1).posttrigger, 33u);

    o = Apply(d, "boards.1.control.test_pattern", "true");
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.reason, code);
    EXPECT_EQ(d.Board(1).control, CONTROL_TEST_PATTERN);

    // A DAC failure gives no code; the value before masking stays cached.
    o = Apply(d, "boards.1.dac.C", "200");
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.reason, "Hardware ERROR");
    // 200 * 16 = 3200, without the channel bits that the written word carries.
    EXPECT_EQ(d.Board(1).dac[2], 3200u);

    // The relay's first write fails: the code is not written.
    o = Apply(d, "boards.1.test_pulse", "0x60030");
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.reason, code);
    EXPECT_EQ(d.Board(1).testpulse, 0x60030u);
    // Failed calls are logged as well, so this lists the attempts. The relay appears once: after
    // the failed first write the second is not tried.
    EXPECT_EQ(MyWrites(1), (Words{{A_PostTrigger, 33}, {A_ControlReg, CONTROL_TEST_PATTERN},
                               {write_dac, 0x20000 | 3200}, {A_RELE, TESTPULSE_INTERNAL}}));
    // A failed write does not put the board in error.
    EXPECT_FALSE(d.Board(1).error);
    // A board in error would make Set refuse this path too, so its success confirms the check
    // above.
    EXPECT_TRUE(d->Set("one_plot", "true"));
}

TEST_F(MinicrateSettings, TestPulseWaitsForTheRelayBetweenItsWrites)
{
    std::vector<uint32_t> waits;
    // The hook stands in for the real wait. It must move the manual clock itself, or both writes
    // would carry the same crate time.
    d->setwait = [&](uint32_t ms) {
        waits.push_back(ms);
        ProcessSimCrate().AdvanceClock(ms);
    };
    LogTail log;
    ProcessSimCrate().ClearCallLog();
    int32_t handle = d.Board(0).handle;
    ASSERT_TRUE(d->Set("boards.0.test_pulse", "0x60030"));
    EXPECT_EQ(waits, std::vector<uint32_t>{100});
    std::vector<uint64_t> at;
    for (const SimCall& c : ProcessSimCrate().CallLog())
        if (c.op == SimOp::Write32 && c.address == A_RELE)
            at.push_back(c.crateTimeNs);
    ASSERT_EQ(at.size(), 2u);
    // 100 ms in the nanoseconds of the call log: the wait lies between the two writes, not before
    // or after them.
    EXPECT_EQ(at[1] - at[0], 100u * 1000000);
    EXPECT_TRUE(log.Contains(StringFormat("test_pulse[0]=00060030\t%08X\n", handle))) << log.Text();

    waits.clear();
    // The internal word itself is a single write, so there is nothing to wait for.
    ASSERT_TRUE(d->Set("boards.0.test_pulse", "0x30005"));
    EXPECT_TRUE(waits.empty());
}

TEST_F(MinicrateSettings, SingleShotReadsTheBoardBackAfterArmingOrRelease)
{
    // The addresses are compared in this order, so a change in the read sequence shows here.
    const std::vector<uint32_t> readBack = {
        A_ControlReg, A_PostTrigger, A_DAC_A, A_DAC_B, A_DAC_C, A_DAC_D, A_Temperature, A_RELE};
    struct Case {
        const char* value;
        uint32_t word;
        // The two low bits decide: 65539 is 0x10003 and reads back, while 0x10000, 0x20000 and 0
        // have both bits clear and do not.
        bool readsBack;
    } cases[] = {{"2", 2, true}, {"1", 1, true}, {"65536", 0x10000, false}, {"65539", 0x10003, true},
        {"0", 0, false}, {"131072", 0x20000, false}};
    for (const Case& c : cases) {
        ProcessSimCrate().ClearCallLog();
        EXPECT_TRUE(d->Set("singleshot.1", c.value)) << c.value;
        EXPECT_EQ(MyWrites(1), (Words{{A_Signals, c.word}})) << c.value;
        EXPECT_EQ(MyReads(1), c.readsBack ? readBack : std::vector<uint32_t>{}) << c.value;
    }
}

TEST_F(MinicrateSettings, EngineAndDisplaySettingsWithTheirBounds)
{
    // Reasons are compared to the letter, and seldata's "Invalid Value" differs from the others in
    // its capital V. Numbers are limited before the range check, so 4294967299 is refused rather
    // than wrapped into channel 3. Slots run from 0 to 8, where 8 is accepted even though the
    // crate has boards in 0 to 2: a selection is not checked against the boards present.
    struct Case {
        const char* path;
        const char* value;
        bool done;
        const char* reason;
    } cases[] = {
        {"soft_rate", "0.5", true, kUnchanged},
        {"soft_rate", "1e999", false, "Invalid value"},
        {"seldata", "1", true, kUnchanged},
        {"seldata", "2", false, "Invalid Value"},
        {"seldata", "-1", false, "Invalid Value"},
        {"write_file", "true", true, kUnchanged},
        {"trigger_mode", "7", true, kUnchanged}, // no range check
        {"selbrd.0", "8", true, kUnchanged},
        {"selbrd.1", "9", false, "Invalid value"},
        {"selbrd.2", "0", false, "Invalid value"},
        {"selch.1", "63", true, kUnchanged},
        {"selch.1", "64", false, "Invalid value"},
        {"selch.1", "-1", false, "Invalid value"},
        {"selch.0", "4294967296", false, "Invalid value"},
        {"selch.0", "4294967299", false, "Invalid value"}, // not wrapped into 3
        {"num_fft", "0", false, "Invalid value"},
        {"num_fft", "33", false, "Invalid value"},
        {"num_fft", "32", true, kUnchanged},
        {"fft_average", "true", true, kUnchanged},
        {"seltrgbrd", "8", true, kUnchanged},
        {"seltrgbrd", "9", false, "Invalid value"},
        {"seltrgch.0", "63", true, kUnchanged},
        {"seltrgch.1", "64", false, "Invalid value"},
        {"seltrgch.2", "1", false, "Invalid value"},
        {"delaytrg", "5", true, kUnchanged},
        {"delaytrg", "6", false, "Invalid value"},
        {"leveltrg", "2047", true, kUnchanged},
        {"leveltrg", "2048", false, "Invalid value"},
        {"leveltrg", "-1", false, "Invalid value"},
        {"selchtrg", "1", true, kUnchanged},
        {"selchtrg", "2", false, "Invalid value"},
        {"seltrgmode", "1", true, kUnchanged},
        {"seltrgmode", "2", false, "Invalid value"},
        {"falledge", "true", true, kUnchanged},
        {"one_plot", "true", true, kUnchanged},
        {"stop_live", "false", true, kUnchanged},
        // Names compared exactly; the reason stays.
        {"One_plot", "true", false, kUnchanged},
        {"frobnicate", "1", false, kUnchanged},
        {"", "1", false, kUnchanged},
        {"selbrd", "1", false, kUnchanged},
    };
    // As the rows share the engine, the checks after the loop see the last accepted value of each
    // setting.
    for (const Case& c : cases) {
        const Outcome o = Apply(d, c.path, c.value);
        EXPECT_EQ(o.done, c.done) << c.path << " " << c.value;
        EXPECT_EQ(o.reason, c.reason) << c.path << " " << c.value;
    }
    // The 0.5 was accepted but raised to 1, with a period of 1000 / 1; the refused 1e999 changed
    // nothing.
    EXPECT_EQ(d->soft_rate, 1.0);
    EXPECT_EQ(d->trigger_period, 1000u);
    EXPECT_EQ(d->seldata, 1);
    EXPECT_TRUE(d->write_file);
    EXPECT_EQ(d->trigger_mode, 7);
    EXPECT_EQ(d->selbrd[0], 8);
    // Still the starting value, as 9 was refused. The same goes for selch[0] and seltrgch[1]
    // below.
    EXPECT_EQ(d->selbrd[1], 0);
    EXPECT_EQ(d->selch[0], 0);
    EXPECT_EQ(d->selch[1], 63);
    EXPECT_EQ(d->num_fft, 32);
    EXPECT_TRUE(d->fft_average);
    EXPECT_EQ(d->trigger.seltrgbrd, 8u);
    EXPECT_EQ(d->trigger.seltrgch[0], 63u);
    EXPECT_EQ(d->trigger.seltrgch[1], 1u);
    EXPECT_EQ(d->trigger.delaytrg, 5);
    EXPECT_EQ(d->trigger.leveltrg, 2047);
    EXPECT_EQ(d->trigger.selchtrg, 1u);
    EXPECT_EQ(d->trigger.seltrgmode, 1);
    EXPECT_TRUE(d->trigger.falledge);
    EXPECT_TRUE(d->one_plot);
    EXPECT_FALSE(d->stop_live);
    // The depth reaches both accumulators, which have their own locks.
    for (CTraceAccumulator& a : d->accum) {
        std::lock_guard hold(a.lock);
        EXPECT_EQ(a.depth, 32u);
    }

    // The rate is held between 1 and 50 and the period is 1000 / rate with the fraction cut: 7.5
    // gives 133. Text without a number and "nan" end at the lower bound instead of being refused.
    struct Rate {
        const char* value;
        double rate;
        uint64_t period;
    } rates[] = {{"200", 50.0, 20}, {"7.5", 7.5, 133}, {"nan", 1.0, 1000}, {"abc", 1.0, 1000}};
    for (const Rate& r : rates) {
        EXPECT_TRUE(d->Set("soft_rate", r.value)) << r.value;
        EXPECT_EQ(d->soft_rate, r.rate) << r.value;
        EXPECT_EQ(d->trigger_period, r.period) << r.value;
    }
}

TEST_F(MinicrateSettings, SelectionAndDepthEmptyTheAccumulators)
{
    // Adds one trace to each accumulator, with a transform of 2^12 = 4096 points to match its
    // length.
    auto fill = [&] {
        std::vector<int32_t> trace(4096, 100);
        CFft_int fft;
        fft.Init(12, 2.5e6, 4096.0);
        for (CTraceAccumulator& a : d->accum)
            a.Add(trace.data(), trace.size(), fft);
    };
    auto held = [&](int t) {
        std::lock_guard hold(d->accum[t].lock);
        return d->accum[t].traces.size();
    };
    fill();
    // Changing one selection empties just the accumulator of that index; index 0 keeps its trace
    // until its own channel changes.
    ASSERT_TRUE(d->Set("selbrd.1", "2"));
    EXPECT_EQ(held(0), 1u);
    EXPECT_EQ(held(1), 0u);
    ASSERT_TRUE(d->Set("selch.0", "5"));
    EXPECT_EQ(held(0), 0u);
    fill();
    // The depth and the averaging switch concern both selections, so both are emptied.
    ASSERT_TRUE(d->Set("num_fft", "4"));
    EXPECT_EQ(held(0) + held(1), 0u);
    EXPECT_EQ(d->accum[1].depth, 4u);
    fill();
    ASSERT_TRUE(d->Set("fft_average", "false"));
    EXPECT_EQ(held(0) + held(1), 0u);
    // Switching the averaging off empties the accumulators but leaves the depth at 4.
    EXPECT_EQ(d->accum[0].depth, 4u);
    // A refused selection leaves them.
    fill();
    EXPECT_FALSE(d->Set("selch.0", "64"));
    EXPECT_EQ(held(0), 1u);
}

TEST_F(MinicrateSettings, RunningRefusesTheRunAndControlSettingsOnly)
{
    // Set directly, without starting a run, so that the refusal is tested on its own. It is taken
    // back at the end, before the fixture is torn down.
    d->running = true;
    // Slot 9 has no board, yet the reason is the running acquisition: that check comes before the
    // slot lookup.
    for (const char* path : {"run_number", "write_file", "trigger_mode", "boards.1.control.buffer",
             "boards.1.control.force_run", "boards.9.control.test_pattern"}) {
        ProcessSimCrate().ClearCallLog();
        const Outcome o = Apply(d, path, "1");
        EXPECT_FALSE(o.done) << path;
        EXPECT_EQ(o.reason, "Daq is Running") << path;
        EXPECT_TRUE(MyWrites(1).empty()) << path;
    }
    EXPECT_EQ(d->trigger_mode, 0);
    EXPECT_FALSE(d->write_file);
    ProcessSimCrate().ClearCallLog();
    EXPECT_TRUE(d->Set("boards.1.post_trigger", "9"));
    EXPECT_TRUE(d->Set("boards.1.dac.A", "1"));
    EXPECT_TRUE(d->Set("selch.0", "3"));
    EXPECT_TRUE(d->Set("soft_rate", "10"));
    // Post trigger and DAC stay open during a run and reach the board: 1 * 16 on channel A, whose
    // channel bits are 0, is the word 16. The selection and the rate write nothing to it.
    EXPECT_EQ(MyWrites(1), (Words{{A_PostTrigger, 9}, {write_dac, 16}}));
    d->running = false;
}

TEST_F(MinicrateSettings, ABoardInErrorRefusesEveryPathAfterTheThreadCheck)
{
    {
        // The boards are shared with the acquisition thread, so the flags are set under hwlock.
        std::lock_guard hold(d->hwlock);
        d->boards.at(2).error = true;
        d->boards.at(1).error = true;
    }
    // Even a path to the healthy board 0, an unknown name and an empty one get the same refusal,
    // as the check precedes any look at the path.
    for (const char* path : {"one_plot", "boards.0.post_trigger", "selch.0", "frobnicate", ""}) {
        const Outcome o = Apply(d, path, "true");
        EXPECT_FALSE(o.done) << path;
        EXPECT_EQ(o.reason, "Hadware ERROR board 1") << path; // the first in slot order
    }
    // The refused "true" was not stored.
    EXPECT_FALSE(d->one_plot);

    // Resume clears the errors: paths are taken again.
    ASSERT_TRUE(d->Resume());
    EXPECT_TRUE(d->Set("one_plot", "true"));
}

TEST(MinicrateSettingsThread, RefusedWithoutARunningAcquisitionThread)
{
    // No thread started, and no board found: every path, an unknown one
    // included, before any other check.
    {
        CrateScope crate("1:0:0=0");
        COrvaneMinicrate e;
        e.start_daq_thread = false;
        CJson doc = ParseJson(kOneLink);
        ASSERT_TRUE(e.Init(doc));
        // With a board in error as well, the reason shows which check comes first.
        e.boards.at(0).error = true;
        for (const char* path : {"one_plot", "frobnicate", "boards.0.post_trigger"}) {
            std::string reason;
            EXPECT_FALSE(e.Set(path, "1", reason)) << path;
            EXPECT_EQ(reason, "Hadware Daq not working") << path;
        }
    }
    {
        CrateScope crate("1:0:0=0");
        COrvaneMinicrate e;
        // No links, so Init finds no board and fails; Set must still answer with a reason.
        CJson doc = ParseJson(R"({"links": []})");
        EXPECT_FALSE(e.Init(doc));
        std::string reason;
        EXPECT_FALSE(e.Set("one_plot", "true", reason));
        EXPECT_EQ(reason, "Hadware Daq not working");
    }
    // Ended: after Close, and after an error ended the thread.
    {
        DaqEngine d("1:0:0=0", kOneLink);
        ASSERT_TRUE(d->Set("one_plot", "true"));
        d->Close();
        std::string reason;
        EXPECT_FALSE(d->Set("one_plot", "false", reason));
        EXPECT_EQ(reason, "Hadware Daq not working");
    }
    {
        DaqEngine d("1:0:0=0", kOneLink);
        // Hold parks the acquisition thread, and Release(true) lets it go on into an error that
        // ends it. The end comes on that thread's own time, so the test waits for it before
        // calling Set.
        ASSERT_TRUE(d.clock.Hold());
        d.clock.Release(true);
        ASSERT_TRUE(WaitUntil([&] { return !d->DaqThreadRunning(); }));
        std::string reason;
        EXPECT_FALSE(d->Set("one_plot", "true", reason));
        EXPECT_EQ(reason, "Hadware Daq not working");
    }
}

class MinicrateRunNumber : public MinicrateSettings {
protected:
    // A single character is enough: the search looks at names, not contents.
    void File(const char* name) { std::ofstream(d.folder / name) << "x"; }
};

TEST_F(MinicrateRunNumber, ChecksTheDataFolderThenTheRange)
{
    File("Run000005_000000");
    File("xRun000007_12.bak"); // searched anywhere in a name
    File("Run000008_");        // no event number: not a run file
    // This does not block run 9, because its number is not padded to six digits. The event number
    // may be shorter, as 12 is in the name above.
    File("Run9_000001");
    struct Case {
        const char* value;
        bool done;
        const char* reason;
        // A refused value leaves the number of the last accepted row, which is why 999999 repeats.
        uint32_t run; // afterwards
    } cases[] = {
        {"5", false, "Run number 5 already exist", 0},
        {"7", false, "Run number 7 already exist", 0},
        {"8", true, kUnchanged, 8},
        {"9", true, kUnchanged, 9},
        {"6abc", true, kUnchanged, 6},
        {"999999", true, kUnchanged, 999999},
        {"1000000", false, "Run number 1000000 invalid value", 999999},
        {"-1", false, "Run number -1 invalid value", 999999},
        {"4294967301", false, "Run number 2147483647 invalid value", 999999},
        {"abc", true, kUnchanged, 0},
    };
    // The first rows are refused and expect 0 afterwards, so the start value is fixed here.
    d->run_number = 0;
    // 4294967301 is held at 2147483647 and refused; wrapped to 32 bits it would have been 5. "abc"
    // reads as 0, which is in range.
    for (const Case& c : cases) {
        const Outcome o = Apply(d, "run_number", c.value);
        EXPECT_EQ(o.done, c.done) << c.value;
        EXPECT_EQ(o.reason, c.reason) << c.value;
        EXPECT_EQ(d->run_number, c.run) << c.value;
    }
}

TEST_F(MinicrateRunNumber, AMissingDataFolderIsTheReason)
{
    const std::string expected = "Data folder  " + d.folder.string() + " not exist";
    // 1000000 is also out of range, so the message shows which check runs first.
    std::filesystem::remove_all(d.folder);
    Outcome o = Apply(d, "run_number", "1000000"); // the folder is looked at first
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.reason, expected);
    // Something that is not a folder stands there.
    std::ofstream(d.folder) << "x";
    o = Apply(d, "run_number", "3");
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.reason, expected);
    EXPECT_EQ(d->run_number, 0u);
}

TEST(MinicrateTriggerSettings, TakeEffectAfterTheModelsRunningTask)
{
    // The acquisition thread parked outside every lock; an analysis task of
    // slot 2 runs the model on a step from 100 to 1000 at sample 100 and is
    // held before it draws the slope, with delay 1 and level 10 used so far.
    DaqEngine d("1:0:0=0", kOneLink);
    ASSERT_TRUE(d.found);
    // The parked thread holds no lock, so a busy hwlock further down can be put down to the
    // setter.
    ASSERT_TRUE(d.clock.Hold());
    CTriggerEmulator& t = d->trigger;
    t.seltrgbrd = 2;
    t.seltrgch[0] = 5;
    // Tries the lock and gives it back at once; the calling thread must not hold hwlock itself.
    auto hwlockBusy = [&] {
        if (!d->hwlock.try_lock())
            return true;
        d->hwlock.unlock();
        return false;
    };
    const std::pair<const char*, const char*> settings[] = {{"delaytrg", "5"}, {"leveltrg", "20"}, {"falledge", "true"}};
    for (const auto& [path, value] : settings) {
        // The start values are restored for each setting, so a round tests one change alone.
        t.delaytrg = 1;
        t.leveltrg = 10;
        t.falledge = false;
        // Cleared so that the wait below sees this round's trigger, not the last one's.
        t.found = false;
        PackEvent(d->records[2], 0, [](uint32_t, uint32_t i) { return i < 100 ? 100 : 1000; });
        std::atomic<bool> finished{false};
        std::thread setter;
        {
            // Holding the slope's lock stops the model between finding the trigger and drawing,
            // the moment at which a changed setting would mix two configurations in one event.
            lib::unique_lock slopeHeld(*t.slope->lock);
            {
                std::lock_guard hold(d->hwlock);
                // The task is stored in boardtask under hwlock, so that a Set taking hwlock
                // afterwards finds it there and can wait for it.
                d->boardtask[2] = std::async(std::launch::async, [&] { return d->DaqElaborate(2); }).share();
            }
            ASSERT_TRUE(WaitUntil([&] { return t.found.load(); })) << path;
            // The init captures copy path and value, because C++17 does not allow capturing
            // structured bindings by name.
            setter = std::thread([&, path = path, value = value] {
                EXPECT_TRUE(d->Set(path, value)) << path;
                finished = true;
            });
            // Either the setting is made, or Set waits for the task.
            ASSERT_TRUE(WaitUntil([&] { return finished || hwlockBusy(); })) << path;
        }
        // The slope's lock is released by the end of the block above. Joining inside it would
        // hang: Set may wait for the task, and the task waits for that lock.
        setter.join();
        d->WaitBoardTasks();
        // The event is drawn whole with the settings it was found with.
        const std::vector<libimg::point>& slope = t.slope->points.storage;
        const std::vector<libimg::point>& armed = t.armedplot->points.storage;
        ASSERT_EQ(slope.size(), 4096u) << path;
        // x counts from the trigger at sample 100. With delay 1 the slope at 101 is 1000 - 1000 =
        // 0; with delay 5 it would compare with sample 96 and give 900. The armed value 10 in the
        // same way shows the old level, not 20.
        EXPECT_EQ(slope[101], (libimg::point{1, 0})) << path;
        EXPECT_EQ(armed[100], (libimg::point{0, 10})) << path;
    }
    // The last round restored delay and level and then set the edge, so just the edge differs.
    EXPECT_EQ(t.delaytrg, 1);
    EXPECT_EQ(t.leveltrg, 10);
    EXPECT_TRUE(t.falledge);
}

TEST(MinicrateStopLive, FreezesTheWavesOfWholeEventsOnceUntilReleased)
{
    DaqEngine d("1:0:0=0,1:0:1=1", R"({"links": [{"type": "PCI", "arg": 0}],
        "boards": [{"control": {"buffer": 512}}, {"control": {"buffer": 64}}]})");
    ASSERT_TRUE(d.found);
    d.StartRun();
    uint32_t events = 0;
    // The next event, its analysis ended: the waves stay until the next one.
    auto next = [&] {
        // The count goes up by one with each trigger, so the wait ends with this event. Waiting
        // for the analysis too keeps the waves from changing under the comparisons.
        ProcessSimCrate().FireTrigger();
        ASSERT_TRUE(d.Events(++events));
        d->WaitBoardTasks();
    };
    auto frozenIsWave = [&](uint32_t slot) {
        const _HISTOGDATA& b = d->histog[slot];
        // Compares the whole array, samples beyond the board's event length included.
        return std::memcmp(b.frozenwave, b.wave, sizeof(b.wave)) == 0;
    };
    next();
    // The configuration gives the buffer as a sample count, 512 and 64, and the frozen counts
    // follow each board's own length.
    ASSERT_TRUE(d->Set("stop_live", "true"));
    EXPECT_TRUE(d->stop_live);
    EXPECT_EQ(d->histog[0].frozencount, 512u);
    EXPECT_EQ(d->histog[1].frozencount, 64u);
    EXPECT_EQ(d->histog[2].frozencount, 4096u); // no board: its record has code 0
    EXPECT_TRUE(frozenIsWave(0) && frozenIsWave(1));
    // Guards against two empty arrays passing as equal.
    EXPECT_NE(d->histog[0].frozenwave[3][10], 0);

    // The new event overwrites the live waves while the frozen copy stays, so the two now differ.
    // That difference is what makes a second copy visible below.
    next();
    ASSERT_FALSE(frozenIsWave(0));
    ASSERT_TRUE(d->Set("stop_live", "true")); // already frozen: no new copy
    EXPECT_FALSE(frozenIsWave(0));
    ASSERT_TRUE(d->Set("stop_live", "false"));
    EXPECT_FALSE(d->stop_live);
    // Releasing neither refreshes nor clears the frozen copy; the next change to "true" takes a
    // new one.
    EXPECT_FALSE(frozenIsWave(0));
    ASSERT_TRUE(d->Set("stop_live", "true"));
    EXPECT_TRUE(frozenIsWave(0) && frozenIsWave(1));
}

TEST(MinicrateSetParamList, ListsEveryParameterWithItsHint)
{
    const std::string& text = COrvaneMinicrate::SetParamList();
    // The text is compared exactly, so spaces count too: names are padded to 40 characters, and
    // the trigger_mode line ends in a space. The buffer hint matches the codes used above, where
    // each step halves the length and code 3 means 512 samples.
    const std::string expected = "\nParameter of Set command:\n"
                                 "write_file                              <bool> , true/false\n"
                                 "run_number                              <number>\n"
                                 "trigger_mode                            <number>, 0=external, 1=software \n"
                                 "selbrd.0                                <number>\n"
                                 "selbrd.1                                <number>\n"
                                 "selch.0                                 <number>\n"
                                 "selch.1                                 <number>\n"
                                 "boards.<0/8>.control.buffer             <number> , 0=4096 1=2048 .....\n"
                                 "boards.<0/8>.control.force_run          <bool>\n"
                                 "boards.<0/8>.control.inibit_trigger     <bool>\n"
                                 "boards.<0/8>.control.test_pattern       <bool>\n"
                                 "boards.<0/8>.control.tt_link_prop_en    <bool>\n"
                                 "boards.<0/8>.post_trigger               <number>\n"
                                 "boards.<0/8>.dac.A                      <number>\n"
                                 "boards.<0/8>.dac.B                      <number>\n"
                                 "boards.<0/8>.dac.C                      <number>\n"
                                 "boards.<0/8>.dac.D                      <number>\n"
                                 "boards.<0/8>.test_pulse                 <number>\n"
                                 "singleshot.<0/8>                        <number>\n";
    EXPECT_EQ(text, expected);
}

} // namespace
