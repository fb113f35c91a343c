// The text commands that reach the boards, driven directly with an engine on
// the simulated crate and a connection that leads to it.
#include "app/text_commands.h"

#include "acquisition/board_registers.h"
#include "acquisition/orvane_minicrate.h"
#include "core/log.h"
#include "core/shared_recursive_mutex.h"
#include "core/string_format.h"
#include "net/websocket.h"
#include "platform/caen_comm.h"
#include "platform/thread_id.h"

#include "tests/acquisition/daq_test_util.h"
#include "tests/acquisition/write_gate.h"
#include "tests/support/hold_gate.h"
#include "tests/support/log_tail.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Handler = std::string (*)(CmdArgs&, const char*, CmdConnection*);

const char* kOneLink = R"({"links": [{"type": "PCI", "arg": 0}]})";

SimBoardId Node(uint32_t node, uint32_t linkarg = 0)
{
    return SimBoardId{kLinkOpticalA3818, linkarg, node};
}

// The crate's calls made on this thread (the acquisition thread polls on).
size_t MyCalls()
{
    size_t n = 0;
    for (const SimCall& call : ProcessSimCrate().CallLog())
        n += call.thread == GetCurrentThreadId();
    return n;
}

// An engine on the crate's boards and a connection whose display context
// leads to it and to an app-wide lock of the test's own.
class Commands {
public:
    Commands(const std::string& boards, const char* config, const char* folder = "commands")
        : d(boards, config, folder)
    {
        connection.Data().minicrate = d.e.get();
        connection.Data().applock = &applock;
    }

    std::string Run(Handler handler, CmdArgs args)
    {
        return handler(args, "", &connection);
    }

    bool InError(uint32_t slot) { return d.Board(slot).error; }

    DaqEngine d;
    lib::shared_recursive_mutex applock;
    CPortIO_WebSocket<wsdata> connection;
};

// Holds a lock exclusively on a thread of its own, as a firmware update
// does, until it is destroyed.
class ExclusiveHolder {
public:
    explicit ExclusiveHolder(lib::shared_recursive_mutex& lock)
        : m_thread([this, &lock] {
            lock.lock();
            std::unique_lock hold(m_guard);
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(hold, [this] { return m_release; });
            lock.unlock();
        })
    {
        std::unique_lock hold(m_guard);
        m_changed.wait(hold, [this] { return m_held; });
    }
    ~ExclusiveHolder()
    {
        {
            std::lock_guard hold(m_guard);
            m_release = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }

private:
    std::mutex m_guard;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_release = false;
    std::thread m_thread;
};

} // namespace

TEST(EngineCommands, AFirmwareUpdateRefusesAtOnceWhateverTheArguments)
{
    Commands c("1:0:0=0,1:0:1=1", kOneLink);
    ASSERT_TRUE(c.d.found);
    {
        ExclusiveHolder update(c.applock);
        ProcessSimCrate().ClearCallLog();
        struct Case {
            Handler handler;
            CmdArgs args;
        } cases[] = {
            {CmdSave, {"Save"}},
            {CmdResume, {"resume", "x"}},
            {CmdReadRegs, {"ReadRegs"}},
            // Even with missing arguments.
            {CmdStart, {"Start"}},
            {CmdStart, {"Start", "3"}},
            {CmdStop, {"stop"}},
            {CmdSet, {"Set"}},
            {CmdSet, {"Set", "selch.0", "2"}},
        };
        for (Case& k : cases)
            EXPECT_EQ(c.Run(k.handler, k.args), "ERROR: 110, Firmware Updating") << k.args[0];
        // The commands that take no lock still answer.
        EXPECT_EQ(c.Run(CmdArmTrigger, {"ArmTrigger"}), "OK");
        EXPECT_EQ(c.Run(CmdVersion, {"Version"}), "V3.5-30-ga102182");
        EXPECT_EQ(c.Run(CmdHelp, {"help", "param"}), COrvaneMinicrate::SetParamList());
        EXPECT_EQ(MyCalls(), 0u);
        EXPECT_FALSE(c.d->running);
        EXPECT_EQ(c.d->run_number, 0u);
    }
    EXPECT_EQ(c.Run(CmdReadRegs, {"ReadRegs"}), "BRD 0 read OK\nBRD 1 read OK\n");
}

