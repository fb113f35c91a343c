#include "acquisition/run_file.h"
#include "acquisition/run_file_writer.h"

#include "tests/acquisition/engine_test_util.h"
#include "tests/acquisition/write_gate.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_tail.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

uint32_t Le32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16
        | uint32_t(uint8_t(b[at + 3])) << 24;
}

bool AllZero(const std::string& b, size_t at, size_t n)
{
    return b.find_first_not_of('\0', at) >= at + n;
}

// Nine records prepared as Init does, with a board in each slot of present.
std::vector<BOARDRECORD> Records(std::initializer_list<std::pair<uint32_t, uint32_t>> present)
{
    std::vector<BOARDRECORD> records(kCrateSlots);
    for (uint32_t s = 0; s < kCrateSlots; ++s)
        PrepareRecord(records[s], s, false, 0);
    for (auto [slot, code] : present)
        PrepareRecord(records[slot], slot, true, code);
    return records;
}

TEST(RunFile, NamesCarrySixDigitsAtLeast)
{
    EXPECT_EQ(RunFileName(12, 345), L"Run000012_000345");
    EXPECT_EQ(RunFileName(0, 0), L"Run000000_000000");
    EXPECT_EQ(RunFileName(0, 1234567), L"Run000000_1234567");
    EXPECT_EQ(RunFileName(999999, 4294967295u), L"Run999999_4294967295");
}

TEST(RunFile, NextRunNumberFromTheNames)
{
    const struct {
        std::vector<std::wstring> names;
        uint32_t next;
    } cases[] = {
        {{}, 0},
        {{L"notes.txt", L"Run_1", L"run000004_000001"}, 1},
        {{L"Run000007_000001", L"Run000002_123", L"x"}, 8},
        {{L"old-Run000011_000000.bak"}, 12}, // anywhere in the name
        {{L"Run0000000000000000000013_1"}, 14},
        {{L"Run999999_000000"}, 1000000},
        {{L"Run1000000_000000", L"Run99999999999999999999999_1", L"Run000003_000009"}, 4},
        {{L"\uFFFDRun000005_000000"}, 6},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(NextRunNumberOf(cases[i].names), cases[i].next) << "case " << i;
}

TEST(RunFile, RecordHeaders)
{
    auto records = Records({{3, 0}, {5, 3}});
    const BOARDRECORD& r3 = records[3];
    EXPECT_EQ(std::string(r3.tag, 4), "DATA");
    EXPECT_EQ(r3.flags, 0x30);
    EXPECT_EQ(r3.slot, 3);
    EXPECT_EQ(records[5].flags, 0x33);
    const uint8_t length[4] = {0x00, 0x08, 0x00, 0x2C};
    for (uint32_t s = 0; s < kCrateSlots; ++s) {
        EXPECT_EQ(records[s].slot, s);
        EXPECT_EQ(std::memcmp(records[s].length, length, 4), 0);
        if (s != 3 && s != 5) {
            EXPECT_EQ(records[s].flags, 0);
        }
    }
    const RunRecord even = EvenRecord(0x01020304, 0xA0B0C0D0);
    const uint8_t expected[28] = {'E', 'V', 'E', 'N', 4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0x1C};
    EXPECT_EQ(std::memcmp(even.data(), expected, 28), 0);
    const RunRecord stat = StatRecord();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stat.data()), 4), "STAT");
    EXPECT_EQ(stat[27], 0x1C);
    EXPECT_EQ(std::count(stat.begin() + 4, stat.begin() + 27, 0), 23);
}

