/*
 * Runs the minicrate engine against a simulated crate and checks what its setup and shutdown leave
 * behind. A crate text names the boards present, a JSON text gives the links and settings, and
 * Init turns both into open boards, register writes, prepared records and a run number. The tests
 * then compare the simulator's call log, the engine's public members, the log text and the
 * configuration, into which Init writes defaults and rounded values. The simulated crate is shared
 * by the whole process, so a test installs its crate before Init and reads the call log while that
 * crate is in place.
 */
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "tests/acquisition/engine_test_util.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>

namespace {

using Writes_t = std::vector<std::pair<uint32_t, uint32_t>>;

// One PCI link with arg 0 and no "boards" member, so the boards found on it are programmed from
// the defaults.
const char* kOneLink = R"({"links": [{"type": "PCI", "arg": 0}]})";

// Builds crate, engine and configuration and runs Init in one step. The wrapper's own members are
// reached with a dot and the engine's through operator->, so e.found is Init's result while
// e->found_mask belongs to the engine.
struct Engine {
    // Declared before the engine, so it is built first and destroyed last: the engine's destructor
    // calls Close, which must still find the simulated crate.
    CrateScope crate;
    std::unique_ptr<COrvaneMinicrate> e = std::make_unique<COrvaneMinicrate>();
    // Init edits this object in place. Tests read it back to see defaults and corrected values.
    CJson doc;
    bool found = false;