TEST(EngineCommands, ReadRegsNamesBoardsByNodeAndGoesOnPastAFailure)
{
    // Slots 0 and 3 hold nodes 0 and 1, on links of their own.
    Commands c("1:0:0=0,1:1:1=3", R"({"links": [{"type": "PCI", "arg": 0}, {"type": "PCI", "arg": 1}]})");
    ASSERT_TRUE(c.d.found);
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdReadRegs, {"ReadRegs"}), "BRD 0 read OK\nBRD 1 read OK\n");

    // A failing status read closes the second link.
    SimFaults f;
    f.statusError = kCommLinkError;
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1, 1), f));
    ASSERT_TRUE(WaitUntil([&] { return c.InError(3); }));
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdReadRegs, {"readregs", "extra"}), "BRD 0 read OK\nBRD 1 read FAIL\n");
    EXPECT_EQ(CountCalls(ProcessSimCrate(), SimOp::Read32, 0, A_RELE), 1u);

    // A register that cannot be read fails the board's line and marks it.
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1, 1), SimFaults{}));
    ASSERT_EQ(c.Run(CmdResume, {"Resume"}), "OK");
    SimFaults read;
    read.readFaults.push_back({A_DAC_C, kCommBusError});
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(0), read));
    EXPECT_EQ(c.Run(CmdReadRegs, {"ReadRegs"}), "BRD 0 read FAIL\nBRD 1 read OK\n");
    EXPECT_TRUE(c.InError(0));
}

TEST(EngineCommands, WithoutABoardReadRegsSendsNothingAndTouchesNoBoard)
{
    // The crate's only board is on a link the configuration does not open.
    Commands c("1:5:0=0", kOneLink);
    ASSERT_FALSE(c.d.found);
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdReadRegs, {"ReadRegs"}), "");
    EXPECT_EQ(c.Run(CmdResume, {"Resume"}), "OK");
    EXPECT_TRUE(ProcessSimCrate().CallLog().empty());
}

TEST(EngineCommands, ResumeAfterALinkFault)
{
    Commands c("1:0:0=0,1:0:1=1", kOneLink);
    ASSERT_TRUE(c.d.found);
    SimFaults f;
    f.statusError = kCommLinkError;
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), f));
    ASSERT_TRUE(WaitUntil([&] { return c.InError(0) && c.InError(1); }));

    // A board that cannot be opened again keeps the crate in error.
    SimFaults open;
    open.openError = kCommDeviceNotFound;
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), open));
    EXPECT_EQ(c.Run(CmdResume, {"Resume"}), "ERROR: Resume FAIL");
    EXPECT_FALSE(c.InError(0));
    EXPECT_TRUE(c.InError(1));

    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), SimFaults{}));
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdResume, {"RESUME"}), "OK");
    EXPECT_FALSE(c.InError(0));
    EXPECT_FALSE(c.InError(1));
    // The end of run to the crate, then both boards read back.
    EXPECT_GE(c.d.CountWrites(A_Signals, SIGNALS_TTLINK_EOR), 1u);
    EXPECT_EQ(CountCalls(ProcessSimCrate(), SimOp::Read32, 1, A_RELE), 1u);
    // The status poll reads both boards again.
    ProcessSimCrate().ClearCallLog();
    ASSERT_TRUE(c.d.Turn());
    EXPECT_GE(CountCalls(ProcessSimCrate(), SimOp::Read32, 1, A_StatusReg), 1u);
}

TEST(EngineCommands, SaveWritesTheConfigurationFile)
{
    Commands c("1:0:0=0,1:0:1=1", R"({"links": [{"type": "PCI", "arg": 0}],
        "boards": [{"post_trigger": 40, "control": {"buffer": 512}}]})");
    ASSERT_TRUE(c.d.found);
    const fs::path path = c.d.folder / "saved.config";
    c.d->configpath = path.wstring();
    EXPECT_EQ(c.Run(CmdSave, {"Save"}), "OK");
    CJson saved = ParseJson(ReadFileBytes(path).c_str());
    EXPECT_EQ(int(saved.GetAt("boards").GetAt(0).GetAt("post_trigger")), 40);
    EXPECT_EQ(int(saved.GetAt("boards").GetAt(0).GetAt("control").GetAt("buffer")), 512);
    EXPECT_EQ(std::string(saved.GetAt("boards").GetAt(1).GetAt("test_pulse")), "disabled");

    // A folder where the file should be: not written.
    const fs::path folder = c.d.folder / "a folder";
    fs::create_directories(folder);
    c.d->configpath = folder.wstring();
    EXPECT_EQ(c.Run(CmdSave, {"save", "x"}), "ERROR: 102, Write file ERROR");
}

namespace {

// The writes of the signals register made on this thread: (node, word,
// crate time).
struct SignalWrite {
    uint32_t node;
    uint32_t word;
    uint64_t ms;
    bool operator==(const SignalWrite&) const = default;
};

std::vector<SignalWrite> MySignalWrites()
{
    std::vector<SignalWrite> out;
    for (const SimCall& c : ProcessSimCrate().CallLog())
        if (c.thread == GetCurrentThreadId() && c.op == SimOp::Write32 && c.address == A_Signals)
            out.push_back({c.board.node, c.value, c.crateTimeNs / 1000000});
    return out;
}

std::ostream& operator<<(std::ostream& os, const SignalWrite& w)
{
    return os << "{node " << w.node << ", 0x" << std::hex << w.word << std::dec << ", " << w.ms << " ms}";
}

// The handlers' waits on the crate's manual clock: each moves the clock by
// its length and lets the acquisition thread make a whole turn, whose
// status poll refreshes the masks the handlers wait on.
class RunControl : public Commands {
public:
    RunControl(const std::string& boards, const char* folder)
        : Commands(boards, kOneLink, folder)
    {
        d->setwait = [this](uint32_t ms) {
            waits.push_back(ms);
            d.Advance(ms);
            EXPECT_TRUE(d.Turn());
        };
    }

