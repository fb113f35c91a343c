/*
 * Checks how the engine brings boards back after a fault, by comparing the exact sequence of calls
 * that reached the simulated crate with sequences put together from small builders. The Resume
 * tests set a fault on a node, let it strike or call Resume straight into it, and then look at the
 * calls, the board state and the log. The read-back tests use a fixture without the acquisition
 * thread and call ReadBoardRegs directly. The simulated crate and its call log are shared by the
 * whole process, so a test clears the log just before the step whose calls it compares.
 */
#include "acquisition/orvane_minicrate.h"

#include "platform/thread_id.h"
#include "tests/acquisition/daq_test_util.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using Calls = std::vector<std::tuple<SimOp, uint32_t, uint32_t, uint32_t>>; // op, node, address, value

// One link and no board settings, so the boards run with the engine's defaults.
const char* kOneLink = R"({"links": [{"type": "PCI", "arg": 0}]})";

// The calls this thread made, optionally for one node only.
Calls MyCalls(int node = -1)
{
    // The thread filter keeps the engine's own acquisition thread, which talks to the same boards,
    // out of the comparison. The value is kept for writes only and is 0 for the other operations,
    // so an expected list need not know what a read returned.
    Calls out;
    const uint32_t me = GetCurrentThreadId();
    for (const SimCall& c : ProcessSimCrate().CallLog())
        if (c.thread == me && (node < 0 || c.board.node == uint32_t(node)))
            out.emplace_back(c.op, c.board.node, c.address, c.op == SimOp::Write32 ? c.value : 0);
    return out;
}

Calls Reprogramming(uint32_t node, const BOARDINFO& b)
{
    // The order is part of the expectation. All four DACs go through the one write_dac register,
    // with the channel from bit 16 up and the value in the low 16 bits: 1616 for channel 1 is
    // written as 0x10650. A Close is not included, since it happens only for a board that is still
    // open; callers put it in front.
    return {{SimOp::Open, node, 0, 0}, {SimOp::Write32, node, A_ControlReg, b.control},
        {SimOp::Write32, node, A_PostTrigger, b.posttrigger}, {SimOp::Write32, node, write_dac, b.dac[0]},
        {SimOp::Write32, node, write_dac, 0x10000 | b.dac[1]}, {SimOp::Write32, node, write_dac, 0x20000 | b.dac[2]},
        {SimOp::Write32, node, write_dac, 0x30000 | b.dac[3]}, {SimOp::Write32, node, A_RELE, b.testpulse},
        {SimOp::Read32, node, A_FWRevision, 0}};
}

Calls ReadBack(uint32_t node)
{
    // Unlike the writes, the DACs are read from four registers of their own. Temperature comes
    // before the test pulse register.
    Calls out;
    for (uint32_t a : {A_ControlReg, A_PostTrigger, A_DAC_A, A_DAC_B, A_DAC_C, A_DAC_D, A_Temperature, A_RELE})
        out.emplace_back(SimOp::Read32, node, a, 0);
    return out;
}