    // With a data folder of its own holding the files named.
    Engine(const char* boards, const char* config, const char* folder = nullptr,
        std::initializer_list<const char*> files = {})
        : crate(boards)
        , doc(ParseJson(config))
    {
        // The folder has to be filled and set before Init, which scans it for the next run number.
        if (folder) {
            const std::filesystem::path p = FreshFolder(folder);
            for (const char* f : files)
                std::ofstream(p / f).put('x');
            e->datafolder = p.wstring();
        }
        // Without the acquisition thread the call log holds just what Init and the test cause, and
        // the future of daqstop is left for a test to take; a promise gives its future out once.
        e->start_daq_thread = false;
        found = e->Init(doc);
    }
    COrvaneMinicrate* operator->() { return e.get(); }
    // Indexes "boards" by crate slot, not by the order in which boards were found.
    CJson& Board(int slot) { return doc.GetAt("boards").GetAt(slot); }
};

// The crate holds a board that could be opened, so an empty call log means the constructor made no
// attempt. The records and histograms cover slots 0 to 8, and the last sample of the last channel
// of slot 8 is read to check that the blocks are zeroed to their end.
TEST(MinicrateSetup, ConstructionTouchesNoHardware)
{
    CrateScope crate("1:0:0=0");
    COrvaneMinicrate e;
    EXPECT_TRUE(ProcessSimCrate().CallLog().empty());
    EXPECT_EQ(e.records.size(), 9u);
    EXPECT_EQ(e.histog.size(), 9u);
    EXPECT_EQ(e.records[4].flags, 0);
    EXPECT_EQ(e.histog[8].wave[63][4095], 0);
    ASSERT_EQ(e.fft.size(), 9u);
    EXPECT_EQ(e.fft[8].N, 4096u);
    EXPECT_FLOAT_EQ(e.fft[0].rate, 2.5e6f);
    EXPECT_EQ(e.trigger_period, 20u);
    EXPECT_EQ(e.selch[1], 1);
    // These plots point to the same lock object, so holding plotlock once covers them together.
    // The trigger traces below use a different one.
    for (auto* s : {&e.histogplot[0], &e.fftplot[1], &e.maxplot[0], &e.waveplot[1], &e.rmsallplot})
        EXPECT_EQ((*s)->lock, e.plotlock);
    EXPECT_NE(e.trigger.trace[0]->lock, e.plotlock);
}

// A crate entry reads link type, link arg and node, then the slot after the equals sign: "1:0:1=5"
// is node 1 of link 0 reporting slot 5. The boards map is keyed by that slot.
TEST(MinicrateSetup, FindsBoardsBySlotAndPreparesTheRecords)
{
    LogTail log;
    Engine e("1:0:0=3,1:0:1=5", kOneLink);
    ASSERT_TRUE(e.found);
    ASSERT_EQ(e->boards.size(), 2u);
    const BOARDINFO& b3 = e->boards.at(3);
    const BOARDINFO& b5 = e->boards.at(5);
    EXPECT_EQ(b3.node, 0u);
    EXPECT_EQ(b5.node, 1u);
    EXPECT_EQ(b5.linktype, kLinkOpticalA3818);
    EXPECT_GE(b5.handle, 0);
    EXPECT_FALSE(b3.error || b5.error);
    // The slot comes from the low field of the status register that was read, which is how node 0
    // becomes board 3.
    EXPECT_EQ(b3.status & STATUS_SLOT_MASK, 3u);
    EXPECT_EQ(b3.prevstatus, b3.status);
    // One bit for each slot found: 1<<3 | 1<<5 = 0x08 | 0x20 = 0x28.
    EXPECT_EQ(e->found_mask, 0x28u);
    EXPECT_EQ(e->linkargs, std::vector<uint32_t>{0});
    EXPECT_TRUE(log.Contains("Found Board 3\n"));
    // Nodes that do not answer are logged and passed over; they do not make Init fail.
    EXPECT_TRUE(log.Contains("link 0 node 2 empty\n"));
    EXPECT_TRUE(log.Contains("link 0 node 7 empty\n"));

    for (uint32_t s = 0; s < 9; ++s) {
        const BOARDRECORD& r = e->records[s];
        EXPECT_EQ(std::string(r.tag, 4), "DATA");
        EXPECT_EQ(r.slot, s);
        EXPECT_EQ(r.length[1], 0x08);
        EXPECT_EQ(r.length[3], 0x2C);
        // The nine records get their fixed header fields whether or not a board is there, but the
        // flags are set just for slots with a board. The low digit is the buffer code, 0 here for
        // the default of 4096 samples.
        EXPECT_EQ(r.flags, s == 3 || s == 5 ? 0x30 : 0) << s;
    }
    // One average and one RMS series per board.
    EXPECT_EQ(e->avgplot.size(), 2u);
    EXPECT_EQ(e->rmsplot.size(), 2u);
    EXPECT_EQ(e->avgplot[1]->lock, e->plotlock);
}

// Writing defaults for slot 5 needs an array of six entries, so the slots without a board are
// filled with null to keep the index equal to the slot.
TEST(MinicrateSetup, DefaultsGrowBoardsWithNulls)
{
    Engine e("1:0:0=3,1:0:1=5", kOneLink);
    ASSERT_TRUE(e.found);
    const CJson& boards = e.doc.GetAt("boards");
    ASSERT_EQ(boards.type, CJson::JSON_ARRAY);
    ASSERT_EQ(boards.children.size(), 6u);
    for (int s : {0, 1, 2, 4})
        EXPECT_EQ(e.Board(s).type, CJson::JSON_NULL);
    // The member order is part of the expectation: absent members are appended as control,
    // post_trigger, test_pulse, dac.
    EXPECT_EQ(e.doc.GetAt("boards").GetAt(5).tostring(),
        R"({"control":{"buffer":4096,"force_run":false,"inibit_trigger":false,"test_pattern":false,)"
        R"("tt_link_prop_en":false},"post_trigger":0,"test_pulse":"disabled","dac":[1792,1792,2048,2048]})");
    EXPECT_EQ(e.Board(3).tostring(), e.Board(5).tostring());
}

// Checks the exact order of writes for two boards with different settings: control, post trigger,
// four DAC values, test pulse. The sync signal goes to slot 0 alone, as its last write.
TEST(MinicrateSetup, ProgramsEachBoardFromItsSettings)
{
    Engine e("1:0:0=0,1:0:1=1", R"({"links": [{"type": "PCI", "arg": 0}], "boards": [
        {"control": {"buffer": 1000, "force_run": true, "tt_link_prop_en": true}, "post_trigger": 300,
         "test_pulse": "internal ODD", "dac": [100, 2.99]},
        {"control": {"buffer": 16, "test_pattern": true, "inibit_trigger": true}, "test_pulse": "Internal"}]})");
    ASSERT_TRUE(e.found);
    SimCrate& crate = ProcessSimCrate();
    // Buffer 1000 is rounded down to 512, which is 4096 >> 3, hence code 3. A DAC write carries
    // the channel from bit 16 up and 16 times the setting below it: 100 gives 1600 = 0x640, 2.99
    // gives 47.84 cut to 47, and the absent third and fourth entries default to 2048, giving
    // 32768.
    const Writes_t w0 = {{A_ControlReg, 3 | CONTROL_FORCE_RUN | CONTROL_TT_LINK_PROP_EN}, {A_PostTrigger, 300},
        {write_dac, 0x00640 * 1}, {write_dac, 0x10000 | 47}, {write_dac, 0x20000 | 32768},
        {write_dac, 0x30000 | 32768}, {A_RELE, TESTPULSE_INTERNAL_ODD}, {A_Signals, SIGNALS_SYNC}};
    EXPECT_EQ(Writes(crate, 0), w0);
    // Buffer 16 is 4096 >> 8, so code 8. The test pulse name is case-sensitive, so "Internal"
    // falls back to disabled, and the default DAC setting 1792 becomes 28672.
    const Writes_t w1 = {{A_ControlReg, 8 | CONTROL_TEST_PATTERN | CONTROL_INIBIT_TRIGGER}, {A_PostTrigger, 0},
        {write_dac, 28672}, {write_dac, 0x10000 | 28672}, {write_dac, 0x20000 | 32768},
        {write_dac, 0x30000 | 32768}, {A_RELE, TESTPULSE_DISABLED}};
    EXPECT_EQ(Writes(crate, 1), w1);
    EXPECT_EQ(CountCalls(crate, SimOp::Read32, 0, A_Temperature), 1u);
    EXPECT_EQ(CountCalls(crate, SimOp::Read32, 1, A_FWRevision), 1u);

    const BOARDINFO& b0 = e->boards.at(0);
    EXPECT_EQ(b0.control, 3 | CONTROL_FORCE_RUN | CONTROL_TT_LINK_PROP_EN);
    EXPECT_EQ(b0.posttrigger, 300u);
    EXPECT_EQ(b0.dac[0], 1600u);
    EXPECT_EQ(b0.dac[1], 47u);
    EXPECT_EQ(b0.dac[3], 32768u);
    EXPECT_EQ(b0.testpulse, TESTPULSE_INTERNAL_ODD);
    EXPECT_EQ(b0.fwrevision, 0x83150104u);
    EXPECT_NE(b0.temperature, 0u);
    // 0x30 combined with the buffer code: 3 for 512 samples here, 8 for 16 samples on the next
    // board. The record flags must follow the control register, since both describe the length of
    // an event.
    EXPECT_EQ(e->records[0].flags, 0x33);
    EXPECT_EQ(e->records[1].flags, 0x38);
    // The rounded buffer is written back; members that were there stay.
    EXPECT_EQ(int(e.Board(0).GetAt("control").GetAt("buffer")), 512);
    EXPECT_TRUE(bool(e.Board(0).GetAt("control").GetAt("force_run")));
    // An unknown name is replaced in the register but left as typed in the configuration, unlike
    // the buffer size, which is corrected there too. The DAC setting likewise keeps its 2.99
    // although 47 was written.
    EXPECT_EQ(std::string(e.Board(1).GetAt("test_pulse")), "Internal");
    EXPECT_DOUBLE_EQ(double(e.Board(0).GetAt("dac").GetAt(1)), 2.99);
    EXPECT_DOUBLE_EQ(double(e.Board(0).GetAt("dac").GetAt(2)), 2048);
}