    // The waits made since the last call.
    std::vector<uint32_t> TakeWaits() { return std::exchange(waits, {}); }

    uint64_t Now() { return ProcessSimCrate().NowNs() / 1000000; }

    std::vector<uint32_t> waits;
};

// The board at the node is armed, waiting for the crate's start.
bool Armed(uint32_t node)
{
    bool armed = false;
    EXPECT_TRUE(ProcessSimCrate().WithBoard(Node(node), [&](SimBoard& b) { armed = b.Armed(); }));
    return armed;
}

bool AllOf(const std::vector<uint32_t>& waits, size_t from, uint32_t ms)
{
    return std::all_of(waits.begin() + std::ptrdiff_t(std::min(from, waits.size())), waits.end(),
                       [ms](uint32_t w) { return w == ms; });
}

} // namespace

TEST(EngineCommands, StartArmsEveryBoardInSlotOrderThenStartsTheCrate)
{
    // Nodes 0, 1 and 2 answer slots 0, 2 and 5.
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        RunControl c("1:0:0=0,1:0:1=2,1:0:2=5", "start_order");
        ASSERT_TRUE(c.d.found);
        c.d->trigger_mode = mode;
        c.d->eventindex = 9;
        ProcessSimCrate().ClearCallLog();
        const uint64_t t0 = c.Now();
        EXPECT_EQ(c.Run(CmdStart, {"start", "7", "extra"}), "OK");
        EXPECT_EQ(c.d->run_number, 7u);
        EXPECT_TRUE(c.d->running);
        EXPECT_NE(c.d->run_mask, 0u);
        // 10 ms after each board's arm word; then the run state, looked at
        // again every 100 ms until a board reports RUN.
        const std::vector<uint32_t> waits = c.TakeWaits();
        ASSERT_GE(waits.size(), 3u);
        EXPECT_EQ(std::vector<uint32_t>(waits.begin(), waits.begin() + 3), (std::vector<uint32_t>{10, 10, 10}));
        EXPECT_TRUE(AllOf(waits, 3, 100));
        EXPECT_LT(waits.size(), 3u + 20);
        std::vector<SignalWrite> expected = {
            {0, 2, t0}, {1, 2, t0 + 10}, {2, 2, t0 + 20}, {0, 0x10000, t0 + 30}};
        if (mode == 1)
            expected.push_back({0, 0x40000, t0 + 30 + 100 * (waits.size() - 3)});
        EXPECT_EQ(MySignalWrites(), expected);
        // Each armed board was read back.
        EXPECT_EQ(CountCalls(ProcessSimCrate(), SimOp::Read32, 2, A_RELE), 1u);

        EXPECT_EQ(c.Run(CmdStart, {"Start", "8"}), "ERROR: 100, Aleady Running");
        EXPECT_EQ(c.d->run_number, 7u);

        ProcessSimCrate().ClearCallLog();
        const uint64_t t1 = c.Now();
        EXPECT_EQ(c.Run(CmdStop, {"STOP", "now"}), "OK");
        EXPECT_FALSE(c.d->running);
        EXPECT_EQ(c.d->run_number, 8u);
        const std::vector<uint32_t> stopWaits = c.TakeWaits();
        ASSERT_GE(stopWaits.size(), 1u);
        EXPECT_EQ(stopWaits[0], 1000u);
        EXPECT_TRUE(AllOf(stopWaits, 1, 100));
        EXPECT_LT(stopWaits.size(), 1u + 20);
        EXPECT_EQ(MySignalWrites(), (std::vector<SignalWrite>{{0, 0x20000, t1}}));

        ProcessSimCrate().ClearCallLog();
        EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "ERROR: 101, Is Not Running");
        EXPECT_TRUE(MySignalWrites().empty());
        EXPECT_TRUE(c.TakeWaits().empty());
    }
}