TEST(RunFile, FileHoldsEveryRecordAtItsOffset)
{
    auto records = Records({{4, 0}, {6, 3}});
    PackEvent(records[4], 0, [](uint32_t ch, uint32_t i) { return ch * 7 + i; }, 77);
    PackEvent(records[6], 3, [](uint32_t ch, uint32_t) { return ch; }, 5);
    records[6].flags &= ~RECORD_EVENT_VALID; // read without an event
    records[1].payload[100] = 0xDEADBEEF;    // no board: stale bytes

    const std::filesystem::path folder = FreshFolder("runfile-offsets");
    const std::string path = (folder / "Run000012_000345").string();
    ASSERT_EQ(WriteRunDataFile(path, 12, 345, records), RunFileResult::Written);
    const std::string b = ReadFileBytes(path);
    ASSERT_EQ(b.size(), kRunFileBytes);
    ASSERT_EQ(kRunFileBytes, 4719044u);

    EXPECT_EQ(b.substr(0, 4), "EVEN");
    EXPECT_EQ(Le32(b, 4), 12u);
    EXPECT_EQ(Le32(b, 8), 345u);
    EXPECT_TRUE(AllZero(b, 12, 12));
    EXPECT_EQ(b.substr(24, 4), std::string("\0\0\0\x1C", 4));
    for (uint32_t s = 0; s < kCrateSlots; ++s) {
        const size_t at = 28 + size_t(s) * 524332;
        SCOPED_TRACE(s);
        EXPECT_EQ(b.substr(at, 4), "DATA");
        EXPECT_TRUE(AllZero(b, at + 4, 16));
        EXPECT_EQ(uint8_t(b[at + 21]), s);
        EXPECT_EQ(b.substr(at + 22, 2), std::string("\0\0", 2));
        EXPECT_EQ(b.substr(at + 24, 4), std::string("\0\x08\0\x2C", 4));
        const uint8_t flags = uint8_t(b[at + 20]);
        const size_t payload = at + 28;
        if (s == 4) {
            EXPECT_EQ(flags, 0x30);
            EXPECT_EQ(Le32(b, payload), 77u | 0xA0000000u);
            EXPECT_EQ(Le32(b, payload + 4 * (2 + 32 * 10 + 3)), 0x5000A000u | (6 * 7 + 10) | ((7 * 7 + 10) << 16));
            EXPECT_EQ(Le32(b, payload + 4 * 131074), 0x12345678u);
            EXPECT_EQ(Le32(b, payload + 4 * 131075), 0u);
        } else {
            EXPECT_EQ(flags, s == 6 ? 0x23 : 0);
            EXPECT_TRUE(AllZero(b, payload, 524304));
        }
    }
    const size_t stat = 28 + 9 * size_t(524332);
    EXPECT_EQ(b.substr(stat, 4), "STAT");
    EXPECT_TRUE(AllZero(b, stat + 4, 20));
    EXPECT_EQ(b.substr(stat + 24, 4), std::string("\0\0\0\x1C", 4));
    // Written as in memory: the records without an event were zeroed there too.
    EXPECT_EQ(records[1].payload[100], 0u);
}

TEST(RunFile, ExistingFileIsOverwritten)
{
    auto records = Records({{0, 8}});
    const std::filesystem::path folder = FreshFolder("runfile-overwrite");
    const std::string path = (folder / "Run000001_000000").string();
    {
        std::ofstream old(path, std::ios::binary);
        old << std::string(kRunFileBytes + 1000, 'x');
    }
    ASSERT_EQ(WriteRunDataFile(path, 1, 0, records), RunFileResult::Written);
    EXPECT_EQ(std::filesystem::file_size(path), kRunFileBytes);
}