// GetControlReg works on the configuration alone, so no crate is set up. It returns the register
// value and also stores the buffer size it settled on.
TEST(MinicrateSetup, ControlRegisterFromTheConfiguration)
{
    COrvaneMinicrate e;
    // The code is the number of halvings from 4096: 3000 drops to 2048, code 1. Sizes below 16 are
    // raised to 16, code 8, and sizes above 4096 are cut to 4096, code 0. Numbers given as
    // strings, and 1 or "1" for a switch, are accepted. The literal bits also pin the values of
    // the CONTROL_ constants.
    const struct {
        const char* control;
        uint32_t value;
        int buffer;
    } cases[] = {
        {R"({"buffer": 3000})", 1, 2048},
        {R"({"buffer": 0})", 8, 16},
        {R"({"buffer": 16})", 8, 16},
        {R"({"buffer": 100000})", 0, 4096},
        {R"({"buffer": 8, "force_run": true})", 8 | 0x10, 16},
        {R"({"buffer": "512", "inibit_trigger": 1, "test_pattern": "1", "tt_link_prop_en": true})", 3 | 0x580, 512},
        {R"({"buffer": 4096, "force_run": false, "test_pattern": 0})", 0, 4096},
        {R"({})", 0, 4096},
    };
    for (const auto& c : cases) {
        // The null at index 0 puts the settings under slot 1, the slot passed to GetControlReg.
        CJson doc = ParseJson((std::string(R"({"boards": [null, {"control": )") + c.control + "}]}").c_str());
        EXPECT_EQ(e.GetControlReg(1, doc), c.value) << c.control;
        EXPECT_EQ(int(doc.GetAt("boards").GetAt(1).GetAt("control").GetAt("buffer")), c.buffer) << c.control;
    }
}

