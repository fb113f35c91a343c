#include "acquisition/orvane_minicrate.h"

#include "tests/acquisition/engine_test_util.h"
#include "tests/support/hold_gate.h"
#include "tests/support/log_tail.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace {

class MinicrateSaveConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = FreshFolder("save-config");
        e->start_daq_thread = false;
        ASSERT_TRUE(e->Init(doc));
    }

    // The configuration file at path, holding text, as the engine's file.
    void ConfigFile(const fs::path& path, const std::string& text = "{\"old\": true}\n")
    {
        std::ofstream(path, std::ios::binary) << text;
        e->configpath = path.wstring();
    }

    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    CrateScope crate{"1:0:0=0,1:0:1=2"};
    CJson doc = ParseJson(R"({"links": [{"type": "PCI", "arg": 0}], "WebRootDir": "web",
        "boards": [{"control": {"buffer": 1024}, "note": "kept"}]})");
    std::unique_ptr<COrvaneMinicrate> e = std::make_unique<COrvaneMinicrate>();
    fs::path folder;
};

TEST_F(MinicrateSaveConfig, WritesEveryBoardsKeptValues)
{
    ConfigFile(folder / "tovrin.json");
    BOARDINFO& b0 = e->boards.at(0);
    b0.control = 3 | CONTROL_FORCE_RUN | CONTROL_TEST_PATTERN;
    b0.testpulse = TESTPULSE_INTERNAL_ODD;
    b0.dac[0] = 28672;
    b0.dac[1] = 0x1234;
    b0.dac[2] = 0;
    b0.dac[3] = 0xFFFF;
    b0.posttrigger = 77;
    e->boards.at(2).control = 8 | CONTROL_INIBIT_TRIGGER | CONTROL_TT_LINK_PROP_EN;
    e->boards.at(2).testpulse = 0x12345;

    ASSERT_TRUE(e->SaveConfig());
    const std::string text = ReadFileBytes(folder / "tovrin.json");
    EXPECT_EQ(text, doc.tostring(true));
    EXPECT_NE(text.find("\n  \"WebRootDir\""), std::string::npos) << text;
    for (const char* number : {"1792.0000", "291.2500", "0.0000", "4095.9375"})
        EXPECT_NE(text.find(number), std::string::npos) << number;

    CJson saved = ParseJson(text.c_str());
    CJson& s0 = saved.GetAt("boards").GetAt(0);
    EXPECT_EQ(s0.GetAt("control").tostring(),
        R"({"buffer":512,"force_run":true,"inibit_trigger":false,"test_pattern":true,"tt_link_prop_en":false})");
    EXPECT_EQ(std::string(s0.GetAt("test_pulse")), "internal ODD");
    EXPECT_EQ(int(s0.GetAt("post_trigger")), 77);
    EXPECT_EQ(std::string(s0.GetAt("note")), "kept");
    CJson& s2 = saved.GetAt("boards").GetAt(2);
    EXPECT_EQ(s2.GetAt("control").tostring(),
        R"({"buffer":16,"force_run":false,"inibit_trigger":true,"test_pattern":false,"tt_link_prop_en":true})");
    EXPECT_EQ(std::string(s2.GetAt("test_pulse")), "disabled");
    EXPECT_EQ(s2.GetAt("dac").tostring(), "[1792,1792,2048,2048]");
    EXPECT_EQ(saved.GetAt("boards").GetAt(1).type, CJson::JSON_NULL);
    EXPECT_EQ(std::string(saved.GetAt("WebRootDir")), "web");
    EXPECT_EQ(Names(), std::vector<std::string>{"tovrin.json"});
}