TEST(EngineCommands, StartAndStopTimeOutAfterTwentyWaits)
{
    // The boards never report RUN.
    RunControl c("1:0:0=0,1:0:1=1;norun=0;norun=1", "start_timeout");
    ASSERT_TRUE(c.d.found);
    ProcessSimCrate().ClearCallLog();
    const uint64_t t0 = c.Now();
    EXPECT_EQ(c.Run(CmdStart, {"Start", "3"}), "ERROR: 101, timeout Can't Start");
    std::vector<uint32_t> startWaits(22, 100);
    startWaits[0] = startWaits[1] = 10;
    EXPECT_EQ(c.TakeWaits(), startWaits);
    // No run is left on: the crate got the end of run, no board is armed.
    EXPECT_FALSE(c.d->running);
    EXPECT_EQ(c.d->run_number, 3u);
    EXPECT_EQ(MySignalWrites(), (std::vector<SignalWrite>{
        {0, 2, t0}, {1, 2, t0 + 10}, {0, 0x10000, t0 + 20}, {0, 0x20000, t0 + 20 + 2000}}));
    EXPECT_FALSE(Armed(0) || Armed(1));
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "ERROR: 101, Is Not Running");
    EXPECT_EQ(c.d->run_number, 3u);

    // Boards that report RUN, and READY stays set on slot 1.
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(0), SimFaults{}));
    SimFaults ready;
    ready.readyStuck = true;
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), ready));
    ASSERT_EQ(c.Run(CmdStart, {"Start", "3"}), "OK");
    c.TakeWaits();
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "ERROR: 101, timeout Can't stop");
    std::vector<uint32_t> stopWaits(21, 100);
    stopWaits[0] = 1000;
    EXPECT_EQ(c.TakeWaits(), stopWaits);
    EXPECT_FALSE(c.d->running);
    EXPECT_EQ(c.d->run_number, 3u);
}

// A Start that fails once it has begun to arm the boards leaves no run on:
// running clear, the run number as set, the boards it armed disarmed by
// the end of run through slot 0, no software trigger; the next Start works.
TEST(EngineCommands, AStartThatFailsPartWayLeavesNoRunOn)
{
    const struct {
        const char* name;
        uint32_t node;
        uint32_t word; // refused by that node's signals register
    } cases[] = {{"start word", 0, 0x10000}, {"a later board's arm word", 1, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RunControl c("1:0:0=0,1:0:1=1", "start_part_way");
        ASSERT_TRUE(c.d.found);
        c.d->trigger_mode = 1;
        SimFaults f;
        f.writeFaults.push_back({A_Signals, k.word, kCommBusError});
        ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(k.node), f));
        ProcessSimCrate().ClearCallLog();
        const uint64_t t0 = c.Now();
        EXPECT_EQ(c.Run(CmdStart, {"Start", "1"}),
                  StringFormat("ERROR: 101, Hardware ERROR %d : Start 1", kCommBusError));
        std::vector<SignalWrite> sent = {{0, 2, t0}, {1, 2, t0 + 10}};
        if (k.node == 0)
            sent.push_back({0, 0x10000, t0 + 20});
        sent.push_back({0, 0x20000, sent.back().ms});
        EXPECT_EQ(MySignalWrites(), sent);
        EXPECT_FALSE(c.d->running);
        EXPECT_FALSE(Armed(0) || Armed(1));
        EXPECT_EQ(c.d->run_number, 1u);
        // Nothing refuses as during a run, and a Stop finds none.
        EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "ERROR: 101, Is Not Running");
        EXPECT_EQ(c.Run(CmdSet, {"Set", "run_number", "4"}), "Done run_number 4");
        EXPECT_EQ(c.d->run_number, 4u);

        ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(k.node), SimFaults{}));
        EXPECT_EQ(c.Run(CmdStart, {"Start", "2"}), "OK");
        EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "OK");
        EXPECT_EQ(c.d->run_number, 3u);
    }
}

// The failed Start's end of run cannot be written either: logged with its
// code, and no run is left on all the same.
TEST(EngineCommands, AFailedEndOfAFailedStartIsLogged)
{
    RunControl c("1:0:0=0,1:0:1=1", "start_end_fails");
    ASSERT_TRUE(c.d.found);
    SimFaults f;
    f.writeFaults.push_back({A_Signals, 0x10000u, kCommBusError});
    f.writeFaults.push_back({A_Signals, 0x20000u, kCommTimeout});
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(0), f));
    LogTail log;
    EXPECT_EQ(c.Run(CmdStart, {"Start", "1"}),
              StringFormat("ERROR: 101, Hardware ERROR %d : Start 1", kCommBusError));
    EXPECT_TRUE(log.Contains(StringFormat("ERROR Start: end of run to board 0 FAIL %d\n", kCommTimeout)))
        << log.Text();
    EXPECT_FALSE(c.d->running);
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "ERROR: 101, Is Not Running");
}

// The boards show RUN only during the last of Start's waits, too late: the
// Start times out although an event of the run was read and its file
// written. That file does not stay, and the number can be started again.
TEST(EngineCommands, AStartThatTimesOutLeavesNoRunFile)
{
    RunControl c("1:0:0=0,1:0:1=1", "start_timeout_file");
    ASSERT_TRUE(c.d.found);
    ASSERT_EQ(c.Run(CmdSet, {"Set", "write_file", "true"}), "Done write_file true");
    // Parked, so that no status poll shows a board run before the last wait.
    ASSERT_EQ(c.d->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
    const auto wait = c.d->setwait;
    int waits = 0;
    bool written = false;
    c.d->setwait = [&](uint32_t ms) {
        c.d.Advance(ms);
        if (ms == 100 && ++waits == 20) {
            ProcessSimCrate().FireTrigger();
            c.d->ResumeDaqThread();
            written = WaitUntil([&] { return fs::exists(c.d.folder / "Run000006_000000"); });
        }
    };
    EXPECT_EQ(c.Run(CmdStart, {"Start", "6"}), "ERROR: 101, timeout Can't Start");
    ASSERT_TRUE(written);
    EXPECT_FALSE(c.d->running);
    EXPECT_TRUE(fs::is_empty(c.d.folder));
    // The end of run reached the boards: a poll shows none run.
    ASSERT_TRUE(WaitUntil([&] { return c.d->run_mask == 0; }));
    c.d->setwait = wait;
    EXPECT_EQ(c.Run(CmdStart, {"Start", "6"}), "OK");
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "OK");
    EXPECT_EQ(c.d->run_number, 7u);
}