template <class... C>
Calls Join(const C&... parts)
{
    // The fold over the comma operator appends the parts from left to right, so the argument order
    // is the expected call order.
    Calls out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

SimBoardId Node(uint32_t node)
{
    return SimBoardId{kLinkOpticalA3818, 0, node};
}

bool AnyInError(DaqEngine& d)
{
    // The acquisition thread can change the error marks while a test polls them, hence the lock
    // around the whole walk.
    std::lock_guard hold(d->hwlock);
    for (const auto& [slot, board] : d->boards)
        if (board.error)
            return true;
    return false;
}

TEST(MinicrateResume, AClosedLinkIsReopenedReprogrammedAndReadAgain)
{
    DaqEngine d("1:0:0=0,1:0:1=1", R"({"links": [{"type": "PCI", "arg": 0}], "boards": [
        {"control": {"buffer": 512}, "post_trigger": 40, "test_pulse": "internal", "dac": [100, 101, 102, 103]}]})");
    ASSERT_TRUE(d.found);
    d.StartRun();
    SimFaults f;
    f.blockError = kCommLinkError;
    // The fault is on node 1 alone, yet both boards end in error, because a link error takes down
    // the whole link.
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), f));
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Events(1));
    ASSERT_TRUE(d.Board(0).error && d.Board(1).error);
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), SimFaults{}));

    // Taken before Resume, so the expected writes come from the settings that the engine kept
    // through the fault.
    const BOARDINFO b0 = d.Board(0), b1 = d.Board(1);
    // Buffer 512 is code 3, as 4096 >> 3 = 512.
    EXPECT_EQ(b0.control, 3u); // force_run would be cleared by the close
    // The configured 100 is held as 100 * 16 = 1600; in the same way 103 becomes 1648 for the last
    // channel.
    EXPECT_EQ(b0.dac[0], 1600u);
    ProcessSimCrate().ClearCallLog();
    ASSERT_TRUE(d->Resume());
    // The signals go to slot 0 only, once all boards are reprogrammed and before the first
    // register is read back. No Close appears in the whole list, because the link error had
    // already closed the handles.
    const Calls signals = {{SimOp::Write32, 0, A_Signals, SIGNALS_SYNC}, {SimOp::Write32, 0, A_Signals, SIGNALS_TTLINK_EOR}};
    EXPECT_EQ(MyCalls(), Join(Reprogramming(0, b0), Reprogramming(1, b1), signals, ReadBack(0), ReadBack(1)));
    const BOARDINFO after = d.Board(0);
    EXPECT_FALSE(after.error || d.Board(1).error);
    EXPECT_GE(after.handle, 0);
    EXPECT_EQ(after.control, 3u);
    EXPECT_EQ(after.posttrigger, 40u);
    EXPECT_EQ(after.testpulse, TESTPULSE_INTERNAL);
    EXPECT_EQ(after.dac[3], 1648u);
    EXPECT_EQ(after.fwrevision, 0x83150104u);

    // The readout goes on with the reopened boards.
    d.StartRun();
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Events(1));
    d->WaitBoardTasks();
    // The low four bits are the buffer code again: 3 for slot 0 with its 512 samples, and 0 for
    // slot 1, which has no settings in the document.
    EXPECT_EQ(d->records[0].flags, 0x33);
    EXPECT_EQ(d->records[1].flags, 0x30);
}

// Each fault that takes a board out of the readout, then Resume.
TEST(MinicrateResume, AfterEachFaultTheReadoutComesBack)
{
    // fault fills in what the crate will refuse, and provoke makes the engine run into it. The
    // status read needs no provoking, since the running readout makes it by itself; the
    // temperature read and the software trigger need the clock moved on.
    const struct {
        const char* name;
        std::function<void(SimFaults&)> fault;
        std::function<void(DaqEngine&)> provoke;
    } cases[] = {
        {"status read", [](SimFaults& f) { f.statusError = kCommBusError; }, [](DaqEngine&) {}},
        {"block read", [](SimFaults& f) { f.blockError = kCommLinkError; },
            [](DaqEngine&) { ProcessSimCrate().FireTrigger(); }},
        {"temperature", [](SimFaults& f) { f.temperatureError = kCommBusError; },
            [](DaqEngine& d) { d.Advance(300); }},
        {"software trigger", [](SimFaults& f) { f.writeFaults.push_back({A_Signals, SIGNALS_TTLINK_TRIGGER, kCommBusError}); },
            [](DaqEngine& d) {
                d->trigger_mode = 1;
                d.Advance(20);
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaqEngine d("1:0:0=0,1:0:1=1", kOneLink);
        ASSERT_TRUE(d.found);
        d.StartRun();
        ASSERT_TRUE(d.Turn());
        SimFaults f;
        c.fault(f);
        ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(0), f));
        c.provoke(d);
        // The error is set on the acquisition thread, so the test has to wait for it. After Resume
        // no wait is needed.
        ASSERT_TRUE(WaitUntil([&] { return AnyInError(d); }));
        // The fault goes first, or Resume could meet it again. The trigger mode is put back to 0
        // so that the event awaited below comes from the trigger fired here.
        ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(0), SimFaults{}));
        d->trigger_mode = 0;
        EXPECT_TRUE(d->Resume());
        EXPECT_FALSE(AnyInError(d));
        d.StartRun();
        ProcessSimCrate().FireTrigger();
        ASSERT_TRUE(d.Events(1));
    }
}

