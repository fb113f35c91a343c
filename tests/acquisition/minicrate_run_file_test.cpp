/*
 * Checks the files the engine writes for a run: their name and byte layout, what happens when
 * writing fails, and the clearing of leftovers at the start. The engine is driven directly, with
 * no acquisition thread, by setting its data folder, run number and event index and then calling
 * WriteRunFile or Init. Each test works in a folder of its own, and the outcome is judged by the
 * files on disk and by the log text.
 */
#include "acquisition/orvane_minicrate.h"

#include "tests/acquisition/engine_test_util.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

TEST(MinicrateRunFile, EventFileInTheDataFolder)
{
    CrateScope crate("1:0:0=4");
    auto e = std::make_unique<COrvaneMinicrate>();
    const std::filesystem::path folder = FreshFolder("engine-runfile");
    e->datafolder = folder.wstring();
    // The place in the array is the slot, so four nulls come before the settings of slot 4.
    CJson doc = ParseJson(R"({"links": [{"type": "PCI", "arg": 0}], "boards": [null, null, null, null, {"control": {"buffer": 512}}]})");
    e->start_daq_thread = false;
    ASSERT_TRUE(e->Init(doc));
    EXPECT_EQ(e->records[4].flags, 0x33);
    PackEvent(e->records[4], 3, [](uint32_t ch, uint32_t i) { return ch + i; }, 9);

    e->run_number = 12;
    e->eventindex = 345;
    ASSERT_TRUE(e->WriteRunFile());
    const std::string b = ReadFileBytes(folder / "Run000012_000345");
    // A 28-byte header, nine records of 524332 bytes and 28 bytes at the end: 28 + 9 * 524332 + 28
    // = 4719044. Slots without a board take up their full space too.
    ASSERT_EQ(b.size(), 4719044u);
    // Record 4 starts after the header and the four records of slots 0 to 3.
    const size_t r4 = 28 + 4 * size_t(524332);
    EXPECT_EQ(b.substr(0, 4), "EVEN");
    // The low byte of the event index: 345 - 256 = 89.
    EXPECT_EQ(uint8_t(b[8]), 345 % 256);
    EXPECT_EQ(b.substr(r4, 4), "DATA");
    EXPECT_EQ(uint8_t(b[r4 + 20]), 0x33);
    EXPECT_EQ(uint8_t(b[r4 + 21]), 4);
    EXPECT_EQ(uint8_t(b[r4 + 28]), 9); // event number, low byte
    // The event's samples end at word 16385; the trailer sits at 131074.
    EXPECT_EQ(uint8_t(b[r4 + 28 + 4 * 16385]), (31 * 2 + 511) & 0xFF);
    EXPECT_EQ(b.substr(r4 + 28 + 4 * 16386, 4), std::string(4, '\0'));
    // The trailer keeps its place for the largest event however short this one is. The bytes are
    // 0x12345678 in little-endian order.
    EXPECT_EQ(b.substr(r4 + 28 + 4 * 131074, 4), "\x78\x56\x34\x12");
    EXPECT_EQ(b.substr(b.size() - 28, 4), "STAT");
}