// The same with the file of that event still being written when the Start
// gives up: the Start waits for it no longer than the bound, and the file
// is removed once written.
TEST(EngineCommands, AStartThatTimesOutRemovesTheFileItWasWritingOnceWritten)
{
    RunControl c("1:0:0=0,1:0:1=1", "start_timeout_held_file");
    ASSERT_TRUE(c.d.found);
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    const GateOpener opener(gate);
    c.d->SetRunFileWrite(gate->Write());
    c.d->SetRunFileBound(std::chrono::milliseconds(200));
    ASSERT_EQ(c.Run(CmdSet, {"Set", "write_file", "true"}), "Done write_file true");
    ASSERT_EQ(c.d->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
    const auto wait = c.d->setwait;
    int waits = 0;
    bool held = false;
    c.d->setwait = [&](uint32_t ms) {
        c.d.Advance(ms);
        if (ms == 100 && ++waits == 20) {
            gate->Close();
            ProcessSimCrate().FireTrigger();
            c.d->ResumeDaqThread();
            // The event is counted once its file is given to the writer.
            held = gate->WaitHeld() && WaitUntil([&] { return c.d->eventindex == 1; });
        }
    };
    LogTail log;
    EXPECT_EQ(c.Run(CmdStart, {"Start", "6"}), "ERROR: 101, timeout Can't Start");
    ASSERT_TRUE(held);
    const std::string file = (c.d.folder / "Run000006_000000").string();
    EXPECT_TRUE(log.Contains("WARNING Start: run file " + file + " is still being written\n")) << log.Text();
    EXPECT_FALSE(c.d->running);

    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return c.d->WaitRunFiles(); }, 30000));
    EXPECT_EQ(gate->Paths(), std::vector<std::string>{file});
    EXPECT_TRUE(fs::is_empty(c.d.folder));
    ASSERT_TRUE(WaitUntil([&] { return c.d->run_mask == 0; }));
    c.d->setwait = wait;
    EXPECT_EQ(c.Run(CmdStart, {"Start", "6"}), "OK");
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "OK");
}