TEST(MinicrateResume, ABoardStopsAtItsFirstFailureAndTheOthersAreStillReprogrammed)
{
    LogTail log;
    DaqEngine d("1:0:0=0,1:0:1=1,1:0:2=2", kOneLink);
    ASSERT_TRUE(d.found);
    // With the thread parked, no readout can run into the faults set below, and the boards reach
    // Resume still open. That is why each expected list starts with a Close.
    ASSERT_EQ(d->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
    SimFaults post;
    // nullopt makes the write fail for every value, not for one particular word.
    post.writeFaults.push_back({A_PostTrigger, std::nullopt, kCommBusError});
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(0), post));
    SimFaults open;
    open.openError = kCommDeviceNotFound;
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), open));
    const BOARDINFO b0 = d.Board(0), b2 = d.Board(2);
    ProcessSimCrate().ClearCallLog();

    EXPECT_FALSE(d->Resume());
    EXPECT_TRUE(log.Contains("FAIL CAENComm_Write32 A_PostTrigger link 0 nobe 0\n"));
    EXPECT_TRUE(log.Contains("FAIL CAENComm_OpenDevice link 0 nobe 1\n"));
    const Calls board0 = {{SimOp::Close, 0, 0, 0}, {SimOp::Open, 0, 0, 0},
        {SimOp::Write32, 0, A_ControlReg, b0.control}, {SimOp::Write32, 0, A_PostTrigger, b0.posttrigger}};
    // Slot 0 in error: no signals; its registers are still read back.
    EXPECT_EQ(MyCalls(0), Join(board0, ReadBack(0)));
    // Without a handle there is nothing to program or read back, so the calls end at the failed
    // Open.
    EXPECT_EQ(MyCalls(1), (Calls{{SimOp::Close, 1, 0, 0}, {SimOp::Open, 1, 0, 0}}));
    EXPECT_EQ(MyCalls(2), Join(Calls{{SimOp::Close, 2, 0, 0}}, Reprogramming(2, b2), ReadBack(2)));
    EXPECT_TRUE(d.Board(0).error);
    EXPECT_TRUE(d.Board(1).error);
    EXPECT_EQ(d.Board(1).handle, -1);
    EXPECT_FALSE(d.Board(2).error);
    d->ResumeDaqThread();
}

// Slot 0 refuses the sync word, then every word of its signals register.
TEST(MinicrateResume, BothSignalsAreWrittenAndEachFailureLoggedWhenTheSyncIsRefused)
{
    DaqEngine d("1:0:0=0,1:0:1=1", kOneLink);
    ASSERT_TRUE(d.found);
    // Both rounds use the same engine, so the second Resume starts with slot 0 already in error
    // from the first one.
    for (const bool every : {false, true}) {
        SCOPED_TRACE(every ? "every word" : "the sync word");
        SimFaults f;
        f.writeFaults.push_back(
            {A_Signals, every ? std::nullopt : std::optional<uint32_t>(SIGNALS_SYNC), kCommBusError});
        ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(0), f));
        ProcessSimCrate().ClearCallLog();
        LogTail log;
        EXPECT_FALSE(d->Resume());
        Calls signals;
        for (const auto& call : MyCalls(0))
            if (std::get<0>(call) == SimOp::Write32 && std::get<2>(call) == A_Signals)
                signals.push_back(call);
        // The second word is still written after the first was refused. Slot 0 is marked in error
        // only by these writes, after its reprogramming went through; a board already in error
        // would get no signals.
        EXPECT_EQ(signals, (Calls{{SimOp::Write32, 0, A_Signals, SIGNALS_SYNC},
                               {SimOp::Write32, 0, A_Signals, SIGNALS_TTLINK_EOR}}));
        const std::string line = "FAIL CAENComm_Write32 A_Signals link 0 nobe 0\n";
        const std::string text = log.Text();
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos);
        // One refused word leaves one log line and two leave two, so a second match must exist
        // exactly in the round where every word is refused.
        EXPECT_EQ(text.find(line, at + 1) != std::string::npos, every);
        EXPECT_TRUE(d.Board(0).error);
        EXPECT_FALSE(d.Board(1).error);
    }
}

TEST(MinicrateResume, DacValuesAreWrittenWithinSixteenBits)
{
    DaqEngine d("1:0:0=1", kOneLink);
    ASSERT_TRUE(d.found);
    {
        std::lock_guard hold(d->hwlock);
        // As a Set whose write failed leaves it.
        d->boards.at(1).dac[2] = 0x1FFFF;
    }
    ProcessSimCrate().ClearCallLog();
    EXPECT_TRUE(d->Resume());
    size_t dacWrites = 0;
    for (const auto& [op, node, address, value] : MyCalls())
        if (op == SimOp::Write32 && address == write_dac && (value >> 16) == 2) {
            EXPECT_EQ(value, 0x2FFFFu);
            ++dacWrites;
        }
    EXPECT_EQ(dacWrites, 1u);
    EXPECT_EQ(d.Board(1).dac[2], 0xFFFFu);
}

class MinicrateReadBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the acquisition thread the tests may touch the boards without taking hwlock.
        // Clearing the call log drops the calls made by Init.
        e->start_daq_thread = false;
        ASSERT_TRUE(e->Init(doc));
        ProcessSimCrate().ClearCallLog();
    }

    // The number before the equals sign is the node and the one after it the slot, so slot 4 is
    // node 1 in calls and log lines. Members are destroyed in reverse order, so the crate outlives
    // the engine that uses it.
    CrateScope crate{"1:0:0=0,1:0:1=4"};
    CJson doc = ParseJson(R"({"links": [{"type": "PCI", "arg": 0}], "boards": [
        {"control": {"buffer": 2048, "test_pattern": true}, "post_trigger": 12, "test_pulse": "external"}]})");
    std::unique_ptr<COrvaneMinicrate> e = std::make_unique<COrvaneMinicrate>();
};

