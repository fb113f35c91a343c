// ExportData through its handler: the checks in their order and the replies,
// with the engine's running and stop_live flags set directly.
#include "app/text_commands.h"

#include "acquisition/orvane_minicrate.h"
#include "core/json.h"
#include "core/shared_recursive_mutex.h"
#include "net/websocket.h"
#include "tests/export/report_test_util.h"
#include "tests/support/hold_gate.h"
#include "tests/support/log_tail.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace xlsx_test;

class ExportCommand : public ReportTest {
protected:
    void SetUp() override
    {
        ReportTest::SetUp();
        connection.Data().minicrate = e.get();
        connection.Data().applock = &applock;
        // A connection the server never accepted has no id: -1.
        suffix = "_" + std::to_string(connection.Id()) + ".xlsx";
    }

    std::string Export(CmdArgs args) { return CmdExportData(args, "<id> :Export data", &connection); }

    lib::shared_recursive_mutex applock;
    CPortIO_WebSocket<wsdata> connection;
    std::string suffix;
};

TEST_F(ExportCommand, RepliesBetweenRuns)
{
    for (const char* kind : {"rms", "rmsA", "media", "wave", "fft", "histog"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(Export({"ExportData", kind, "ignored"}), "Done out/" + std::string(kind) + suffix);
        EXPECT_TRUE(fs::exists(root / "out" / (std::string(kind) + suffix)));
    }
    // Kinds are compared exactly, the command word is not looked at.
    EXPECT_EQ(Export({"exportdata", "RMS"}), "ERROR: 100, invalid argument");
    EXPECT_EQ(Export({"ExportData", "histogram"}), "ERROR: 100, invalid argument");
    EXPECT_EQ(Export({"ExportData", ""}), "ERROR: 100, invalid argument");
    EXPECT_EQ(Export({"ExportData"}), "ERROR: 100, invalid argument");
    EXPECT_FALSE(fs::exists(root / "out" / ("RMS" + suffix)));

    fs::remove(root / "template" / "fft.xlsx");
    EXPECT_EQ(Export({"ExportData", "fft"}), "ERROR: 104,Template file template/fft.xlsx not found");
    fs::remove_all(root / "out");
    const std::string reply = Export({"ExportData", "rms"});
    EXPECT_EQ(reply.rfind("ERROR: 104,OpenXLSX: ", 0), 0u) << reply;
}

// A report whose file work does not return, as in a web root that stopped
// answering: the command answers at the bound with the report's path, the
// report is not there, and once the disk answers again the next one is
// written.
TEST_F(ExportCommand, AReportThatIsNotWrittenIsGivenUpOnAtTheBound)
{
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    const GateOpener opener(gate);
    e->ReportFiles().SetGate(gate->Pass());
    e->ReportFiles().SetBound(std::chrono::milliseconds(200));
    gate->Close();
    EXPECT_EQ(Export({"ExportData", "rms"}),
              "ERROR: 104,Report file " + root.string() + "/out/rms" + suffix + " not written within 0.2 s");
    EXPECT_FALSE(fs::exists(root / "out" / ("rms" + suffix)));
    gate->Open();
    e->ReportFiles().SetBound(std::chrono::minutes(10));
    EXPECT_EQ(Export({"ExportData", "rms"}), "Done out/rms" + suffix);
    EXPECT_TRUE(fs::exists(root / "out" / ("rms" + suffix)));
}

// A report whose rename the web root's disk holds past the bound, after
// the save was let to take the name: the command answers at the bound as
// for any report not written, and once the report lands the log says so,
// with its path.
TEST_F(ExportCommand, AReportThatLandsAfterTheBoundIsLogged)
{
    LogTail log;
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    const GateOpener opener(gate);
    e->ReportFiles().SetCommitGate(gate->Pass());
    e->ReportFiles().SetBound(std::chrono::milliseconds(200));
    gate->Close();
    const std::string path = root.string() + "/out/rms" + suffix;
    EXPECT_EQ(Export({"ExportData", "rms"}), "ERROR: 104,Report file " + path + " not written within 0.2 s");
    ASSERT_TRUE(gate->WaitHeld());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(log.Contains("written after all"));
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("WARNING Report file " + path + " written after all, "); }))
        << log.Text();
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(ExportCommand, DuringARunOnlyTheFrozenWave)
{
    e->running = true;
    for (const char* kind : {"rms", "wave", "nonsense", "RMS"})
        EXPECT_EQ(Export({"ExportData", kind}), "ERROR: 103, Daq is Running") << kind;
    EXPECT_EQ(Export({"ExportData"}), "ERROR: 100, invalid argument");

    e->stop_live = true;
    e->histog[0].frozencount = 2;
    EXPECT_EQ(Export({"ExportData", "wave"}), "Done out/wave" + suffix);
    Expected cells{{"A1", std::string("brd0 ch0")}, {"B1", std::string("brd0 ch1")}, {"A2", int64_t(0)},
                   {"A3", int64_t(0)}, {"B2", int64_t(0)}, {"B3", int64_t(0)}};
    ExpectWorkbook(root / "out" / ("wave" + suffix), Template("wave"),
                   "{\"cells\":" + JsonCells(cells) + "}", dir);
    for (const char* kind : {"rms", "Wave", "nonsense"})
        EXPECT_EQ(Export({"ExportData", kind}), "ERROR: 103, Daq is Running") << kind;
    e->running = false;
}

// A firmware update holds the app-wide lock: refused before the arguments
// are looked at.
TEST_F(ExportCommand, RefusedWhileTheAppLockIsHeld)
{
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread update([&] {
        lib::unique_lock lock(applock);
        std::unique_lock hold(m);
        held = true;
        cv.notify_all();
        cv.wait(hold, [&] { return release; });
    });
    {
        std::unique_lock hold(m);
        cv.wait(hold, [&] { return held; });
    }
    EXPECT_EQ(Export({"ExportData", "rms"}), "ERROR: 110, Firmware Updating");
    EXPECT_EQ(Export({"ExportData"}), "ERROR: 110, Firmware Updating");
    {
        std::lock_guard hold(m);
        release = true;
    }
    cv.notify_all();
    update.join();
    EXPECT_FALSE(fs::exists(root / "out" / ("rms" + suffix)));
    EXPECT_EQ(Export({"ExportData", "rms"}), "Done out/rms" + suffix);
}

} // namespace
