/*
 * Parses crate descriptions and compares the resulting boards and faults field by field. The text
 * is a comma-separated board list, each entry link:argument:node=slot, followed by options behind
 * semicolons. Options for a board name it by its slot and carry their values after colons. Parsing
 * either fills the configuration or returns false with a message and leaves the configuration
 * untouched.
 */
#include "platform/sim_crate_config.h"

#include "platform/caen_comm.h"

#include <gtest/gtest.h>

namespace {

TEST(SimCrateConfig, EmptyTextGivesTheDefaultCrate)
{
    // Blank text before the first semicolon selects the default boards, so options can be given
    // without listing any.
    for (const char* text : {"", "  ", ";", "; rate=2"}) {
        SimCrateConfig c;
        std::string error;
        ASSERT_TRUE(ParseSimCrateConfig(text, c, error)) << text << ": " << error;
        ASSERT_EQ(c.boards.size(), 3u);
        for (uint32_t n = 0; n < 3; ++n) {
            EXPECT_EQ(c.boards[n].id, (SimBoardId{kLinkOpticalA3818, 0, n}));
            EXPECT_EQ(c.boards[n].slot, n);
        }
    }
}

TEST(SimCrateConfig, ReadsBoardsRateSeedAndFaults)
{
    SimCrateConfig c;
    std::string error;
    // Slots, not list positions, pick the board: "shortread=8:5" reaches the third entry because
    // that one is in slot 8. Blanks around the comma are allowed.
    ASSERT_TRUE(ParseSimCrateConfig("1:0:0=0, 1:0:1=1 ,5:4660:0=8;rate=12.5;warmup=50:3000;seed=0x2A;repeat=1;norun=1;"
                                    "readylag=8:30;writefail=0:0x1004:7;writefail=1:0x1200;"
                                    "shortread=8:5;slot=1:9;blockfail=0;badtrailer=8;readfail=8:0x1000;"
                                    "fwrev=1:0x3A020305;temp=8:2752551",
        c, error))
        << error;
    ASSERT_EQ(c.boards.size(), 3u);
    EXPECT_EQ(c.boards[2].id, (SimBoardId{kLinkUsbA4818, 4660, 0}));
    EXPECT_EQ(c.boards[2].slot, 8u);
    EXPECT_DOUBLE_EQ(c.triggerRate, 12.5);
    EXPECT_DOUBLE_EQ(c.warmupRate, 50);
    EXPECT_EQ(c.warmupMs, 3000u);
    // Numbers may be hexadecimal: 0x2A is 42.
    EXPECT_EQ(c.seed, 42u);
    EXPECT_TRUE(c.repeatSamples);
    const SimFaults& f0 = c.boards[0].faults;
    ASSERT_EQ(f0.writeFaults.size(), 1u);
    EXPECT_EQ(f0.writeFaults[0].address, 0x1004u);
    // The third part limits the fault to writes of the value 7; without it, as for slot 1 below,
    // no value is stored and the fault is not tied to one.
    EXPECT_EQ(f0.writeFaults[0].value, 7u);
    // The text cannot choose the code, so only its sign, that of an error, is checked.
    EXPECT_LT(f0.writeFaults[0].code, 0);
    EXPECT_LT(f0.blockError, 0);
    const SimFaults& f1 = c.boards[1].faults;
    EXPECT_TRUE(f1.runNeverSet);
    // The override changes what the board reports, not how options find it: "fwrev=1" comes after
    // "slot=1:9" and still lands on this board.
    EXPECT_EQ(f1.slotOverride, 9u);
    ASSERT_EQ(f1.writeFaults.size(), 1u);
    EXPECT_FALSE(f1.writeFaults[0].value);
    const SimFaults& f8 = c.boards[2].faults;
    EXPECT_EQ(f8.readyLagMs, 30u);
    EXPECT_EQ(f8.blockShort, 5u);
    EXPECT_TRUE(f8.badTrailer);
    ASSERT_EQ(f8.readFaults.size(), 1u);
    EXPECT_EQ(f8.readFaults[0].address, 0x1000u);
    EXPECT_LT(f8.readFaults[0].code, 0);
    EXPECT_TRUE(f0.readFaults.empty());
    EXPECT_EQ(f1.firmwareRevision, 0x3A020305u);
    // Given in decimal: 2752551 is 42 * 65536 + 39, which is 0x2A0027.
    EXPECT_EQ(f8.temperature, 0x2A0027u);
    // Boards without the option stay unset, which differs from a value of 0.
    EXPECT_FALSE(f0.firmwareRevision || f0.temperature || f8.firmwareRevision || f1.temperature);
}

TEST(SimCrateConfig, ReadsFlashOptions)
{
    SimCrateConfig c;
    std::string error;
    ASSERT_TRUE(ParseSimCrateConfig(
        "1:0:0=0,1:0:1=1;flashid=0:0x1234;flashbusy=1;flashlatency=0:70:3;flashpolls=1:4294967295", c, error))
        << error;
    const SimFlashFaults& f0 = c.boards[0].faults.flash;
    EXPECT_EQ(f0.id, 0x1234u);
    EXPECT_FALSE(f0.neverIdle);
    EXPECT_EQ(f0.eraseUs, 70u);
    EXPECT_EQ(f0.programUs, 3u);
    const SimFlashFaults& f1 = c.boards[1].faults.flash;
    EXPECT_FALSE(f1.id);
    EXPECT_TRUE(f1.neverIdle);
    // The largest 32-bit number is still accepted; zero is refused further down.
    EXPECT_EQ(f1.controllerPolls, UINT32_MAX);
    // A setting the text does not mention keeps the default of the struct.
    EXPECT_EQ(f1.eraseUs, SimFlashFaults{}.eraseUs);
}

TEST(SimCrateConfig, FaultsReachEveryBoardOfTheSlot)
{
    SimCrateConfig c;
    std::string error;
    // Two nodes share slot 3, so an option for that slot has two boards to reach.
    ASSERT_TRUE(ParseSimCrateConfig("1:0:0=3,1:0:1=3;statusfail=3", c, error)) << error;
    EXPECT_LT(c.boards[0].faults.statusError, 0);
    EXPECT_LT(c.boards[1].faults.statusError, 0);
}

TEST(SimCrateConfig, RefusesBadTextAndKeepsTheConfiguration)
{
    // Entries starting with a semicolon run on the default boards in slots 0 to 2, so only the
    // option itself can be the reason for the refusal.
    const char* bad[] = {
        "1:0:0",            // no slot
        "1:0=0",            // no node
        "2:0:0=0",          // link type
        "1:0:8=0",          // node above 7
        "1:0:0=16",         // slot above 15
        "1:x:0=0",          // argument
        "1:0:0=0,1:0:0=1",  // the same position twice
        "1:0:0=0,",         // empty entry
        ";rate=-1",
        ";rate=nan",
        ";rate=inf",
        ";rate=1e9",
        ";rate=",
        ";warmup=50",
        ";warmup=x:10",
        ";warmup=1e6:10",
        ";warmup=5:-1",
        ";seed=abc",
        ";repeat=2",
        ";repeat=",
        ";frobnicate=0",
        ";norun=5",          // no board in slot 5
        ";norun=0:1",        // stray argument
        ";readylag=0",       // missing argument
        ";writefail=0:1:2:3",
        ";readfail=0",       // no address
        ";readfail=0:1:2",
        ";slot=0:16",        // a status register holds slots 0 to 15
        ";rate",
        ";flashid=0",        // no value
        ";flashbusy=0:1",
        ";flashlatency=0:5", // both times
        ";flashpolls=0",
        ";flashy=0",
        ";fwrev=0",          // no value
        ";temp=0:1:2",
        ";fwrev=0:0x100000000",
    };
    for (const char* text : bad) {
        SimCrateConfig c;
        // The seed and the empty board list act as markers. Several texts start with a valid part,
        // such as "1:0:0=0,", so results may be stored only after the whole text has been
        // accepted.
        c.seed = 77;
        std::string error;
        EXPECT_FALSE(ParseSimCrateConfig(text, c, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(c.seed, 77u) << text;
        EXPECT_TRUE(c.boards.empty()) << text;
    }
}

} // namespace