TEST_F(MinicrateReadBack, ReadsTheRegistersInOrder)
{
    BOARDINFO& b = e->boards.at(0);
    // Cleared first, so that the values checked below can only come from the registers.
    b.control = b.posttrigger = b.testpulse = b.temperature = 0;
    for (auto& v : b.dac)
        v = 0;
    EXPECT_TRUE(e->ReadBoardRegs(0));
    EXPECT_EQ(MyCalls(), ReadBack(0));
    // Buffer 2048 is code 1, with the test pattern bit beside it.
    EXPECT_EQ(b.control, 1u | CONTROL_TEST_PATTERN);
    EXPECT_EQ(b.posttrigger, 12u);
    EXPECT_EQ(b.dac[0], 28672u); // raw register values
    EXPECT_EQ(b.dac[3], 32768u);
    // Two temperatures share the word: 38 in the low half and 41 in the high half.
    EXPECT_EQ(b.temperature, 38u | (41u << 16));
    EXPECT_EQ(b.testpulse, TESTPULSE_EXTERNAL);
    EXPECT_FALSE(b.error);
}

TEST_F(MinicrateReadBack, StopsAtTheFirstFailedRead)
{
    LogTail log;
    SimFaults f;
    f.readFaults.push_back({A_DAC_B, kCommBusError});
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(0), f));
    BOARDINFO& b = e->boards.at(0);
    b.posttrigger = 99;
    // Marker values: each register is stored as soon as it is read, so the 5 survives from the
    // failed DAC on, while the fields before it are replaced.
    b.dac[0] = b.dac[1] = b.dac[2] = 5;
    EXPECT_FALSE(e->ReadBoardRegs(0));
    EXPECT_TRUE(log.Contains("FAIL CAENComm_Read32 A_DAC_B link 0 nobe 0\n"));
    EXPECT_EQ(MyCalls(), (Calls{{SimOp::Read32, 0, A_ControlReg, 0}, {SimOp::Read32, 0, A_PostTrigger, 0},
                             {SimOp::Read32, 0, A_DAC_A, 0}, {SimOp::Read32, 0, A_DAC_B, 0}}));
    EXPECT_EQ(b.posttrigger, 12u);
    EXPECT_EQ(b.dac[0], 28672u);
    EXPECT_EQ(b.dac[1], 5u);
    EXPECT_EQ(b.dac[2], 5u);
    EXPECT_TRUE(b.error);
    EXPECT_FALSE(e->boards.at(4).error);
}

TEST_F(MinicrateReadBack, AControlValueWithABufferCodeAboveEightIsAFailedRead)
{
    LogTail log;
    // Code 8, for 16 samples, is the highest one accepted. The read of 9 itself succeeds, but the
    // value is turned down, logged like a failed read and not stored.
    ASSERT_EQ(CAENComm_Write32(e->boards.at(4).handle, A_ControlReg, 9), 0);
    EXPECT_FALSE(e->ReadBoardRegs(4));
    EXPECT_TRUE(log.Contains("FAIL CAENComm_Read32 A_ControlReg link 0 nobe 1\n"));
    EXPECT_EQ(e->boards.at(4).control, 0u);
    EXPECT_TRUE(e->boards.at(4).error);
    ASSERT_EQ(CAENComm_Write32(e->boards.at(4).handle, A_ControlReg, 8), 0);
    // The error left by the refused value does not keep the board from being read again.
    EXPECT_TRUE(e->ReadBoardRegs(4));
    EXPECT_EQ(e->boards.at(4).control, 8u);
}

TEST_F(MinicrateReadBack, NoBoardOrAClosedOne)
{
    for (uint32_t slot : {1u, 8u, 9u, 100u})
        EXPECT_FALSE(e->ReadBoardRegs(slot)) << slot;
    // Asking for a slot without a board must not add an entry to the map.
    EXPECT_EQ(e->boards.size(), 2u);
    e->CloseLink(0);
    EXPECT_FALSE(e->ReadBoardRegs(0));
    // The Close is the only call: a read on a closed board is turned down before it reaches the
    // hardware.
    EXPECT_EQ(MyCalls(0), (Calls{{SimOp::Close, 0, 0, 0}}));
}

} // namespace