// A Save whose write does not return, as on a configuration folder that
// stopped answering, takes no turn of the run control: Stop, Start and
// Resume of another connection answer while it waits. At the bound it
// answers with the file's name.
TEST(EngineCommands, ASaveThatIsNotWrittenHoldsNoOtherCommand)
{
    RunControl c("1:0:0=0,1:0:1=1", "save_stuck");
    ASSERT_TRUE(c.d.found);
    const fs::path path = c.d.folder / "saved.config";
    c.d->configpath = path.wstring();
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    c.d->ConfigWrites().SetGate(gate->Pass());
    c.d->ConfigWrites().SetBound(std::chrono::minutes(10));
    gate->Close();
    std::future<std::string> save = std::async(std::launch::async, [&] { return c.Run(CmdSave, {"Save"}); });
    std::future<std::string> stop;
    // Opened first as the test ends, so that whatever still waits ends.
    const GateOpener opener(gate);
    ASSERT_TRUE(gate->WaitHeld());
    stop = std::async(std::launch::async, [&] {
        std::string replies = c.Run(CmdStop, {"Stop"});
        replies += "|" + c.Run(CmdStart, {"Start", "6"});
        replies += "|" + c.Run(CmdStop, {"Stop"});
        return replies + "|" + c.Run(CmdResume, {"Resume"});
    });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(stop.get(), "ERROR: 101, Is Not Running|OK|OK|OK");
    EXPECT_EQ(save.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gate->Open();
    EXPECT_EQ(save.get(), "OK");
    EXPECT_TRUE(fs::exists(path));

    c.d->ConfigWrites().SetBound(std::chrono::milliseconds(200));
    gate->Close();
    EXPECT_EQ(c.Run(CmdSave, {"Save"}), "ERROR: 102, Write file " + path.string() + " ERROR: not written within 0.2 s");
}

TEST(EngineCommands, StartRefusals)
{
    RunControl c("1:0:0=0,1:0:1=1", "start_refusals");
    ASSERT_TRUE(c.d.found);
    // A run number with a run file in the data folder.
    std::ofstream(c.d.folder / "Run000004_000000").put('x');
    c.d->eventindex = 9;
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdStart, {"Start"}), "ERROR: 100, invalid argument");
    EXPECT_EQ(c.Run(CmdStart, {"Start", "4"}), "ERROR: 101, Run number 4 already exist : Start 4");
    EXPECT_EQ(c.Run(CmdStart, {"Start", "-2"}), "ERROR: 101, Run number -2 invalid value : Start -2");
    EXPECT_FALSE(c.d->running);
    EXPECT_EQ(c.d->eventindex, 9u);
    EXPECT_TRUE(MySignalWrites().empty());

    // A board in force-run mode reports RUN without a start.
    EXPECT_EQ(c.Run(CmdSet, {"Set", "boards.1.control.force_run", "true"}), "Done boards.1.control.force_run true");
    ASSERT_TRUE(WaitUntil([&] { return c.d->run_mask != 0; }));
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdStart, {"Start", "5"}), "ERROR: 100, Can't run Board in force run");
    EXPECT_TRUE(MySignalWrites().empty());
    EXPECT_EQ(c.Run(CmdSet, {"Set", "boards.1.control.force_run", "false"}), "Done boards.1.control.force_run false");
    ASSERT_TRUE(WaitUntil([&] { return c.d->run_mask == 0; }));

    // A board that refuses its arm word: the boards before it were armed
    // and are disarmed again by the end of run, the event index reset, the
    // run not counted as on.
    SimFaults f;
    f.writeFaults.push_back({A_Signals, 2u, kCommBusError});
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), f));
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdStart, {"Start", "5"}),
              StringFormat("ERROR: 101, Hardware ERROR %d : Start 5", kCommBusError));
    const std::vector<SignalWrite> tried = MySignalWrites();
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(tried[0].node, 0u);
    EXPECT_EQ(tried[1].node, 1u);
    EXPECT_EQ(tried[2].node, 0u);
    EXPECT_EQ(tried[2].word, 0x20000u);
    EXPECT_FALSE(Armed(0));
    EXPECT_EQ(c.d->eventindex, 0u);
    EXPECT_FALSE(c.d->running);

    // The first board refuses its arm word: nothing was armed, nothing to end.
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), SimFaults{}));
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(0), f));
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdStart, {"Start", "5"}),
              StringFormat("ERROR: 101, Hardware ERROR %d : Start 5", kCommBusError));
    EXPECT_EQ(MySignalWrites().size(), 1u);
    EXPECT_FALSE(c.d->running);
}

TEST(EngineCommands, WithoutABoardInSlotZeroStartChangesNothing)
{
    RunControl c("1:0:0=3", "start_no_slot0");
    ASSERT_TRUE(c.d.found);
    c.d->eventindex = 9;
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdStart, {"Start", "1"}), "ERROR: 101, No board in slot 0 : Start 1");
    EXPECT_FALSE(c.d->running);
    EXPECT_EQ(c.d->run_number, 0u);
    EXPECT_EQ(c.d->eventindex, 9u);
    EXPECT_TRUE(MySignalWrites().empty());
    EXPECT_TRUE(c.TakeWaits().empty());
    // Nothing is left refused.
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "ERROR: 101, Is Not Running");
    EXPECT_EQ(c.Run(CmdSet, {"Set", "boards.3.control.buffer", "2"}), "Done boards.3.control.buffer 2");
    EXPECT_EQ(c.Run(CmdSet, {"Set", "run_number", "4"}), "Done run_number 4");
}

TEST(EngineCommands, ResumeDuringARunIsRefusedUnlessABoardIsInError)
{
    RunControl c("1:0:0=0,1:0:1=1", "resume_run");
    ASSERT_TRUE(c.d.found);
    ASSERT_EQ(c.Run(CmdStart, {"Start", "4"}), "OK");
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdResume, {"Resume"}), "ERROR: 100, Daq is Running");
    EXPECT_EQ(MyCalls(), 0u);
    EXPECT_TRUE(c.d->running);

    // A link that failed during the run: Resume brings the boards back, and
    // Stop ends the run.
    SimFaults f;
    f.statusError = kCommLinkError;
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), f));
    ASSERT_TRUE(WaitUntil([&] { return c.InError(1); }));
    ASSERT_TRUE(ProcessSimCrate().SetFaults(Node(1), SimFaults{}));
    EXPECT_EQ(c.Run(CmdResume, {"Resume"}), "OK");
    EXPECT_FALSE(c.InError(0) || c.InError(1));
    EXPECT_TRUE(c.d->running);
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "OK");
    EXPECT_EQ(c.d->run_number, 5u);
    EXPECT_EQ(c.Run(CmdResume, {"Resume"}), "OK");
}