TEST(RunFile, FailedCreationAndFailedWrite)
{
    auto records = Records({{0, 0}});
    const std::filesystem::path folder = FreshFolder("runfile-fail");

    // A folder where the file should be, and a path below a missing folder.
    std::filesystem::create_directory(folder / "Run000001_000000");
    EXPECT_EQ(WriteRunDataFile((folder / "Run000001_000000").string(), 1, 0, records),
        RunFileResult::CreateFailed);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "Run000001_000000"));
    EXPECT_EQ(WriteRunDataFile((folder / "missing" / "Run000001_000000").string(), 1, 0, records),
        RunFileResult::CreateFailed);

    // What is no regular file is not written to, and stays: a FIFO whose
    // reader never reads (a write would wait for it for good), a device.
    const std::filesystem::path fifo = folder / "Run000001_000001";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(WriteRunDataFile(fifo.string(), 1, 1, records), RunFileResult::CreateFailed);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    close(reader);
    const std::filesystem::path device = folder / "Run000001_000002";
    std::filesystem::create_symlink("/dev/full", device);
    EXPECT_EQ(WriteRunDataFile(device.string(), 1, 2, records), RunFileResult::CreateFailed);
    EXPECT_TRUE(std::filesystem::is_symlink(device));

    // A full disk: the cut file is removed.
    const std::filesystem::path full = folder / "Run000001_000003";
    {
        FileSizeLimit limit;
        ASSERT_TRUE(limit.Set());
        EXPECT_EQ(WriteRunDataFile(full.string(), 1, 3, records), RunFileResult::WriteFailed);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(full)));
}

// Whatever a link at a run file's name leads to (a file elsewhere, a name
// that nothing holds yet, a file of /proc) is never opened, truncated or
// made: the creation fails and the link stays. A regular file of the folder
// there is replaced by a new one, so a hard link to a file elsewhere leaves
// that file as it was.
TEST(RunFile, ALinkAtTheNameIsNeverFollowed)
{
    auto records = Records({{0, 8}});
    const std::filesystem::path folder = FreshFolder("runfile-links");
    const std::filesystem::path elsewhere = FreshFolder("runfile-links-elsewhere");
    {
        std::ofstream(elsewhere / "kept") << "kept";
    }
    const std::string comm = ReadFileBytes("/proc/self/comm");
    const struct {
        const char* name;
        std::filesystem::path target;
    } links[] = {
        {"an existing file elsewhere", elsewhere / "kept"},
        {"a name that nothing holds", elsewhere / "made"},
        {"a file of /proc", "/proc/self/comm"},
        {"a relative link out", "../runfile-links-elsewhere/kept"},
    };
    uint32_t event = 0;
    for (const auto& l : links) {
        SCOPED_TRACE(l.name);
        const std::filesystem::path at = folder / ("Run000001_00000" + std::to_string(event));
        std::filesystem::create_symlink(l.target, at);
        EXPECT_EQ(WriteRunDataFile(at.string(), 1, event++, records), RunFileResult::CreateFailed);
        EXPECT_TRUE(std::filesystem::is_symlink(at));
        EXPECT_EQ(std::filesystem::read_symlink(at), l.target);
    }
    EXPECT_EQ(ReadFileBytes(elsewhere / "kept"), "kept");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere / "made")));
    EXPECT_EQ(ReadFileBytes("/proc/self/comm"), comm);

    std::filesystem::create_hard_link(elsewhere / "kept", folder / "Run000002_000000");
    ASSERT_EQ(WriteRunDataFile((folder / "Run000002_000000").string(), 2, 0, records), RunFileResult::Written);
    EXPECT_EQ(std::filesystem::file_size(folder / "Run000002_000000"), kRunFileBytes);
    EXPECT_EQ(ReadFileBytes(elsewhere / "kept"), "kept");
    // Nothing but the links and the file: no temporary file is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()),
        std::ptrdiff_t(std::size(links)) + 1);
}