// Names match exactly, including case. Anything else, a number included, gives the disabled code
// and a log entry instead of a failure.
TEST(MinicrateSetup, TestPulseByName)
{
    COrvaneMinicrate e;
    const struct {
        const char* value;
        uint32_t code;
        bool logged;
    } cases[] = {
        {R"("disabled")", 0x30009, false},
        {R"("external")", 0x30006, false},
        {R"("internal")", 0x30005, false},
        {R"("internal ODD")", 0x50030, false},
        {R"("internal EVEN")", 0x60030, false},
        {R"("Internal")", 0x30009, true},
        {R"(197637)", 0x30009, true},
    };
    for (const auto& c : cases) {
        // A new tail for each case, so a message from an earlier name cannot satisfy or spoil this
        // check.
        LogTail log;
        CJson doc = ParseJson((std::string(R"({"boards": [{"test_pulse": )") + c.value + "}]}").c_str());
        EXPECT_EQ(e.GetTestPulse(0, doc), c.code) << c.value;
        EXPECT_EQ(log.Contains("Invalid testpulse value "), c.logged) << c.value;
    }
    LogTail log;
    CJson doc = ParseJson(R"({"boards": [{"test_pulse": "Internal"}]})");
    e.GetTestPulse(0, doc);
    EXPECT_TRUE(log.Contains("Invalid testpulse value Internal\nuse: disabled, external, internal, internal ODD,"
                             "i nternal EVEN\n"));
}

// The first board to report a slot keeps it. Slot 8 is the highest that has a record, so 8 is
// accepted and 12 refused; the mask is 1<<3 | 1<<8 = 0x108.
TEST(MinicrateSetup, DuplicateSlotAndSlotAboveEightAreNotTaken)
{
    LogTail log;
    Engine e("1:0:0=3,1:0:1=3,1:0:2=12,1:0:3=8", kOneLink);
    ASSERT_TRUE(e.found);
    ASSERT_EQ(e->boards.size(), 2u);
    EXPECT_EQ(e->boards.at(3).node, 0u);
    EXPECT_EQ(e->boards.at(8).node, 3u);
    EXPECT_EQ(e->found_mask, 0x108u);
    EXPECT_TRUE(log.Contains("ERROR slot already found 3 link 0\n"));
    EXPECT_TRUE(log.Contains("ERROR slot 12 out of range link 0 node 2\n"));
    SimCrate& crate = ProcessSimCrate();
    // A slot is known only after its board has been opened and read, so a refused board already
    // has a handle that must be closed. It must also receive no writes.
    EXPECT_EQ(CountCalls(crate, SimOp::Close, 1), 1u);
    EXPECT_EQ(CountCalls(crate, SimOp::Close, 2), 1u);
    EXPECT_EQ(CountCalls(crate, SimOp::Close, 0), 0u);
    EXPECT_TRUE(Writes(crate, 1).empty());
    EXPECT_TRUE(Writes(crate, 2).empty());
}

TEST(MinicrateSetup, LinkEntries)
{
    const char* invalidLink = "Invalid Link configuration\n Use : {\"type\" : \"USB\",\"arg\" : <PID>}\n"
                              " or: {\"type\" : \"PCI\",\"arg\" : <num link>}\n";
    // Three links with one board each: PCI 0 holds slot 0, PCI 1 slot 1 and USB 4660 slot 2, so
    // the bits of found_mask tell which links were used.
    const char* crate = "1:0:0=0,1:1:0=1,5:4660:0=2";
    {
        // Without "arg": skipped, the next entry still used.
        LogTail log;
        Engine e(crate, R"({"links": [{"type": "PCI"}, {"type": "USB", "arg": 4660}, {"arg": 1}]})");
        EXPECT_TRUE(e.found);
        EXPECT_EQ(e->found_mask, 0x4u);
        EXPECT_EQ(e->linkargs, std::vector<uint32_t>{4660});
        EXPECT_EQ(e->boards.at(2).linktype, kLinkUsbA4818);
        const std::string text = log.Text();
        EXPECT_NE(text.find(invalidLink), std::string::npos);
        // The first entry lacks "arg" and the last lacks "type", so the message is due twice.
        // Searching from one character past the first hit finds the second.
        EXPECT_NE(text.find(invalidLink, text.find(invalidLink) + 1), std::string::npos);
    }
    {
        // A link listed twice is opened once.
        LogTail log;
        Engine e(crate, R"({"links": [{"type": "PCI", "arg": 1}, {"type": "PCI", "arg": 0}, {"type": "PCI", "arg": 1}]})");
        // The links are kept in configuration order, with the repeated one left out. The warning
        // counts entries from zero, so links.2 is the third.
        EXPECT_EQ(e->linkargs, (std::vector<uint32_t>{1, 0}));
        EXPECT_EQ(e->found_mask, 0x3u);
        size_t opens = 0;
        for (const SimCall& c : ProcessSimCrate().CallLog())
            opens += c.op == SimOp::Open && c.board.linkArg == 1 && c.value == 0;
        EXPECT_EQ(opens, 1u);
        EXPECT_TRUE(log.Contains("WARNING configuration links.2: link PCI 1 listed twice, skipped\n"));
    }
}

