/*
 * Drives a simulated board's flash controller through bus reads and writes, then compares the
 * flash contents and counters with what real NOR flash would hold. The fixture's Make builds a
 * crate with one board and chosen faults and opens it; a test that needs other faults calls Make
 * again and gets fresh flash and counters. Commands go through the registers, while results are
 * mostly looked up directly in the simulator. Unlock has to come before a command can take effect,
 * and each erase or program needs its own write enable.
 */
#include "platform/sim_crate.h"

#include "platform/board_flash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace boardflash;

namespace {

// Make's Open call repeats this link type and the zeros by hand, so the two have to be changed
// together.
const SimBoardId kBoard{kLinkOpticalA3818, 0, 0};
// Has to be the start of a sector with neighbours on both sides, because the erase test checks the
// bytes just below and just above it.
constexpr uint32_t kSector = 0xC20000;

// One board on a manual clock, its flash controller driven register by register.
class SimFlashTest : public ::testing::Test {
protected:
    void SetUp() override { Make({}); }

    // Replaces the whole crate, so flash contents, counters, lock state and clock start over and
    // the old handle is overwritten. SetUp has already made a fault-free crate by the time a test
    // calls this.
    void Make(const SimFlashFaults& flash)
    {
        SimCrateConfig config;
        SimBoardSpec entry{kBoard, 0, {}};
        entry.faults.flash = flash;
        config.boards.push_back(entry);
        crate = std::make_unique<SimCrate>(config);
        // Simulated time now moves only through AdvanceClock, so busy periods do not depend on how
        // fast the test runs.
        crate->SetManualClock(true);
        uint32_t arg = 0;
        ASSERT_EQ(crate->Open(kLinkOpticalA3818, &arg, 0, 0, &handle), kCommSuccess);
    }

    void W(uint32_t offset, uint32_t value)
    {
        ASSERT_EQ(crate->Write32(handle, kBase + offset, value), kCommSuccess) << std::hex << offset;
    }
    // Reading the command register has a side effect: it counts as one poll towards the controller
    // finishing its work.
    uint32_t R(uint32_t offset)
    {
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(crate->Read32(handle, kBase + offset, &v), kCommSuccess) << std::hex << offset;
        return v;
    }
    // The unlock word goes last because one written before the enable does not take; switching the
    // enable off later locks the controller again.
    void Unlock()
    {
        W(kRelease, kReleaseToController);
        W(kEnable, kEnableOn);
        W(kUnlock, kUnlockWord);
    }
    // Passing false for writeEnable sends the bare erase command, to show that it is refused.
    void Erase(uint32_t address, bool writeEnable = true)
    {
        W(kAddress, address);
        if (writeEnable)
            W(kCommand, kCmdWriteEnable);
        W(kCommand, kCmdEraseSector);
    }
    // The length register holds the byte count minus one, so the default kPageBytes - 1 programs a
    // full page and 3 programs four bytes.
    void Program(uint32_t address, const std::vector<uint32_t>& words, uint32_t length = kPageBytes - 1)
    {
        W(kAddress, address);
        W(kLength, length);
        std::vector<uint32_t> addresses, values(words);
        for (uint32_t i = 0; i < kPageWords; ++i)
            addresses.push_back(kBase + kPageData + 4 * i);
        // Unused words are padded with all ones, which leave the flash as it is because
        // programming can only clear bits.
        values.resize(kPageWords, 0xFFFFFFFF);
        std::vector<int> errors(kPageWords, 1);
        // One bus call fills the whole page buffer; nothing reaches the flash until the program
        // command below.
        ASSERT_EQ(crate->MultiWrite32(handle, addresses.data(), int(kPageWords), values.data(), errors.data()),
            kCommSuccess);
        W(kCommand, kCmdWriteEnable);
        W(kCommand, kCmdProgramPage);
    }
    // Reads the command register until the controller is done, then fetches
    // the flash's status: true when the flash is idle.
    bool FlashIdle()
    {
        // Gives up after 100 reads, so a controller that stays busy cannot hang the test.
        for (int i = 0; i < 100 && (R(kCommand) & kControllerBusyMask); ++i) {
        }
        // The busy bit read next is a snapshot taken by this command; without it the answer would
        // be that of an earlier fetch.
        W(kCommand, kCmdFetchStatus);
        return !(R(kCommand) & kFlashBusy);
    }
    // Looks straight into the simulator, so it uses up no controller polls and works while the
    // controller is locked or busy.
    std::vector<uint8_t> Flash(uint32_t address, uint32_t length)
    {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(crate->WithBoard(kBoard, [&](SimBoard& b) { bytes = b.flash.Contents(address, length); }));
        return bytes;
    }
    SimFlashStats Stats()
    {
        SimFlashStats s;
        crate->WithBoard(kBoard, [&](SimBoard& b) { s = b.flash.Stats(); });
        return s;
    }
    // The bytes the flash holds before anything is erased, computed from the address alone; a
    // match means the range was left untouched.
    static std::vector<uint8_t> Former(uint32_t address, uint32_t length)
    {
        std::vector<uint8_t> bytes;
        for (uint32_t a = address; a < address + length; ++a)
            bytes.push_back(SimFlash::FormerByte(a));
        return bytes;
    }

