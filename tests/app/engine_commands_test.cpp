// The text commands that reach the boards, driven directly with an engine on
// the simulated crate and a connection that leads to it.
#include "app/text_commands.h"

#include "acquisition/board_registers.h"
#include "acquisition/orvane_minicrate.h"
#include "core/shared_recursive_mutex.h"
#include "net/websocket.h"
#include "platform/caen_comm.h"
#include "platform/thread_id.h"

#include "tests/acquisition/daq_test_util.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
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
        };
        for (Case& k : cases)
            EXPECT_EQ(c.Run(k.handler, k.args), "ERROR: 110, Firmware Updating") << k.args[0];
        // The commands that take no lock still answer.
        EXPECT_EQ(c.Run(CmdArmTrigger, {"ArmTrigger"}), "OK");
        EXPECT_EQ(c.Run(CmdVersion, {"Version"}), "V3.5-30-ga102182");
        EXPECT_EQ(MyCalls(), 0u);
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