// An unknown type stops Init at once, whereas an entry lacking a member is skipped. The folder
// would give run number 42, so a run number of 0 shows that Init returned before that step.
TEST(MinicrateSetup, LowerCaseLinkTypeEndsInit)
{
    LogTail log;
    Engine e("1:0:0=0,1:1:0=1", R"({"links": [{"type": "PCI", "arg": 0}, {"type": "pci", "arg": 1}]})",
        "setup-linktype", {"Run000041_000000"});
    EXPECT_FALSE(e.found);
    EXPECT_TRUE(log.Contains("Invalid Link Type\n Use : USB for A4818, or PCI for A3818\n"));
    // The boards found before stay; nothing was programmed, no run number taken.
    ASSERT_EQ(e->boards.size(), 1u);
    EXPECT_GE(e->boards.at(0).handle, 0);
    EXPECT_EQ(e->run_number, 0u);
    EXPECT_TRUE(Writes(ProcessSimCrate(), 0).empty());
    EXPECT_EQ(e->records[0].flags, 0);
    EXPECT_EQ(e->linkargs, std::vector<uint32_t>{0});
}

// Whether "links" is absent, empty or of another kind, Init returns false without touching the
// crate. It still reaches the run number step: Run000006 in the folder gives 7, unlike after an
// invalid link type.
TEST(MinicrateSetup, NoLinksNoBoard)
{
    for (const char* config : {R"({})", R"({"links": []})", R"({"links": {"type": "PCI", "arg": 0}})",
             R"({"links": "PCI"})", R"([1, 2])"}) {
        Engine e("1:0:0=0", config, "setup-nolinks", {"Run000006_000001"});
        EXPECT_FALSE(e.found) << config;
        EXPECT_TRUE(e->boards.empty());
        EXPECT_EQ(e->run_number, 7u);
        EXPECT_TRUE(ProcessSimCrate().CallLog().empty()) << config;
        EXPECT_EQ(e->records[0].flags, 0);
    }
}