// The run's file fails before a Stop comes, or while the Stop waits for the
// boards: either way the run was ended by its failure, counted once, and the
// Stop answers as for a run that is over.
TEST(EngineCommands, ARunEndedByItsFileFailureDuringAStopIsCountedOnce)
{
    for (const bool duringStop : {false, true}) {
        SCOPED_TRACE(duringStop ? "during the Stop" : "before the Stop");
        RunControl c("1:0:0=0,1:0:1=1", duringStop ? "stop_file_failure_during" : "stop_file_failure_before");
        ASSERT_TRUE(c.d.found);
        ASSERT_EQ(c.Run(CmdSet, {"Set", "write_file", "true"}), "Done write_file true");
        ASSERT_EQ(c.Run(CmdStart, {"Start", "6"}), "OK");
        // An event waits, and the data folder is gone.
        ASSERT_EQ(c.d->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
        ProcessSimCrate().FireTrigger();
        fs::remove_all(c.d.folder);
        LogTail log;
        bool ended = true;
        if (!duringStop) {
            c.d->ResumeDaqThread();
            ended = WaitUntil([&] { return !c.d->running; });
        }
        bool first = duringStop;
        const auto wait = c.d->setwait;
        c.d->setwait = [&](uint32_t ms) {
            if (first) {
                first = false;
                c.d->ResumeDaqThread();
                ended = WaitUntil([&] { return !c.d->running; });
            }
            if (ended)
                wait(ms);
        };
        EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "ERROR: 101, Is Not Running");
        ASSERT_TRUE(ended);
        EXPECT_TRUE(log.Contains("ERROR Run 6 ended: its data file could not be written\n"));
        EXPECT_FALSE(c.d->running);
        EXPECT_EQ(c.d->run_number, 7u);
        EXPECT_TRUE(c.d->DaqThreadRunning());
    }
}

// The first event's file fails and the acquisition thread ends the run
// before Start has seen a board run: the run did start.
TEST(EngineCommands, ARunEndedByItsFileFailureBeforeStartSawItHasStarted)
{
    RunControl c("1:0:0=0,1:0:1=1", "start_file_failure");
    ASSERT_TRUE(c.d.found);
    ASSERT_EQ(c.Run(CmdSet, {"Set", "write_file", "true"}), "Done write_file true");
    // Parked, so that Start's first look at the run state sees no board run.
    ASSERT_EQ(c.d->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
    LogTail log;
    bool ended = false;
    c.d->setwait = [&](uint32_t ms) {
        c.d.Advance(ms);
        if (ms == 100 && !ended) {
            fs::remove_all(c.d.folder);
            ProcessSimCrate().FireTrigger();
            c.d->ResumeDaqThread();
            ended = WaitUntil([&] { return !c.d->running && c.d->run_mask == 0; });
        }
    };
    EXPECT_EQ(c.Run(CmdStart, {"Start", "6"}), "OK");
    ASSERT_TRUE(ended);
    EXPECT_TRUE(log.Contains("ERROR Run 6 ended: its data file could not be written\n"));
    EXPECT_EQ(c.d->run_number, 7u);
}

// A run file whose write does not return: once the file has been written
// for the bound it has failed and ended its run, and Stop answers as for a
// run that is over, whether the acquisition thread or the Stop itself saw
// the bound pass first; a Start is refused while that file is open, with
// nothing sent to a board, and works once the write has returned.
TEST(EngineCommands, ARunFileThatIsNotWrittenHoldsNeitherStopNorStart)
{
    RunControl c("1:0:0=0,1:0:1=1", "stop_stuck_file");
    ASSERT_TRUE(c.d.found);
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    c.d->SetRunFileWrite(gate->Write());
    c.d->SetRunFileBound(std::chrono::milliseconds(200));
    ASSERT_EQ(c.Run(CmdSet, {"Set", "write_file", "true"}), "Done write_file true");
    ASSERT_EQ(c.Run(CmdStart, {"Start", "6"}), "OK");
    gate->Close();
    ProcessSimCrate().FireTrigger();
    ProcessSimCrate().FireTrigger();
    std::string held;
    ASSERT_TRUE(gate->WaitHeld(&held));
    LogTail log;
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "ERROR: 101, Is Not Running");
    EXPECT_TRUE(log.Contains("FATAL Write file " + held + " ERROR: still being written after 0.2 s\n")) << log.Text();
    EXPECT_TRUE(log.Contains("ERROR Run 6 ended: its data file could not be written\n")) << log.Text();
    EXPECT_EQ(log.Text().find("FATAL Write file", log.Text().find("FATAL Write file") + 1), std::string::npos);
    EXPECT_FALSE(c.d->running);
    EXPECT_EQ(c.d->run_number, 7u);

    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdStart, {"Start", "9"}), "ERROR: 101, Run file " + held + " is still being written : Start 9");
    EXPECT_TRUE(MySignalWrites().empty());
    EXPECT_FALSE(c.d->running);
    EXPECT_EQ(c.d->run_number, 7u);
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "ERROR: 101, Is Not Running");

    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return c.d->WaitRunFiles(); }, 30000));
    EXPECT_EQ(c.Run(CmdStart, {"Start", "9"}), "OK");
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(c.d.folder / "Run000009_000000"); }));
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "OK");
    EXPECT_EQ(c.d->run_number, 10u);
}