// The file is written under a temporary name of its folder and takes its own
// only once whole: while it is written (here, when its commit is asked)
// nothing is at its name; a refused commit, or a failed write, leaves the
// name as it was and no temporary file.
TEST(RunFile, AFileTakesItsNameOnlyWhenWhole)
{
    auto records = Records({{0, 8}});
    const std::filesystem::path folder = FreshFolder("runfile-whole");
    const std::filesystem::path path = folder / "Run000003_000000";
    std::vector<std::string> seen;
    uintmax_t size = 0;
    auto names = [&] {
        std::vector<std::string> n;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            n.push_back(e.path().filename().string());
        return n;
    };
    bool allow = false;
    const RunFileCommit commit = [&] {
        seen = names();
        size = seen.size() == 1 ? std::filesystem::file_size(folder / seen[0]) : 0;
        return allow;
    };
    EXPECT_EQ(WriteRunRecords(path.string(), 3, 0, records, commit), RunFileResult::GivenUp);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(IsRunFileTemporaryName(seen[0])) << seen[0];
    EXPECT_EQ(size, kRunFileBytes);
    EXPECT_TRUE(names().empty());

    allow = true;
    EXPECT_EQ(WriteRunRecords(path.string(), 3, 0, records, commit), RunFileResult::Written);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(IsRunFileTemporaryName(seen[0])) << seen[0];
    EXPECT_EQ(names(), std::vector<std::string>{"Run000003_000000"});
    EXPECT_EQ(Le32(ReadFileBytes(path), 8), 0u);

    // Given up on, or cut short by a full disk: the older file stays whole.
    allow = false;
    EXPECT_EQ(WriteRunRecords(path.string(), 3, 1, records, commit), RunFileResult::GivenUp);
    {
        FileSizeLimit limit;
        ASSERT_TRUE(limit.Set());
        EXPECT_EQ(WriteRunRecords(path.string(), 3, 2, records, commit), RunFileResult::WriteFailed);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"Run000003_000000"});
    EXPECT_EQ(std::filesystem::file_size(path), kRunFileBytes);
    EXPECT_EQ(Le32(ReadFileBytes(path), 8), 0u);
}

TEST(RunFile, TemporaryNames)
{
    for (int i = 0; i < 20; ++i) {
        const std::string temporary = RunFileTemporaryName("Run000012_000345");
        EXPECT_TRUE(IsRunFileTemporaryName(temporary)) << temporary;
        EXPECT_EQ(temporary.rfind(".Run000012_000345.", 0), 0u) << temporary;
    }
    for (const char* name : {".Run1_2.0badcafe.tmp", ".Run000012_1234567.00000000.tmp"})
        EXPECT_TRUE(IsRunFileTemporaryName(name)) << name;
    for (const char* name : {"Run000012_000345", "Run1_2.0badcafe.tmp", ".Run1_2.0BADCAFE.tmp", ".Run1_2.badcafe.tmp",
             ".Run1_2.0badcafe0.tmp", ".Run1_2.0badcafe.tmp.x", ".Run_2.0badcafe.tmp", ".Run1_.0badcafe.tmp",
             ".Run1_2.tmp", ".run1_2.0badcafe.tmp", ".Run1_2.0badcafe.tmpx", ""})
        EXPECT_FALSE(IsRunFileTemporaryName(name)) << name;
}

// The copy for a file against the record itself, over events whose length
// changes (the buffer code of a new run), some without an event: the copy
// touches only the words within the bounds, yet equals the record as the
// file holds it, byte for byte.
TEST(RunFile, TheCopyForAFileEqualsTheRecordThroughChangingLengths)
{
    std::mt19937 random(7);
    auto src = std::make_unique<BOARDRECORD>();
    auto dst = std::make_unique<BOARDRECORD>();
    std::memset(src.get(), 0, sizeof(BOARDRECORD));
    std::memset(dst.get(), 0, sizeof(BOARDRECORD));
    PrepareRecord(*src, 3, true, 0);
    RecordWords srcWords = 0, dstWords = 0;
    auto expected = std::make_unique<BOARDRECORD>();
    for (int n = 0; n < 120; ++n) {
        SCOPED_TRACE(n);
        const uint32_t code = random() % 9;
        const bool event = random() % 4 != 0;
        src->flags = uint8_t(RECORD_BOARD_PRESENT | code);
        if (event) {
            // As a block read leaves it: the words of the event, then its
            // trailer moved to the trailer word.
            const uint32_t asked = 3 + (32u << (12 - code));
            srcWords = std::max(srcWords, asked);
            for (uint32_t w = 0; w < asked; ++w)
                src->payload[w] = uint32_t(random()) | 1;
            src->payload[BOARDRECORD::kTrailerWord] = src->payload[asked - 1];
            if (asked - 1 != BOARDRECORD::kTrailerWord)
                src->payload[asked - 1] = 0;
            src->flags |= RECORD_EVENT_VALID;
        } else if (random() % 2) {
            ClearPayload(*src, srcWords);
        }
        CopyRecordForFile(*dst, dstWords, *src, srcWords);
        std::memcpy(expected.get(), src.get(), sizeof(BOARDRECORD));
        if (!event)
            std::memset(expected->payload, 0, sizeof(expected->payload));
        ASSERT_EQ(std::memcmp(dst.get(), expected.get(), sizeof(BOARDRECORD)), 0);
    }
}