TEST_F(MinicrateSaveConfig, ALinkIsFollowedAndTheFileKeepsItsMode)
{
    ConfigFile(folder / "real.json");
    fs::permissions(folder / "real.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("real.json", folder / "tovrin.json");
    e->configpath = (folder / "tovrin.json").wstring();
    ASSERT_TRUE(e->SaveConfig());
    EXPECT_TRUE(fs::is_symlink(folder / "tovrin.json"));
    EXPECT_EQ(ReadFileBytes(folder / "real.json"), doc.tostring(true));
    EXPECT_EQ(fs::status(folder / "real.json").permissions(),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(Names(), (std::vector<std::string>{"real.json", "tovrin.json"}));
}

TEST_F(MinicrateSaveConfig, AFailedWriteLeavesTheOldFileWhole)
{
    LogTail log;
    // No room for the temporary file's name beside a name this long.
    const std::string longName(250, 'c');
    ConfigFile(folder / longName, "{\"old\": 1}\n");
    EXPECT_FALSE(e->SaveConfig());
    EXPECT_EQ(ReadFileBytes(folder / longName), "{\"old\": 1}\n");
    EXPECT_EQ(Names(), std::vector<std::string>{longName});
    EXPECT_TRUE(log.Contains("ERROR SaveConfig "));
    fs::remove(folder / longName);

    // A read-only folder (root writes there all the same: then only the
    // save itself is checked).
    ConfigFile(folder / "tovrin.json", "{\"old\": 2}\n");
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const bool denied = !std::ofstream(folder / "probe");
    fs::remove(folder / "probe");
    EXPECT_EQ(e->SaveConfig(), !denied);
    fs::permissions(folder, fs::perms::owner_all);
    if (denied) {
        EXPECT_EQ(ReadFileBytes(folder / "tovrin.json"), "{\"old\": 2}\n");
        EXPECT_EQ(Names(), std::vector<std::string>{"tovrin.json"});
    }

    // A folder that cannot exist, below a file.
    e->configpath = (folder / "tovrin.json" / "inner.json").wstring();
    EXPECT_FALSE(e->SaveConfig());

    // No configuration file, or no document.
    e->configpath.clear();
    EXPECT_FALSE(e->SaveConfig());
    COrvaneMinicrate none;
    EXPECT_FALSE(none.SaveConfig());
}

// A write that does not return, as on a file system that stopped answering:
// the save is answered at the bound with the file's path and logged, so is
// a second one queued behind it (never written), and the file keeps what it
// held, also once the write has returned whole; the next save then works.
TEST_F(MinicrateSaveConfig, AWriteThatDoesNotReturnIsGivenUpOnAtTheBound)
{
    LogTail log;
    const fs::path path = folder / "tovrin.json";
    ConfigFile(path, "{\"old\": 3}\n");
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    const GateOpener opener(gate);
    e->ConfigWrites().SetGate(gate->Pass());
    e->ConfigWrites().SetBound(std::chrono::milliseconds(200));
    gate->Close();
    std::string late;
    EXPECT_FALSE(e->SaveConfig(&late));
    EXPECT_EQ(late, path.string());
    EXPECT_TRUE(log.Contains("ERROR SaveConfig " + path.string() + ": not written within 0.2 s\n")) << log.Text();
    ASSERT_TRUE(gate->WaitHeld());
    late.clear();
    EXPECT_FALSE(e->SaveConfig(&late));
    EXPECT_EQ(late, path.string());

    // Once the write given up on has returned (the writes run in order):
    // it made nothing visible, and the one queued behind it never ran.
    // From here on every write ends: a slow machine gets all the time.
    gate->Open();
    e->ConfigWrites().SetBound(std::chrono::minutes(10));
    ASSERT_TRUE(e->ConfigWrites().Run([](const BoundedJobs::Commit&) {}));
    EXPECT_EQ(gate->Labels().size(), 2u);
    EXPECT_EQ(ReadFileBytes(path), "{\"old\": 3}\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"tovrin.json"});
    late.clear();
    EXPECT_TRUE(e->SaveConfig(&late));
    EXPECT_EQ(late, "");
    CJson saved = ParseJson(ReadFileBytes(path).c_str());
    EXPECT_EQ(int(saved.GetAt("boards").GetAt(0).GetAt("control").GetAt("buffer")), 1024);
    EXPECT_EQ(Names(), std::vector<std::string>{"tovrin.json"});
}

// A rename that the disk holds past the bound, after the write was let to
// take the name: the save is answered as not written at the bound, and once
// the file lands with that save's settings the log says so, with its path.
TEST_F(MinicrateSaveConfig, ARenameThatLandsAfterTheBoundIsLogged)
{
    LogTail log;
    const fs::path path = folder / "tovrin.json";
    ConfigFile(path, "{\"old\": 3}\n");
    const std::shared_ptr<HoldGate> gate = HoldGate::Make();
    const GateOpener opener(gate);
    e->ConfigWrites().SetCommitGate(gate->Pass());
    e->ConfigWrites().SetBound(std::chrono::milliseconds(200));
    gate->Close();
    std::string late;
    EXPECT_FALSE(e->SaveConfig(&late));
    EXPECT_EQ(late, path.string());
    ASSERT_TRUE(gate->WaitHeld());
    EXPECT_EQ(ReadFileBytes(path), "{\"old\": 3}\n");
    EXPECT_FALSE(log.Contains("written after all"));

    gate->Open();
    const std::string landed = "WARNING SaveConfig " + path.string() + " written after all, ";
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(landed); })) << log.Text();
    CJson saved = ParseJson(ReadFileBytes(path).c_str());
    EXPECT_EQ(int(saved.GetAt("boards").GetAt(0).GetAt("control").GetAt("buffer")), 1024);
    EXPECT_EQ(Names(), std::vector<std::string>{"tovrin.json"});
}

TEST_F(MinicrateSaveConfig, SavesBesideSettingsChangedUnderTheHardwareLock)
{
    ConfigFile(folder / "tovrin.json");
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (uint32_t v = 0; !stop; ++v) {
            std::lock_guard hold(e->hwlock);
            e->boards.at(2).dac[v % 4] = v & 0xFFFF;
            e->boards.at(2).control = v % 9;
        }
    });
    std::thread other([&] {
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(e->SaveConfig());
    });
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(e->SaveConfig());
    other.join();
    stop = true;
    setter.join();
    CJson saved = ParseJson(ReadFileBytes(folder / "tovrin.json").c_str());
    EXPECT_EQ(saved.GetAt("boards").GetAt(2).GetAt("dac").children.size(), 4u);
    EXPECT_EQ(Names(), std::vector<std::string>{"tovrin.json"});
}

} // namespace