TEST(MinicrateRunFile, FailuresAreLoggedWithThePath)
{
    COrvaneMinicrate e;
    const std::filesystem::path folder = FreshFolder("engine-runfile-fail");
    {
        LogTail log;
        e.datafolder = (folder / "absent").wstring();
        EXPECT_FALSE(e.WriteRunFile());
        EXPECT_TRUE(log.Contains("FATAL Create file " + (folder / "absent" / "Run000000_000000").string() + " ERROR\n"));
    }
    {
        // A device is no file to write.
        LogTail log;
        e.datafolder = folder.wstring();
        e.run_number = 3;
        // The link carries the exact name the engine is about to use. It must be refused, and it
        // must also still be a link afterwards, neither replaced nor removed.
        std::filesystem::create_symlink("/dev/full", folder / "Run000003_000000");
        EXPECT_FALSE(e.WriteRunFile());
        EXPECT_TRUE(log.Contains("FATAL Create file " + (folder / "Run000003_000000").string() + " ERROR\n"));
        EXPECT_TRUE(std::filesystem::is_symlink(folder / "Run000003_000000"));
    }
    {
        // A full disk.
        LogTail log;
        e.run_number = 4;
        {
            // The inner block ends the limit before the log and the folder are checked.
            FileSizeLimit limit;
            ASSERT_TRUE(limit.Set());
            EXPECT_FALSE(e.WriteRunFile());
        }
        EXPECT_TRUE(log.Contains("FATAL Write file " + (folder / "Run000004_000000").string() + " ERROR: file removed\n"));
        // symlink_status does not follow links, so even a dangling link under this name would
        // count as left behind.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "Run000004_000000")));
    }
}

// Temporary files that a crash left in the data folder are removed at the
// start, one log line each; a link, a folder or a FIFO under such a name is
// kept, with a line each; nothing else is touched, and none of them names a
// run.
TEST(MinicrateRunFile, UnfinishedFilesAreRemovedAtTheStart)
{
    CrateScope crate("1:0:0=0");
    LogTail log;
    const std::filesystem::path folder = FreshFolder("engine-runfile-unfinished");
    // The name that counts as unfinished has a leading dot, run and event number, eight hex digits
    // and .tmp.
    const std::vector<std::string> unfinished = {".Run000009_000001.0badcafe.tmp", ".Run000002_000000.12345678.tmp"};
    const std::vector<std::string> others = {".Run000004_000000.abcdef01.tmp", ".Run000005_000000.abcdef02.tmp",
        ".Run000006_000000.abcdef03.tmp"};
    // A finished file, and two near misses: one without the hex digits and one without the leading
    // dot.
    const std::vector<std::string> kept = {"Run000003_000000", ".Run000003_000001.tmp", "Run000003_000002.0badcafe.tmp"};
    for (const std::string& name : unfinished)
        std::ofstream(folder / name).put('x');
    for (const std::string& name : kept)
        std::ofstream(folder / name).put('x');
    std::filesystem::create_directory(folder / others[0]);
    // The target is itself one of the files to be removed, so the link dangles afterwards;
    // following it in the check below would report it as gone.
    std::filesystem::create_symlink(folder / unfinished[0], folder / others[1]);
    ASSERT_EQ(mkfifo((folder / others[2]).c_str(), 0600), 0);

    COrvaneMinicrate e;
    e.datafolder = folder.wstring();
    e.start_daq_thread = false;
    CJson doc = ParseJson(R"({"links": [{"type": "PCI", "arg": 0}]})");
    ASSERT_TRUE(e.Init(doc));
    // Run 3 is the highest whole one.
    EXPECT_EQ(e.run_number, 4u);
    // The leftovers are checked only after this wait, not straight after Init.
    ASSERT_TRUE(e.WaitRunFiles());
    for (const std::string& name : unfinished) {
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
        EXPECT_TRUE(log.Contains("WARNING Unfinished run file " + (folder / name).string() + " removed\n")) << log.Text();
    }
    for (const std::string& name : others) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder / name))) << name;
        EXPECT_TRUE(log.Contains("WARNING Unfinished run file " + (folder / name).string()
                                 + " kept: not a regular file\n")) << log.Text();
    }
    for (const std::string& name : kept)
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    const std::string text = log.Text();
    size_t lines = 0;
    for (size_t at = text.find("WARNING Unfinished run file "); at != std::string::npos;
         at = text.find("WARNING Unfinished run file ", at + 1))
        ++lines;
    // Two removed and three kept make five lines; a sixth would mean that one of the other names
    // was taken for a leftover.
    EXPECT_EQ(lines, unfinished.size() + others.size());
}

} // namespace