// (The text reader gives null for an empty object or array, and an array
// for an object whose member names are digits.)
TEST(MinicrateSetup, EntriesOfTheWrongKindAreTakenAsMissing)
{
    // found is the expected found_mask: a bad arg in the first link leaves the second usable,
    // giving 0x2. A null board0 means that the resulting settings are not compared. Where one case
    // has several wrong values, just the first path is checked in the log.
    const struct {
        const char* config;
        const char* logged; // the path named in the log
        uint32_t found;
        const char* board0; // "boards".0 afterwards
    } cases[] = {
        {R"({"links": [{"type": "PCI", "arg": {"n": 0}}, {"type": "PCI", "arg": 1}]})", "links.0.arg", 0x2, nullptr},
        {R"({"links": [{"type": ["PCI"], "arg": 0}]})", "links.0.type", 0, nullptr},
        {R"({"links": ["PCI", {"type": "PCI", "arg": 0}]})", "links.0", 0x1, nullptr},
        {R"({"links": [{"type": "PCI", "arg": 0}], "boards": "none"})", "boards", 0x1,
            R"({"control":{"buffer":4096,"force_run":false,"inibit_trigger":false,"test_pattern":false,)"
            R"("tt_link_prop_en":false},"post_trigger":0,"test_pulse":"disabled","dac":[1792,1792,2048,2048]})"},
        {R"({"links": [{"type": "PCI", "arg": 0}], "boards": {"b": 1}})", "boards", 0x1, nullptr},
        {R"({"links": [{"type": "PCI", "arg": 0}], "boards": [7]})", "boards.0", 0x1, nullptr},
        {R"({"links": [{"type": "PCI", "arg": 0}], "boards": [{"control": [512]}]})", "boards.0.control", 0x1,
            nullptr},
        {R"({"links": [{"type": "PCI", "arg": 0}], "boards": [{"control": {"buffer": [512], "force_run": {"on": true}}}]})",
            "boards.0.control.buffer", 0x1,
            R"({"control":{"buffer":4096,"force_run":false,"inibit_trigger":false,"test_pattern":false,)"
            R"("tt_link_prop_en":false},"post_trigger":0,"test_pulse":"disabled","dac":[1792,1792,2048,2048]})"},
        {R"({"links": [{"type": "PCI", "arg": 0}], "boards": [{"dac": {"a": 5}, "post_trigger": [1]}]})",
            "boards.0.dac", 0x1, nullptr},
        {R"({"links": [{"type": "PCI", "arg": 0}], "boards": [{"dac": [{"a": 1}, 100], "test_pulse": {"a": 1}}]})",
            "boards.0.dac.0", 0x1,
            R"({"dac":[1792,100,2048,2048],"test_pulse":"disabled","control":{"buffer":4096,"force_run":false,)"
            R"("inibit_trigger":false,"test_pattern":false,"tt_link_prop_en":false},"post_trigger":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        LogTail log;
        std::unique_ptr<Engine> e;
        // The pointer is declared outside the macro so that the engine outlives it, and a throw
        // from Init is reported for this case.
        ASSERT_NO_THROW(e = std::make_unique<Engine>("1:0:0=0,1:1:0=1", c.config));
        EXPECT_EQ(e->found, c.found != 0);
        EXPECT_EQ((*e)->found_mask, c.found);
        EXPECT_TRUE(log.Contains(std::string("WARNING configuration ") + c.logged + ": wrong kind of value"));
        // Slot 0 is on link 0, so it can be looked up only when that link was usable. Its wrong
        // values have become defaults: buffer 4096 gives control 0, and post trigger is 0.
        if (c.found & 1) {
            EXPECT_EQ(e->Board(0).type, CJson::JSON_OBJECT);
            EXPECT_EQ((*e)->boards.at(0).control, 0u);
            EXPECT_EQ((*e)->boards.at(0).posttrigger, 0u);
            EXPECT_FALSE((*e)->boards.at(0).error);
        }
        if (c.board0) {
            EXPECT_EQ(e->Board(0).tostring(), c.board0);
        }
    }
}

// DAC values are limited to 0..0xFFFF before they join the channel bits. Otherwise a setting of
// 4096 would give 65536 = 0x10000 and run into the channel number, and converting a double far
// outside the integer's range is undefined in C++.
TEST(MinicrateSetup, DacValuesSaturateBeforeTheMask)
{
    // The empty configuration finds no board, so the engine is ready and its folder untouched when
    // Init is called again below with the prepared document.
    Engine e("1:0:0=1", "{}");
    CJson doc = ParseJson(R"({"links": [{"type": "PCI", "arg": 0}], "boards": [null, {"dac": [0, 1e300, -1e300, "1e30"]}]})");
    // JSON text has no way to write NaN, so it is put in after parsing. It is expected to come out
    // as 0.
    doc.GetAt("boards").GetAt(1).GetAt("dac").GetAt(0) = std::numeric_limits<double>::quiet_NaN();
    e.crate.Use("1:0:0=1");
    ASSERT_TRUE(e->Init(doc));
    const Writes_t dacs = {{write_dac, 0x00000}, {write_dac, 0x1FFFF}, {write_dac, 0x20000}, {write_dac, 0x3FFFF}};
    Writes_t seen;
    for (auto w : Writes(ProcessSimCrate(), 0))
        if (w.first == write_dac)
            seen.push_back(w);
    EXPECT_EQ(seen, dacs);
    EXPECT_EQ(e->boards.at(1).dac[1], 0xFFFFu);
    EXPECT_EQ(e->boards.at(1).dac[2], 0u);
}

// A failed access sets the board's error flag, which later successful accesses do not clear, and
// the remaining steps still run. A fault reads slot, then address, then optionally the one value
// it applies to.
TEST(MinicrateSetup, FailedAccessesMarkTheBoardAndTheStepsGoOn)
{
    {
        LogTail log;
        Engine e("1:0:0=3,1:0:1=4;writefail=3:0x1034", kOneLink);
        ASSERT_TRUE(e.found);
        EXPECT_TRUE(e->boards.at(3).error);
        EXPECT_FALSE(e->boards.at(4).error);
        EXPECT_NE(log.Text().find("write_dac ERROR -1 board 3\n"), std::string::npos);
        SimCrate& crate = ProcessSimCrate();
        const Writes_t after = Writes(crate, 0);
        ASSERT_FALSE(after.empty());
        // The test pulse write comes after the DAC writes, so finding it last shows that
        // programming went on. No sync follows because this crate has no slot 0.
        EXPECT_EQ(after.back(), (std::pair<uint32_t, uint32_t>{A_RELE, TESTPULSE_DISABLED}));
        EXPECT_EQ(CountCalls(crate, SimOp::Read32, 0, A_Temperature), 1u);
        EXPECT_EQ(CountCalls(crate, SimOp::Read32, 0, A_FWRevision), 1u);
        EXPECT_EQ(e->boards.at(3).fwrevision, 0x83150104u);
        // The values meant for the board are kept for a later reprogramming.
        EXPECT_EQ(e->boards.at(3).dac[2], 32768u);
        EXPECT_EQ(e->records[3].flags, 0x30);
    }
    {
        LogTail log;
        Engine e("1:0:0=0;readfail=0:0x1000;writefail=0:0x1020", kOneLink);
        ASSERT_TRUE(e.found);
        EXPECT_TRUE(e->boards.at(0).error);
        EXPECT_TRUE(log.Contains("CAENComm_Write32 ERROR -1 board 0\n"));
        EXPECT_TRUE(log.Contains("CAENComm_Read32 ERROR -1 board 0\n"));
        EXPECT_EQ(e->boards.at(0).fwrevision, 0u);
        // Slot 0 is still told that the boards are programmed.
        EXPECT_EQ(Writes(ProcessSimCrate(), 0).back(), (std::pair<uint32_t, uint32_t>{A_Signals, SIGNALS_SYNC}));
    }
    {
        LogTail log;
        // Two faults at different stages: board 1 fails its status read, so its slot stays unknown
        // and it is closed and dropped, while board 0 fails at the sync write and stays in the map
        // with its error flag set.
        Engine e("1:0:0=0,1:0:1=1;statusfail=1;writefail=0:0x1028:0x100000", kOneLink);
        ASSERT_TRUE(e.found);
        EXPECT_EQ(e->boards.size(), 1u);
        EXPECT_TRUE(e->boards.at(0).error);
        EXPECT_TRUE(log.Contains("ERROR (-1): CAENComm_Read32 A_StatusReg \n"));
        EXPECT_EQ(CountCalls(ProcessSimCrate(), SimOp::Close, 1), 1u);
    }
}

// The result is one more than the highest run number among the file names. An empty folder gives
// 0, but a folder with files and no run name gives 1. Seven digits do not match, so Run1000000 is
// ignored and Run000004 gives 5. The name is searched for the pattern, so leading bytes that are
// not UTF-8 do not hide run 9.
TEST(MinicrateSetup, RunNumberFromTheDataFolder)
{
    const struct {
        std::vector<std::string> names;
        uint32_t run;
    } cases[] = {
        {{}, 0},
        {{"notes.txt", "Run_7"}, 1},
        {{"Run000007_000003", "Run000002_999", "other"}, 8},
        {{"Run1000000_000000", "Run000004_000000"}, 5},
        {{"\xff\xfeRun000009_000000", "bad\x80name"}, 10}, // not UTF-8
    };
    for (const auto& c : cases) {
        COrvaneMinicrate e;
        const std::filesystem::path folder = FreshFolder("setup-runnumber");
        e.datafolder = folder.wstring();
        for (const std::string& n : c.names)
            std::ofstream(folder / n).put('x');
        EXPECT_EQ(e.NextRunNumber(), c.run) << c.names.size();
        EXPECT_EQ(e.status, "");
    }

    COrvaneMinicrate e;
    const std::filesystem::path folder = FreshFolder("setup-runnumber-missing");
    e.datafolder = (folder / "absent").wstring();
    // A missing folder gives 0 like an empty one; the status text is what tells them apart.
    EXPECT_EQ(e.NextRunNumber(), 0u);
    EXPECT_EQ(e.status, "Data folder  " + (folder / "absent").string() + " not exist");

    // A file where the folder should be cannot be listed: no throw.
    std::ofstream(folder / "file").put('x');
    e.datafolder = (folder / "file").wstring();
    e.status.clear();
    EXPECT_NO_THROW(EXPECT_EQ(e.NextRunNumber(), 0u));
    EXPECT_EQ(e.status, "Data folder  " + (folder / "file").string() + " not exist");

    // Init takes the run number from the folder.
    std::ofstream(folder / "Run000020_000000").put('x');
    e.datafolder = folder.wstring();
    CrateScope crate("1:0:0=0");
    CJson doc = ParseJson(kOneLink);
    e.start_daq_thread = false;
    EXPECT_TRUE(e.Init(doc));
    EXPECT_EQ(e.run_number, 21u);
}

// The end of run goes to slot 0 alone and before its release, then each board is released and
// closed. With the map emptied, a second Close has nothing to act on and makes no hardware call.
TEST(MinicrateSetup, CloseEndsTheRunAndReleasesEveryBoard)
{
    LogTail log;
    Engine e("1:0:0=0,1:0:1=1,1:1:0=2", R"({"links": [{"type": "PCI", "arg": 0}, {"type": "PCI", "arg": 1}]})");
    ASSERT_TRUE(e.found);
    SimCrate& crate = ProcessSimCrate();
    crate.ClearCallLog();
    e->Close();
    EXPECT_TRUE(log.Contains("Close: send Stop Run\n"));
    EXPECT_EQ(Writes(crate, 0), (Writes_t{{A_Signals, SIGNALS_TTLINK_EOR}, {A_Signals, SIGNALS_RELEASE}}));
    EXPECT_EQ(Writes(crate, 1), (Writes_t{{A_Signals, SIGNALS_RELEASE}}));
    EXPECT_EQ(Writes(crate, 0, 1), (Writes_t{{A_Signals, SIGNALS_RELEASE}}));
    EXPECT_EQ(CountCalls(crate, SimOp::Close, 0), 2u); // node 0 of both links
    EXPECT_TRUE(e->boards.empty());
    EXPECT_TRUE(e->linkargs.empty());
    // Masks and records keep their contents.
    EXPECT_EQ(e->found_mask, 0x7u);
    EXPECT_EQ(e->records[2].flags, 0x30);

    crate.ClearCallLog();
    e->Close();
    EXPECT_TRUE(crate.CallLog().empty());
}

// A board in error gets no end-of-run signal, but it is still released so that its handle does not
// leak.
TEST(MinicrateSetup, CloseSkipsTheEndOfRunOfABoardInError)
{
    LogTail log;
    Engine e("1:0:0=0;writefail=0:0x1004", kOneLink);
    ASSERT_TRUE(e.found);
    ASSERT_TRUE(e->boards.at(0).error);
    ProcessSimCrate().ClearCallLog();
    e->Close();
    EXPECT_FALSE(log.Contains("Close: send Stop Run"));
    EXPECT_EQ(Writes(ProcessSimCrate(), 0), (Writes_t{{A_Signals, SIGNALS_RELEASE}}));
}

TEST(MinicrateSetup, CloseFailureOfTheEndOfRunIsLogged)
{
    LogTail log;
    // The third field limits the fault to the end-of-run value. If the sync write to the same
    // register failed too, Init would mark the board in error and Close would skip the signal
    // under test.
    Engine e("1:0:0=0;writefail=0:0x1028:0x20000", kOneLink);
    ASSERT_TRUE(e.found);
    e->Close();
    EXPECT_TRUE(log.Contains("Close: SIGNALS_TTLINK_EOR FAIL -1\n"));
}

// Close must signal the thread, then wait for its result, without holding hwlock across the wait;
// a thread that needs the lock to finish would otherwise deadlock with it.
TEST(MinicrateSetup, CloseGivesTheStopSignalOnceWithTheHardwareLockFree)
{
    LogTail log;
    Engine e("1:0:0=0", kOneLink);
    ASSERT_TRUE(e.found);
    // Stands in for the acquisition thread: on the stop signal it takes the
    // hardware lock, as the thread does on its way out.
    std::future<bool> stop = e->daqstop.get_future();
    COrvaneMinicrate* engine = e.e.get();
    e->daqresult = std::async(std::launch::async, [&stop, engine] {
        const bool given = stop.get();
        // Trying the lock instead of waiting for it turns a lock held by Close into a false result
        // in the log rather than a hanging test.
        std::unique_lock hold(engine->hwlock, std::try_to_lock);
        return given && hold.owns_lock();
    });
    e->Close();
    EXPECT_TRUE(log.Contains("signal to closing DaqApp\n"));
    EXPECT_TRUE(log.Contains("Daq App result true\n"));
    // Taking the result leaves the future without a state, which marks the thread as finished. A
    // promise can be set once, so a further signal from a second Close or the destructor would
    // throw.
    EXPECT_FALSE(e->daqresult.valid());
    LogTail again;
    e->Close();
    e.e.reset(); // the destructor closes once more
    EXPECT_FALSE(again.Contains("signal to closing DaqApp"));
}

} // namespace