    std::unique_ptr<SimCrate> crate;
    int32_t handle = -1;
};

TEST_F(SimFlashTest, IdentificationAndRegisterAccess)
{
    EXPECT_EQ(R(kIdentification), kControllerId);
    EXPECT_EQ(R(kCommand) & (kControllerBusyMask | kFlashBusy), 0u);
    uint32_t v = 0;
    // These registers can be written but not read back, and the last two offsets fail as well. The
    // write list below holds the read-only identification and 0x102, which is not a multiple of
    // four.
    for (uint32_t offset : {kAddress, kLength, kUnlock, kRelease, kEnable, kPageData, 0x0Cu, 0x1FCu})
        EXPECT_EQ(crate->Read32(handle, kBase + offset, &v), kCommBusError) << std::hex << offset;
    for (uint32_t offset : {kIdentification, 0x0Cu, 0x102u, 0x200u})
        EXPECT_EQ(crate->Write32(handle, kBase + offset, 1), kCommBusError) << std::hex << offset;

    SimFlashFaults wrong;
    wrong.id = 0x12345678;
    Make(wrong);
    EXPECT_EQ(R(kIdentification), 0x12345678u);
}

TEST_F(SimFlashTest, CommandsNeedTheControllerEnabledHeldAndUnlocked)
{
    struct Case {
        const char* what;
        bool open;
        uint32_t release, enable, unlock;
    } cases[] = {
        {"nothing written", false, 0, 0, 0},
        {"not handed over", true, kReleaseToLoader, kEnableOn, kUnlockWord},
        {"not enabled", true, kReleaseToController, kEnableOff, kUnlockWord},
        {"wrong unlock word", true, kReleaseToController, kEnableOn, kUnlockWord ^ 1},
    };
    for (const Case& c : cases) {
        // A fresh crate for each case lets the refusal count start at zero, so exactly two are
        // expected.
        Make({});
        if (c.open) {
            W(kRelease, c.release);
            W(kEnable, c.enable);
            W(kUnlock, c.unlock);
        }
        Erase(kSector);
        EXPECT_EQ(Stats().erases, 0u) << c.what;
        EXPECT_EQ(Stats().refused, 2u) << c.what; // the write enable and the erase
        EXPECT_EQ(Flash(kSector, 16), Former(kSector, 16)) << c.what;
    }
    // Unlocked before it was enabled: still locked.
    Make({});
    W(kUnlock, kUnlockWord);
    W(kRelease, kReleaseToController);
    W(kEnable, kEnableOn);
    Erase(kSector);
    EXPECT_EQ(Stats().erases, 0u);
    // Disabling locks it again.
    Unlock();
    W(kEnable, kEnableOff);
    W(kEnable, kEnableOn);
    Erase(kSector);
    EXPECT_EQ(Stats().erases, 0u);
    EXPECT_EQ(Stats().lastRefusal, "controller locked (command 3)");
}

TEST_F(SimFlashTest, NorSemanticsWithAWriteEnableBeforeEachOperation)
{
    SimFlashFaults fast;
    // The manual clock is not advanced in this test, so with zero times each operation is finished
    // by the next status fetch.
    fast.eraseUs = 0;
    fast.programUs = 0;
    Make(fast);
    Unlock();
    // A flash never touched costs no memory.
    size_t allocated = 99;
    crate->WithBoard(kBoard, [&](SimBoard& b) { allocated = b.flash.AllocatedSectors(); });
    EXPECT_EQ(allocated, 0u);

    // The erase sets the whole sector, and only it, to 0xFF.
    Erase(kSector + 0x1234); // any address inside the sector
    ASSERT_TRUE(FlashIdle());
    EXPECT_EQ(Stats().erases, 1u);
    EXPECT_EQ(Flash(kSector, kSectorBytes), std::vector<uint8_t>(kSectorBytes, 0xFF));
    EXPECT_EQ(Flash(kSector - 8, 8), Former(kSector - 8, 8));
    EXPECT_EQ(Flash(kSector + kSectorBytes, 8), Former(kSector + kSectorBytes, 8));
    crate->WithBoard(kBoard, [&](SimBoard& b) { allocated = b.flash.AllocatedSectors(); });
    EXPECT_EQ(allocated, 1u);

    // A program writes the page words little-endian and ANDs into the flash.
    Program(kSector, {0x04030201, 0xF0F0F00F});
    ASSERT_TRUE(FlashIdle());
    EXPECT_EQ(Flash(kSector, 9), (std::vector<uint8_t>{1, 2, 3, 4, 0x0F, 0xF0, 0xF0, 0xF0, 0xFF}));
    // The second word is FF, 0F, 0F, 0F in memory; ANDed with 0F, F0, F0, F0 it leaves 0F, 00, 00,
    // 00. The first word is all ones and changes nothing.
    Program(kSector, {0xFFFFFFFF, 0x0F0F0FFF});
    ASSERT_TRUE(FlashIdle());
    EXPECT_EQ(Flash(kSector + 4, 4), (std::vector<uint8_t>{0x0F, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Stats().programs, 2u);

    // Without a write enable of its own an operation is refused.
    Erase(kSector, false);
    EXPECT_EQ(Stats().erases, 1u);
    EXPECT_EQ(Stats().lastRefusal, "no write enable (command 3)");
    W(kAddress, kSector + 256);
    W(kCommand, kCmdProgramPage);
    EXPECT_EQ(Stats().programs, 2u);
    EXPECT_EQ(Stats().refused, 2u);

    // A page program starting inside a page wraps to the page's start.
    Program(kSector + 0x2FE, {0x44332211}, 3);
    ASSERT_TRUE(FlashIdle());
    EXPECT_EQ(Flash(kSector + 0x2FE, 2), (std::vector<uint8_t>{0x11, 0x22}));
    EXPECT_EQ(Flash(kSector + 0x200, 3), (std::vector<uint8_t>{0x33, 0x44, 0xFF}));
    EXPECT_EQ(Flash(kSector + 0x300, 1), std::vector<uint8_t>{0xFF});

    // A length past one page and an address past the flash are refused.
    Program(kSector, {0}, kPageBytes);
    Erase(SimFlash::kFlashBytes);
    EXPECT_EQ(Stats().programs, 3u);
    EXPECT_EQ(Stats().erases, 1u);
    EXPECT_EQ(Stats().refused, 4u);
}

TEST_F(SimFlashTest, BusyControllerAndFlashRefuseCommands)
{
    SimFlashFaults slow;
    slow.eraseUs = 2000;
    slow.programUs = 0;
    // The polls are counted from the erase command; the write enable just before it does not make
    // the controller busy, or the erase would be dropped.
    slow.controllerPolls = 2;
    Make(slow);
    Unlock();
    Erase(kSector);
    // The controller shows its work for two reads; a command meanwhile is dropped.
    W(kCommand, kCmdFetchStatus);
    EXPECT_EQ(Stats().lastRefusal, "controller still at work (command 2)");
    EXPECT_NE(R(kCommand) & kControllerBusyMask, 0u);
    EXPECT_NE(R(kCommand) & kControllerBusyMask, 0u);
    EXPECT_EQ(R(kCommand) & kControllerBusyMask, 0u);
    // The flash stays busy for the erase time, and takes nothing but a status fetch.
    W(kCommand, kCmdFetchStatus);
    EXPECT_TRUE(R(kCommand) & kFlashBusy);
    Erase(kSector + kSectorBytes);
    EXPECT_EQ(Stats().erases, 1u);
    EXPECT_EQ(Stats().lastRefusal, "flash busy (command 3)");
    // The clock advances in milliseconds: after 1 the 2000 us erase is still running, after 2 it
    // is done.
    crate->AdvanceClock(1);
    EXPECT_FALSE(FlashIdle());
    crate->AdvanceClock(1);
    EXPECT_TRUE(FlashIdle());
    // The busy bit is only what the last status fetch saw.
    Erase(kSector + kSectorBytes);
    EXPECT_EQ(Stats().erases, 2u);
    EXPECT_FALSE(R(kCommand) & kFlashBusy);
}

TEST_F(SimFlashTest, NeverIdleAndStuckControllerFaults)
{
    SimFlashFaults busy;
    busy.neverIdle = true;
    Make(busy);
    Unlock();
    // A full minute makes no difference with neverIdle set, and the erase below is refused even
    // though its write enable was sent.
    crate->AdvanceClock(60000);
    EXPECT_FALSE(FlashIdle());
    Erase(kSector);
    EXPECT_EQ(Stats().erases, 0u);

    SimFlashFaults stuck;
    stuck.eraseUs = 0;
    stuck.controllerPolls = UINT32_MAX;
    Make(stuck);
    Unlock();
    Erase(kSector);
    // The erase itself is carried out and counted; only the controller's busy indication never
    // clears.
    EXPECT_EQ(Stats().erases, 1u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_NE(R(kCommand) & kControllerBusyMask, 0u);
}

TEST_F(SimFlashTest, ACommandReadFailsOnceAtItsNumber)
{
    SimFlashFaults failing;
    failing.eraseUs = 0;
    // Counts reads of the command register from the new crate's start: the check after Unlock is
    // the first, the one after Erase the second.
    failing.failedCommandRead = 2;
    Make(failing);
    Unlock();
    EXPECT_EQ(R(kCommand) & kControllerBusyMask, 0u);
    Erase(kSector);
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(crate->Read32(handle, kBase + kCommand, &v), kCommLinkError);
    // A failed read leaves the caller's variable as it was.
    EXPECT_EQ(v, 0xDEADBEEFu);
    // The failed read did not count as the controller's poll.
    EXPECT_NE(R(kCommand) & kControllerBusyMask, 0u);
    EXPECT_TRUE(FlashIdle());
    EXPECT_EQ(Stats().erases, 1u);
}

} // namespace
