/*
 * Runs the flash programmer against a simulated crate with one board and checks the result from
 * three sides: the bytes left in the simulated flash, the register calls in the crate's log, and
 * the progress calls and log text. The fixture rebuilds the crate and opens a handle before each
 * test, and a test that needs other faults calls Make again, which gives it fresh flash counters
 * and a new handle. The crate belongs to the process, so its call log is shared state: tests
 * switch recording on around the calls they inspect. Failure tests inject one fault and check how
 * far the erasing and writing got.
 */
#include "acquisition/fpga_flash.h"

#include "platform/caen_comm.h"
#include "platform/sim_crate.h"
#include "tests/support/flash_image.h"
#include "tests/support/log_tail.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <tuple>
#include <vector>

using namespace boardflash;

namespace {

const SimBoardId kBoard{kLinkOpticalA3818, 0, 0};
// End of the last sector, exclusive: 0xC20000 plus 66 sectors of 0x10000 bytes is 0x1040000. The
// image itself is shorter and stops inside the page at 0x103F000.
constexpr uint32_t kImageEnd = CFpgaFlash::kImageAddress + CFpgaFlash::kSectors * kSectorBytes;
constexpr size_t kSize = CFpgaFlash::kImageSize;

using Progress = std::vector<std::tuple<int, int, int>>;

// The process's crate with one board on link 0, node 0, and its flash
// faults; the board opened.
class FpgaFlashTest : public ::testing::Test {
protected:
    void SetUp() override { Make(Fast()); }

    // Erase and page times of zero, so that tests which write all 16881 pages don't wait on
    // simulated flash time. Tests start from this and change single faults.
    static SimFaults Fast()
    {
        SimFaults f;
        f.flash.eraseUs = 0;
        f.flash.programUs = 0;
        return f;
    }

    // Replaces the whole crate configuration, so a handle from an earlier call must not be used
    // afterwards; the member is overwritten here. A failed ASSERT_EQ leaves only this function,
    // and a test that called Make in its body would run on.
    void Make(const SimFaults& faults)
    {
        SimCrateConfig config;
        config.boards.push_back({kBoard, 0, faults});
        crate().Reconfigure(config);
        crate().ClearCallLog();
        uint32_t arg = 0;
        ASSERT_EQ(CAENComm_OpenDevice(kLinkOpticalA3818, &arg, 0, 0, &handle), kCommSuccess);
    }

    static SimCrate& crate() { return ProcessSimCrate(); }

    // Programs the file with a programmer made now; its progress calls.
    int Program(const std::string& path, Progress* progress = nullptr, uint32_t limitMs = 0)
    {
        // The programmer lives only as long as this call, so when the helper returns the log also
        // holds the writes that close the controller.
        CFpgaFlash flash(handle);
        // Zero keeps the programmer's own limits. Any other value is used for both limits.
        if (limitMs)
            flash.SetBusyLimits(limitMs, limitMs);
        Progress seen;
        flash.SetProgress([&](int phase, int total, int index) { seen.emplace_back(phase, total, index); });
        const int result = flash.Program(path.c_str());
        // Copied on failure too, replacing what the caller's list held, so a test can tell how
        // many steps finished before the error.
        if (progress)
            *progress = seen;
        return result;
    }

    std::vector<uint8_t> Flash(uint32_t address, uint32_t length)
    {
        std::vector<uint8_t> bytes;
        // Looks the board up by its identity and not by the handle, so the contents can be read
        // whatever happened to the link.
        crate().WithBoard(kBoard, [&](SimBoard& b) { bytes = b.flash.Contents(address, length); });
        return bytes;
    }
    SimFlashStats Stats()
    {
        SimFlashStats s;
        crate().WithBoard(kBoard, [&](SimBoard& b) { s = b.flash.Stats(); });
        return s;
    }
    size_t Allocated()
    {
        size_t n = 0;
        crate().WithBoard(kBoard, [&](SimBoard& b) { n = b.flash.AllocatedSectors(); });
        return n;
    }
    // True if every byte still has the value the simulated flash gives for its address, meaning
    // that nothing erased or programmed the range. An empty range also counts as untouched.
    static bool IsFormer(const std::vector<uint8_t>& bytes, uint32_t address)
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] != SimFlash::FormerByte(address + uint32_t(i)))
                return false;
        return true;
    }
    // Flash writes the log holds: register writes and multi-writes.
    std::vector<SimCall> Writes()
    {
        std::vector<SimCall> w;
        // Reads are left out, so the number of polls, which depends on timing, doesn't affect what
        // the callers count.
        for (const SimCall& c : crate().CallLog())
            if (c.op == SimOp::Write32 || c.op == SimOp::MultiWrite32)
                w.push_back(c);
        return w;
    }
    static size_t CountCommand(const std::vector<SimCall>& calls, uint32_t command)
    {
        size_t n = 0;
        // The comparison chain is evaluated first and adds 0 or 1. Only single writes to the
        // command register count; a page's data words go through multi-writes.
        for (const SimCall& c : calls)
            n += c.op == SimOp::Write32 && c.address == kBase + kCommand && c.value == command;
        return n;
    }

    int32_t handle = -1;
};