// Files written beside the caller, in the order given; after a failed file
// no later file of that run is written, while another run's are.
TEST(RunFile, TheWriterWritesInOrderAndStopsARunAtItsFailure)
{
    const std::filesystem::path folder = FreshFolder("runfile-writer");
    auto records = Records({{0, 12}, {4, 3}});
    RecordWords words[kCrateSlots] = {};
    std::vector<std::pair<std::string, RunFileResult>> done;
    std::mutex doneLock;
    auto note = [&](std::string name) {
        return [&, name](RunFileResult r, uint64_t, RunFileWriter::Late) {
            std::lock_guard hold(doneLock);
            done.emplace_back(name, r);
        };
    };
    std::filesystem::create_symlink("/dev/full", folder / "f2");
    {
        RunFileWriter writer;
        for (uint32_t n = 0; n < 5; ++n) {
            records[0].payload[0] = 100 + n;
            words[0] = 1;
            ASSERT_TRUE(writer.WaitNextCopy(std::chrono::seconds(30)));
            ASSERT_TRUE(writer.TakeRecords(records, words));
            // Files 0 to 3 are of run 1, whose file 2 fails; file 4 of run 2.
            const std::string name = "f" + std::to_string(n);
            writer.Start((folder / name).string(), n < 4 ? 1 : 2, n, n < 4 ? 1 : 2, note(name));
        }
        EXPECT_TRUE(writer.Wait());
        EXPECT_FALSE(writer.Writing());
        std::lock_guard hold(doneLock);
        const std::vector<std::pair<std::string, RunFileResult>> want = {{"f0", RunFileResult::Written},
            {"f1", RunFileResult::Written}, {"f2", RunFileResult::CreateFailed}, {"f4", RunFileResult::Written}};
        EXPECT_EQ(done, want);
    }
    for (uint32_t n : {0u, 1u, 4u}) {
        const std::string b = ReadFileBytes(folder / ("f" + std::to_string(n)));
        ASSERT_EQ(b.size(), kRunFileBytes);
        EXPECT_EQ(Le32(b, 8), n);
        EXPECT_EQ(Le32(b, 28 + 28), 100 + n);
    }
    // The device it names is not written; nothing of f3 either.
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "f2"));
    EXPECT_FALSE(std::filesystem::exists(folder / "f3"));
}

// A write that does not return: every wait gives up once the file has been
// written for the bound, names the file, and the next copy stays taken; once
// the write returns, the files go on.
TEST(RunFile, TheWriterGivesUpWaitingForAWriteThatDoesNotReturn)
{
    const std::filesystem::path folder = FreshFolder("runfile-writer-stuck");
    auto records = Records({{0, 12}});
    RecordWords words[kCrateSlots] = {};
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    std::atomic<int> done{0};
    RunFileWriter writer;
    writer.SetWrite(gate->Write());
    writer.SetBound(std::chrono::milliseconds(200));
    gate->Close();
    const std::string first = (folder / "f0").string();
    ASSERT_TRUE(writer.TakeRecords(records, words));
    writer.Start(first, 1, 0, 1, [&](RunFileResult, uint64_t, RunFileWriter::Late) { ++done; });
    ASSERT_TRUE(writer.TakeRecords(records, words));
    writer.Start((folder / "f1").string(), 1, 1, 1, [&](RunFileResult, uint64_t, RunFileWriter::Late) { ++done; });
    ASSERT_TRUE(gate->WaitHeld());

    EXPECT_FALSE(writer.Wait());
    const std::optional<RunFileWriter::File> writing = writer.Writing();
    ASSERT_TRUE(writing);
    EXPECT_EQ(writing->path, first);
    EXPECT_EQ(writing->runToken, 1u);
    EXPECT_TRUE(writing->overdue);
    // Both copies are taken: the first file holds the next one.
    EXPECT_FALSE(writer.WaitNextCopy(std::chrono::milliseconds(1)));
    EXPECT_FALSE(writer.TakeRecords(records, words));
    const std::optional<RunFileWriter::File> next = writer.NextCopyFile();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->path, first);
    // A wait given up on ends at once, not after a bound of its own.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.Wait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(done, 0);

    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return !writer.Writing(); }, 30000));
    EXPECT_TRUE(writer.Wait());
    EXPECT_EQ(done, 2);
    EXPECT_FALSE(writer.Writing());
    EXPECT_FALSE(writer.NextCopyFile());
    EXPECT_EQ(std::filesystem::file_size(folder / "f1"), kRunFileBytes);
}