TEST(EngineCommands, SetReachesTheRegisterAndRepliesWithTheReason)
{
    RunControl c("1:0:0=0,1:0:1=1", "set");
    ASSERT_TRUE(c.d.found);
    LogTail log;
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdSet, {"set", "boards.1.post_trigger", "33", "extra"}), "Done boards.1.post_trigger 33");
    size_t writes = 0;
    for (const SimCall& call : ProcessSimCrate().CallLog())
        writes += call.op == SimOp::Write32 && call.board.node == 1 && call.address == A_PostTrigger
            && call.value == 33;
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(c.d.Board(1).posttrigger, 33u);
    EXPECT_TRUE(log.Contains("boards.1.post_trigger 33\n")) << log.Text();
    // Below the information level the setting is not logged.
    const uint32_t flags = g_LogFlags.exchange(0x1E1);
    EXPECT_EQ(c.Run(CmdSet, {"Set", "boards.1.post_trigger", "34"}), "Done boards.1.post_trigger 34");
    g_LogFlags = flags;
    EXPECT_FALSE(log.Contains("boards.1.post_trigger 34\n")) << log.Text();

    EXPECT_EQ(c.Run(CmdSet, {"Set", "run_number"}), "ERROR: 100, invalid argument");
    EXPECT_EQ(c.Run(CmdSet, {"Set", "selch.0", "64"}), "ERROR: 101, Invalid value : SetReg selch.0 64");
    // A path that names no setting leaves the last reason.
    EXPECT_EQ(c.Run(CmdSet, {"Set", "nothing", "1"}), "ERROR: 101, Invalid value : SetReg nothing 1");
    c.d->running = true;
    EXPECT_EQ(c.Run(CmdSet, {"Set", "run_number", "12"}), "ERROR: 101, Daq is Running : SetReg run_number 12");
    c.d->running = false;
    EXPECT_EQ(c.Run(CmdSet, {"Set", "run_number", "12"}), "Done run_number 12");
    EXPECT_EQ(c.d->run_number, 12u);
}

TEST(EngineCommands, WithoutABoardRunControlAndSetAreRefused)
{
    Commands c("1:5:0=0", kOneLink, "no_board_run");
    ASSERT_FALSE(c.d.found);
    ProcessSimCrate().ClearCallLog();
    EXPECT_EQ(c.Run(CmdStart, {"Start", "5"}), "ERROR: 101, Hadware Daq not working : Start 5");
    EXPECT_EQ(c.Run(CmdStop, {"Stop"}), "ERROR: 101, Is Not Running");
    EXPECT_EQ(c.Run(CmdSet, {"Set", "selch.0", "3"}), "ERROR: 101, Hadware Daq not working : SetReg selch.0 3");
    EXPECT_FALSE(c.d->running);
    EXPECT_TRUE(ProcessSimCrate().CallLog().empty());
}

TEST(InformationCommands, HelpWithParamOrSetListsTheParameters)
{
    const std::string& list = COrvaneMinicrate::SetParamList();
    ASSERT_NE(list.find("boards.<0/8>.post_trigger"), std::string::npos);
    struct Case {
        CmdArgs args;
        std::string reply;
    } cases[] = {
        {{"help", "param"}, list},
        {{"HELP", "PARAM"}, list},
        {{"help", "Set", "x"}, list},
        {{"help", "foo"}, "ERROR: 100, invalid argument"},
        {{"help", "params"}, "ERROR: 100, invalid argument"},
    };
    CPortIO_WebSocket<wsdata> connection;
    for (Case& k : cases)
        EXPECT_EQ(CmdHelp(k.args, "", &connection), k.reply) << k.args[1];
}

TEST(EngineCommands, StartAndStopOfTwoConnectionsTakeTurns)
{
    Commands c("1:0:0=0,1:0:1=1", kOneLink, "take_turns");
    ASSERT_TRUE(c.d.found);
    CPortIO_WebSocket<wsdata> other;
    other.Data().minicrate = c.d.e.get();
    other.Data().applock = &c.applock;
    std::atomic<bool> launched{false}, stopped{false};
    std::string stopReply;
    std::thread stopper;
    c.d->setwait = [&](uint32_t ms) {
        c.d.Advance(ms);
        EXPECT_TRUE(c.d.Turn());
        if (launched.exchange(true))
            return;
        // A Stop while the first board is armed: one that did not wait for
        // this Start to end would find no run and answer within this wait.
        stopper = std::thread([&] {
            CmdArgs args{"Stop"};
            stopReply = CmdStop(args, "", &other);
            stopped = true;
        });
        EXPECT_FALSE(WaitUntil([&] { return stopped.load(); }, 300));
    };
    EXPECT_EQ(c.Run(CmdStart, {"Start", "2"}), "OK");
    stopper.join();
    EXPECT_EQ(stopReply, "OK");
    EXPECT_FALSE(c.d->running);
    EXPECT_EQ(c.d->run_number, 3u);
}