Progress FullProgress()
{
    // One call per sector in each phase, 132 in all: phase 1 counts the erases up from 0 to 65,
    // phase 2 counts the written sectors down from 65 to 0. Phase 2 reports sectors, not pages.
    Progress p;
    for (int k = 0; k < CFpgaFlash::kSectors; ++k)
        p.emplace_back(1, CFpgaFlash::kSectors, k);
    for (int k = CFpgaFlash::kSectors - 1; k >= 0; --k)
        p.emplace_back(2, CFpgaFlash::kSectors, k);
    return p;
}

TEST_F(FpgaFlashTest, WritesTheImageBitReversedAtItsAddress)
{
    // An exact image on a flash that takes time, and a longer file of which
    // only the image's length is written.
    struct Case {
        const char* name;
        size_t fileLength;
        uint32_t eraseUs, programUs, polls;
    } cases[] = {{"exact.bin", kSize, 300, 20, 2}, {"long.bin", 5000000, 0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFaults f;
        f.flash.eraseUs = c.eraseUs;
        f.flash.programUs = c.programUs;
        f.flash.controllerPolls = c.polls;
        Make(f);
        const std::vector<uint8_t> file = MakeFlashImage(c.fileLength);
        const std::string path = WriteTmpFile(c.name, file);
        Progress progress;
        ASSERT_EQ(Program(path, &progress), 0);
        EXPECT_EQ(progress, FullProgress());

        const SimFlashStats stats = Stats();
        EXPECT_EQ(stats.erases, 66u);
        // 65 full sectors of 256 pages are 16640, and the last sector holds 241 more, up to and
        // including the page at 0x103F000.
        EXPECT_EQ(stats.programs, 16881u);
        // The simulated flash counts commands it would not carry out. Zero shows that the
        // programmer waited for each erase and page before it sent the next command.
        EXPECT_EQ(stats.refused, 0u) << stats.lastRefusal;

        const std::vector<uint8_t> flash = Flash(CFpgaFlash::kImageAddress, kImageEnd - CFpgaFlash::kImageAddress);
        // The generated file starts with 0x01, 0x80, 0xF0. These fixed values check the bit order
        // without relying on ReverseByteBits, which the loop below uses.
        EXPECT_EQ(flash[0], 0x80);
        EXPECT_EQ(flash[1], 0x01);
        EXPECT_EQ(flash[2], 0x0F);
        size_t wrong = 0;
        // Mismatches are summed and compared once, since an expectation per byte would run over
        // four million times and could flood the output.
        for (size_t i = 0; i < kSize; ++i)
            wrong += flash[i] != ReverseByteBits(file[i]);
        EXPECT_EQ(wrong, 0u);
        // The last page, 0x103F000, ends in zeros; the pages past it stay erased.
        const size_t lastPage = 0x103F000 - CFpgaFlash::kImageAddress;
        EXPECT_EQ(kSize - lastPage, 19u);
        EXPECT_EQ(std::vector<uint8_t>(flash.begin() + kSize, flash.begin() + lastPage + kPageBytes),
            std::vector<uint8_t>(kPageBytes - 19, 0x00));
        EXPECT_EQ(std::vector<uint8_t>(flash.begin() + lastPage + kPageBytes, flash.end()),
            std::vector<uint8_t>(15 * kPageBytes, 0xFF));
        // Nothing outside the image's sectors was touched.
        EXPECT_EQ(Allocated(), 66u);
        EXPECT_TRUE(IsFormer(Flash(CFpgaFlash::kImageAddress - 4096, 4096), CFpgaFlash::kImageAddress - 4096));
        EXPECT_TRUE(IsFormer(Flash(kImageEnd, 4096), kImageEnd));
    }
}

TEST_F(FpgaFlashTest, ErasesAscendingThenWritesPagesFromLastToFirst)
{
    const std::string path = WriteTmpFile("fw.bin", MakeFlashImage(kSize));
    crate().EnableCallLog(true);
    ASSERT_EQ(Program(path), 0);
    crate().EnableCallLog(false);
    const std::vector<SimCall> log = crate().CallLog();
    crate().ClearCallLog();

    // Opened: identification read, flash handed over, enabled, unlocked.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].op, SimOp::Read32);
    EXPECT_EQ(log[0].address, kBase + kIdentification);
    const std::vector<std::pair<uint32_t, uint32_t>> open = {
        {kRelease, kReleaseToController}, {kEnable, kEnableOn}, {kUnlock, kUnlockWord}};
    // The order matters, so the entries are matched by position right after the identification
    // read: log[1] to log[3].
    for (size_t i = 0; i < open.size(); ++i) {
        EXPECT_EQ(log[1 + i].op, SimOp::Write32);
        EXPECT_EQ(log[1 + i].address, kBase + open[i].first);
        EXPECT_EQ(log[1 + i].value, open[i].second);
    }
    // Closed: disabled, then the flash back to the loader.
    const SimCall& disable = log[log.size() - 2];
    const SimCall& release = log.back();
    EXPECT_EQ(disable.address, kBase + kEnable);
    EXPECT_EQ(disable.value, kEnableOff);
    EXPECT_EQ(release.address, kBase + kRelease);
    EXPECT_EQ(release.value, kReleaseToLoader);

    std::vector<uint32_t> addresses, expected;
    size_t multiWrites = 0;
    for (const SimCall& c : log) {
        EXPECT_EQ(c.result, kCommSuccess);
        if (c.op == SimOp::Write32 && c.address == kBase + kAddress)
            addresses.push_back(c.value);
        // For a multi-write the log's value is the number of words, here a full page. The last
        // page is therefore sent whole too, although only 19 of its bytes come from the file.
        if (c.op == SimOp::MultiWrite32) {
            ++multiWrites;
            EXPECT_EQ(c.address, kBase + kPageData);
            EXPECT_EQ(c.value, kPageWords);
        }
    }
    for (uint32_t k = 0; k < 66; ++k)
        expected.push_back(CFpgaFlash::kImageAddress + k * kSectorBytes);
    // Walks down from the last page of the last sector. The first 15 offsets lie past the image
    // and are skipped, so the first page expected is at 0x41F000 from the image start. The offset
    // is signed because it must drop below zero to end the loop. With this order a run that breaks
    // off leaves the start of the image erased.
    for (int64_t offset = 65 * int64_t(kSectorBytes) + 255 * kPageBytes; offset >= 0; offset -= kPageBytes)
        if (offset < int64_t(kSize))
            expected.push_back(CFpgaFlash::kImageAddress + uint32_t(offset));
    EXPECT_EQ(addresses, expected);
    // Index 66 is the first entry after the 66 erase addresses, so this pins the first page
    // written to a literal address.
    EXPECT_EQ(expected[66], 0x103F000u);
    EXPECT_EQ(multiWrites, 16881u);
    // Each erase and each page needs its own write enable, 16947 in all.
    EXPECT_EQ(CountCommand(log, kCmdWriteEnable), 66u + 16881u);
}

TEST_F(FpgaFlashTest, ImagesThatAreNotARegularFileOfTheFullLengthAreRefused)
{
    const std::filesystem::path dir = TestTmpDir();
    const std::string fifo = (dir / "fw.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder");
    const std::string paths[] = {
        WriteTmpFile("short.bin", MakeFlashImage(kSize - 1)),
        WriteTmpFile("empty.bin", {}),
        (dir / "missing.bin").string(),
        fifo, // would block an open for reading until a writer comes
        "/dev/zero",
        (dir / "folder").string(),
        "",
    };
    crate().EnableCallLog(true);
    for (const std::string& path : paths) {
        LogTail log;
        Progress progress;
        EXPECT_EQ(Program(path, &progress), -1) << path;
        EXPECT_TRUE(progress.empty()) << path;
        EXPECT_TRUE(log.Contains("ERROR flash image")) << path;
    }
    // The programmers opened and closed the controller, and did nothing else.
    const std::vector<SimCall> writes = Writes();
    // Five writes per path: release, enable and unlock to open, then disable and release to close.
    // For the seven paths that makes 35.
    EXPECT_EQ(writes.size(), std::size(paths) * 5);
    for (const SimCall& c : writes)
        EXPECT_TRUE(c.address == kBase + kRelease || c.address == kBase + kEnable || c.address == kBase + kUnlock)
            << std::hex << c.address;
    EXPECT_EQ(Stats().erases + Stats().programs + Stats().refused, 0u);
    crate().EnableCallLog(false);
}

TEST_F(FpgaFlashTest, AWrongIdentificationWritesNothing)
{
    const std::string path = WriteTmpFile("fw.bin", MakeFlashImage(kSize));
    SimFaults f = Fast();
    // Any value other than the expected identification will do; this one differs by the smallest
    // step.
    f.flash.id = kControllerId + 1;
    Make(f);
    crate().EnableCallLog(true);
    LogTail log;
    Progress progress;
    EXPECT_EQ(Program(path, &progress), -1);
    // A handle the crate does not know: the identification read fails.
    const int32_t good = handle;
    handle = good + 1000;
    EXPECT_EQ(Program(path, &progress), -1);
    handle = good;
    crate().EnableCallLog(false);
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(log.Contains("ERROR flash controller identification"));
    EXPECT_TRUE(Writes().empty());
    const std::vector<SimCall> calls = crate().CallLog();
    // One read from each attempt and nothing more. A programmer that could not identify the
    // controller must not send the closing writes either, since it never took the flash over.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].address, kBase + kIdentification);
    EXPECT_EQ(calls[1].result, kCommInvalidHandle);
    EXPECT_EQ(Allocated(), 0u);
}

TEST_F(FpgaFlashTest, ABoardThatStaysBusyEndsTheProgramWithinTheLimit)
{
    const std::string path = WriteTmpFile("fw.bin", MakeFlashImage(kSize));
    // Two different waits are tested. In the first case the controller finishes but the flash's
    // status stays busy; in the second the controller itself never reports done. Both must end in
    // the same message.
    SimFaults busy = Fast(), stuck = Fast();
    busy.flash.neverIdle = true;
    stuck.flash.controllerPolls = UINT32_MAX;
    for (const SimFaults& f : {busy, stuck}) {
        Make(f);
        crate().EnableCallLog(true);
        LogTail log;
        Progress progress;
        EXPECT_EQ(Program(path, &progress, 100), -1);
        crate().EnableCallLog(false);
        // Progress is reported after a sector's erase has finished, so a first erase that never
        // ends reports nothing.
        EXPECT_TRUE(progress.empty());
        EXPECT_TRUE(log.Contains("ERROR flash still busy after 100 ms at 0xC20000"));
        const std::vector<SimCall> writes = Writes();
        // The erase command is sent once and not repeated while waiting or after the limit.
        EXPECT_EQ(CountCommand(writes, kCmdEraseSector), 1u);
        EXPECT_EQ(writes.back().address, kBase + kRelease); // closed all the same
        crate().ClearCallLog();
    }

    // Busy for ever once the erase is done: the first page ends it.
    Make(Fast());
    // Built by hand because the helper's callback only records, while this one has to change the
    // board's faults in the middle of the run.
    CFpgaFlash flash(handle);
    flash.SetBusyLimits(100, 100);
    Progress progress;
    flash.SetProgress([&](int phase, int total, int index) {
        progress.emplace_back(phase, total, index);
        // The last erase report, index 65 of 66, comes after that erase is complete and before the
        // first page. Setting the fault here lets all erases pass and stops the page at 0x103F000.
        if (phase == 1 && index == total - 1) {
            SimFaults f = Fast();
            f.flash.neverIdle = true;
            crate().SetFaults(kBoard, f);
        }
    });
    LogTail log;
    EXPECT_EQ(flash.Program(path.c_str()), -1);
    EXPECT_EQ(progress.size(), 66u);
    EXPECT_TRUE(log.Contains("ERROR flash still busy after 100 ms at 0x103F000"));
}

TEST_F(FpgaFlashTest, ABusyAnswerThatComesBackPastTheLimitIsPolledAgain)
{
    // The controller's one busy answer arrives after the limit has passed
    // (a slow link, or the thread held up): the next poll finds it done.
    SimFaults f = Fast();
    // Each read of the command register takes 30 ms against a limit of 20 ms, so the first answer,
    // still busy, is already late. Giving up on elapsed time alone would fail here.
    f.flash.commandReadMs = 30;
    Make(f);
    CFpgaFlash flash(handle);
    flash.SetBusyLimits(20, 20);
    EXPECT_EQ(flash.EraseSector(CFpgaFlash::kImageAddress), 0);
    const uint8_t page[kPageBytes] = {};
    EXPECT_EQ(flash.WritePage(CFpgaFlash::kImageAddress, page), 0);
    // Exactly one erase and one page: the extra poll only reads again and doesn't send the command
    // a second time.
    EXPECT_EQ(Stats().erases, 1u);
    EXPECT_EQ(Stats().programs, 1u);
    EXPECT_EQ(Stats().refused, 0u) << Stats().lastRefusal;
}

TEST_F(FpgaFlashTest, EveryFailingLinkCallEndsTheProgram)
{
    const std::string path = WriteTmpFile("fw.bin", MakeFlashImage(kSize));
    // A failing write (address, and value when given), or the failing read
    // of the command register with that number: with one controller poll,
    // the first erase reads it as 1 busy, 2 done, 3 the flash's status.
    struct Case {
        const char* what;
        uint32_t address;
        std::optional<uint32_t> value;
        // Zero means that no read fails and the write fault applies. Otherwise the address and
        // value above are ignored.
        uint32_t commandRead;
        // The multi-write call then reports success as a whole and the error appears only in the
        // code of the single word, so the programmer has to check every word's code.
        bool hideErrors;
        uint32_t erases, programs; // done before the failure
        size_t progress;
        const char* logged;
    } cases[] = {
        {"unlock", kBase + kUnlock, std::nullopt, 0, false, 0, 0, 0, "CAENComm_Write32 flash 0x8814"},
        {"address", kBase + kAddress, std::nullopt, 0, false, 0, 0, 0, "CAENComm_Write32 flash 0x8804"},
        {"erase", kBase + kCommand, kCmdEraseSector, 0, false, 0, 0, 0, "flash 0x8800 = 0x3"},
        {"controller poll", 0, std::nullopt, 1, false, 1, 0, 0, "CAENComm_Read32 flash 0x8800"},
        {"status fetch", kBase + kCommand, kCmdFetchStatus, 0, false, 1, 0, 0, "flash 0x8800 = 0x2"},
        {"status read", 0, std::nullopt, 3, false, 1, 0, 0, "CAENComm_Read32 flash 0x8800"},
        {"length", kBase + kLength, std::nullopt, 0, false, 66, 0, 66, "flash 0x8808 = 0xFF"},
        {"program", kBase + kCommand, kCmdProgramPage, 0, false, 66, 0, 66, "flash 0x8800 = 0x4"},
        {"page word", kBase + kPageData + 4 * 17, std::nullopt, 0, false, 66, 0, 66,
            "CAENComm_MultiWrite32 flash page 0x103F000\n"},
        {"page word code only", kBase + kPageData + 4 * 17, std::nullopt, 0, true, 66, 0, 66,
            "CAENComm_MultiWrite32 flash page 0x103F000 word 17"},
        {"second page", kBase + kAddress, 0x103EF00u, 0, false, 66, 1, 66, "flash 0x8804 = 0x103EF00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimFaults f = Fast();
        // One kind of fault per case. A write fault without a value hits any write to its address,
        // so the length case fails at the first page, after all 66 erases.
        if (c.commandRead)
            f.flash.failedCommandRead = c.commandRead;
        else
            f.writeFaults = {{c.address, c.value, kCommLinkError}};
        f.multiWriteHidesErrors = c.hideErrors;
        Make(f);
        LogTail log;
        Progress progress;
        EXPECT_EQ(Program(path, &progress), -1);
        // An erase counts once the flash has accepted the command. When the poll after it fails
        // the count is already 1, while a failed command write leaves it at 0.
        EXPECT_EQ(Stats().erases, c.erases);
        EXPECT_EQ(Stats().programs, c.programs);
        // Stays at 66 even in the second page case, where one page was written: phase 2 reports a
        // sector only when all its pages are done.
        EXPECT_EQ(progress.size(), c.progress);
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        // Each injected fault is a link error, and its code must reach the log along with the
        // failing call.
        EXPECT_TRUE(log.Contains("ERROR (-2)")) << log.Text();
    }
}

} // namespace