// A file given up on while its rename is held, after its commit said yes:
// it lands all the same, is kept, and its done is told it is late; once its
// write has returned it can no longer be given up on.
TEST(RunFile, AFileGivenUpOnDuringItsRenameIsKeptAndToldLate)
{
    const std::filesystem::path folder = FreshFolder("runfile-writer-late");
    auto records = Records({{0, 12}});
    RecordWords words[kCrateSlots] = {};
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    const GateOpener opener(gate);
    std::mutex doneLock;
    std::vector<std::pair<RunFileResult, RunFileWriter::Late>> done;
    RunFileWriter writer;
    writer.SetWrite(gate->RenameWrite());
    gate->Close();
    const std::string path = (folder / "f0").string();
    ASSERT_TRUE(writer.TakeRecords(records, words));
    writer.Start(path, 1, 0, 1, [&](RunFileResult r, uint64_t, RunFileWriter::Late late) {
        std::lock_guard hold(doneLock);
        done.emplace_back(r, late);
    });
    ASSERT_TRUE(gate->WaitHeld());
    const std::optional<RunFileWriter::File> file = writer.Writing();
    ASSERT_TRUE(file);
    EXPECT_TRUE(writer.GiveUp(*file));
    gate->Open();
    ASSERT_TRUE(writer.Wait());
    std::lock_guard hold(doneLock);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, RunFileResult::Written);
    EXPECT_TRUE(done[0].second);
    EXPECT_EQ(std::filesystem::file_size(path), kRunFileBytes);
    EXPECT_FALSE(writer.GiveUp(*file));
}

// A run named by FailRun gets no further file, and the file of it being
// written does not take its name when its write returns whole: nothing of
// either is left.
TEST(RunFile, TheWriterWritesNoFileOfARunItFailed)
{
    const std::filesystem::path folder = FreshFolder("runfile-writer-failrun");
    auto records = Records({{0, 12}});
    RecordWords words[kCrateSlots] = {};
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    RunFileWriter writer;
    writer.SetWrite(gate->Write());
    gate->Close();
    ASSERT_TRUE(writer.TakeRecords(records, words));
    writer.Start((folder / "f0").string(), 1, 0, 1, [](RunFileResult, uint64_t, RunFileWriter::Late) {});
    ASSERT_TRUE(writer.TakeRecords(records, words));
    writer.Start((folder / "f1").string(), 1, 1, 1, [](RunFileResult, uint64_t, RunFileWriter::Late) {});
    ASSERT_TRUE(gate->WaitHeld());
    writer.FailRun(1);
    gate->Open();
    EXPECT_TRUE(writer.Wait());
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(gate->Paths().size(), 1u);
}

// An action given after files runs once they are done, even for a run
// that failed (its token's); until it has run the writer waits for it and
// names it.
TEST(RunFile, TheWriterRunsAnActionAfterTheFilesGivenBefore)
{
    const std::filesystem::path folder = FreshFolder("runfile-writer-after");
    auto records = Records({{0, 12}});
    RecordWords words[kCrateSlots] = {};
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    RunFileWriter writer;
    writer.SetWrite(gate->Write());
    writer.SetBound(std::chrono::milliseconds(100));
    gate->Close();
    const std::string file = (folder / "f0").string();
    ASSERT_TRUE(writer.TakeRecords(records, words));
    writer.Start(file, 1, 0, 1, [](RunFileResult, uint64_t, RunFileWriter::Late) {});
    ASSERT_TRUE(gate->WaitHeld());
    writer.FailRun(2);
    std::atomic<bool> existed{false};
    std::atomic<bool> ran{false};
    writer.After("the removal", 2, [&, released] {
        existed = std::filesystem::exists(file);
        std::filesystem::remove(file);
        released.wait();
        ran = true;
    });
    EXPECT_FALSE(writer.Wait());
    EXPECT_EQ(writer.Writing()->path, file);
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return writer.Writing() && writer.Writing()->path == "the removal"; }));
    EXPECT_FALSE(writer.Wait());
    EXPECT_EQ(writer.Writing()->runToken, 2u);
    EXPECT_TRUE(existed);
    EXPECT_FALSE(std::filesystem::exists(file));
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return writer.Wait(); }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(writer.Writing());
}

// Destroyed while its write does not return: the destruction ends within
// the bound, and when the write returns at last its done is not called and
// the file, given up on, does not take its name.
TEST(RunFile, AWriterDestroyedDuringAWriteThatDoesNotReturnLeavesItBehind)
{
    const std::filesystem::path folder = FreshFolder("runfile-writer-left");
    auto records = Records({{0, 12}});
    RecordWords words[kCrateSlots] = {};
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    auto done = std::make_shared<std::atomic<int>>(0);
    {
        RunFileWriter writer;
        writer.SetWrite(gate->Write());
        writer.SetBound(std::chrono::milliseconds(200));
        gate->Close();
        ASSERT_TRUE(writer.TakeRecords(records, words));
        writer.Start((folder / "f0").string(), 1, 0, 1, [done](RunFileResult, uint64_t, RunFileWriter::Late) { ++*done; });
        ASSERT_TRUE(writer.TakeRecords(records, words));
        writer.Start((folder / "f1").string(), 1, 1, 1, [](RunFileResult, uint64_t, RunFileWriter::Late) {});
        ASSERT_TRUE(gate->WaitHeld());
    }
    gate->Open();
    ASSERT_TRUE(gate->WaitNoneHeld());
    // Each job lets its done go once it is over: then nothing of the file
    // held is left, its done was not called, and the next file was not
    // started.
    ASSERT_TRUE(WaitUntil([&] { return done.use_count() == 1; }, 30000));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(*done, 0);
    EXPECT_EQ(gate->Paths().size(), 1u);
}

// Destroyed while a rename is held past its commit: the log says the file
// may yet take its name, and once the rename returns it has.
TEST(RunFile, AWriterDestroyedDuringARenameSaysTheFileMayYetLand)
{
    LogTail log;
    const std::filesystem::path folder = FreshFolder("runfile-writer-left-renaming");
    auto records = Records({{0, 12}});
    RecordWords words[kCrateSlots] = {};
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    const std::string path = (folder / "f0").string();
    {
        RunFileWriter writer;
        writer.SetWrite(gate->RenameWrite());
        writer.SetBound(std::chrono::milliseconds(200));
        gate->Close();
        ASSERT_TRUE(writer.TakeRecords(records, words));
        writer.Start(path, 1, 0, 1, [](RunFileResult, uint64_t, RunFileWriter::Late) {});
        ASSERT_TRUE(gate->WaitHeld());
    }
    EXPECT_TRUE(log.Contains("WARNING Run file " + path + " still being written at the end: it may yet land\n"))
        << log.Text();
    gate->Open();
    ASSERT_TRUE(gate->WaitNoneHeld());
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(path); }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::file_size(path) == kRunFileBytes; }, 30000));
}

} // namespace
