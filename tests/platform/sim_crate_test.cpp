/*
 * Drives a simulated crate through its open, register and block read calls and checks runs,
 * triggers, events, injected faults and the call log. The fixture opens the boards and keeps their
 * handles by the slot each reports, and its helpers address boards through that map. The usual
 * order is to set registers, arm, start through slot 0, trigger, look at the status and read the
 * event. Fixture time moves only when a test advances it, so trigger counts are exact. Boards keep
 * registers, events and faults between calls; a new Make replaces them all.
 */
#include "platform/sim_crate.h"

#include "acquisition/board_registers.h"
#include "platform/caen_comm.h"
#include "platform/thread_id.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace {

// A refused text fails the test but does not stop it; the configuration is returned either way.
SimCrateConfig Config(const char* text)
{
    SimCrateConfig c;
    std::string error;
    EXPECT_TRUE(ParseSimCrateConfig(text, c, error)) << error;
    return c;
}

// A crate on a manual clock with every board opened, handles by slot.
class SimCrateTest : public ::testing::Test {
protected:
    // May be called again inside a test: the old crate goes, and its handles must leave the map
    // with it.
    void Make(const char* text = "")
    {
        crate = std::make_unique<SimCrate>(Config(text));
        crate->SetManualClock(true);
        handles.clear();
        // Tries the links, arguments and nodes that the texts of these tests use and skips
        // positions without a board. A board at another argument would be missing from the map.
        for (uint32_t type : {kLinkOpticalA3818, kLinkUsbA4818})
            for (uint32_t arg : {0u, 1u, 4660u})
                for (int node = 0; node < 8; ++node) {
                    int32_t h = -1;
                    if (crate->Open(type, &arg, node, 0, &h) != kCommSuccess)
                        continue;
                    uint32_t status = 0;
                    ASSERT_EQ(crate->Read32(h, A_StatusReg, &status), kCommSuccess);
                    // The key is the slot the board reports, not the configured one. Two boards
                    // reporting the same slot would leave only the later handle.
                    handles[status & STATUS_SLOT_MASK] = h;
                }
    }
    void SetUp() override { Make(); }

    uint32_t Status(uint32_t slot)
    {
        uint32_t v = 0;
        EXPECT_EQ(crate->Read32(handles.at(slot), A_StatusReg, &v), kCommSuccess);
        return v;
    }
    uint32_t Reg(uint32_t slot, uint32_t address)
    {
        // A start value that is not 0 tells a register holding 0 from a call that stored nothing.
        uint32_t v = 0xDEAD;
        EXPECT_EQ(crate->Read32(handles.at(slot), address, &v), kCommSuccess) << std::hex << address;
        return v;
    }
    void Write(uint32_t slot, uint32_t address, uint32_t value)
    {
        EXPECT_EQ(crate->Write32(handles.at(slot), address, value), kCommSuccess);
    }
    // Arms every board and starts the run through slot 0.
    void StartRun()
    {
        // The start word takes along only boards that are already armed, so all arming comes
        // first.
        for (auto& [slot, h] : handles)
            Write(slot, A_Signals, SIGNALS_ARM);
        Write(0, A_Signals, SIGNALS_START);
    }
    // One event of a board with buffer code 0 (or the code given).
    std::vector<uint32_t> ReadEvent(uint32_t slot, uint32_t code = 0, int* got = nullptr)
    {
        // The code must match the one in the board's control register, or the word count below is
        // wrong. A caller passing got checks the count itself, which is needed where no event or
        // only a part is expected.
        std::vector<uint32_t> buf(EventWords(code), 0);
        int n = -1;
        EXPECT_EQ(crate->BLTRead(handles.at(slot), A_EventData, buf.data(), int(buf.size()), &n),
            kCommSuccess);
        if (got)
            *got = n;
        else
            EXPECT_EQ(n, int(buf.size()));
        return buf;
    }
    // Each sample time takes 32 words with two channels in each: the even one in the low 12 bits,
    // the odd one from bit 16. Channel 3 at time 7 is the upper half of word 32 * 7 + 1 behind the
    // header.
    static uint32_t Sample(const std::vector<uint32_t>& ev, uint32_t ch, uint32_t i)
    {
        const uint32_t w = ev[EVENT_HEADER_WORDS + 32 * i + ch / 2];
        return ch % 2 ? (w >> 16) & 0xFFF : w & 0xFFF;
    }

    std::unique_ptr<SimCrate> crate;
    std::map<uint32_t, int32_t> handles;
};

TEST_F(SimCrateTest, DefaultCrateHasThreeBoardsOnLinkZero)
{
    ASSERT_EQ(handles.size(), 3u);
    // An idle board's status is nothing but its slot number.
    for (uint32_t slot = 0; slot < 3; ++slot)
        EXPECT_EQ(Status(slot), slot); // not running, nothing ready
    uint32_t arg = 0;
    int32_t h = -1;
    EXPECT_EQ(crate->Open(kLinkOpticalA3818, &arg, 3, 0, &h), kCommDeviceNotFound);
    EXPECT_EQ(crate->Open(2, &arg, 0, 0, &h), kCommInvalidLinkType);
    EXPECT_EQ(crate->Open(kLinkOpticalA3818, &arg, 0, 0x10000, &h), kCommInvalidParam);
    EXPECT_EQ(crate->Open(kLinkOpticalA3818, nullptr, 0, 0, &h), kCommInvalidParam);
    // None of the refused opens touched the handle.
    EXPECT_EQ(h, -1);
    EXPECT_LT(kCommDeviceNotFound, 0);
}

TEST_F(SimCrateTest, RegistersReadBackWhatWasWritten)
{
    // The four DACs share one write address, and the word written selects the DAC; each is read
    // back at an address of its own. Only 16 bits of the value are kept, so 0x1FFFF reads as
    // 0xFFFF.
    struct Case {
        uint32_t write, value, read, expected;
    } cases[] = {
        {A_ControlReg, 0x59F, A_ControlReg, 0x59F},
        {A_ControlReg, 0xFFFFFFF3, A_ControlReg, 0x593}, // only the board's bits stay
        {A_PostTrigger, 123456, A_PostTrigger, 123456},
        {A_RELE, TESTPULSE_INTERNAL_ODD, A_RELE, TESTPULSE_INTERNAL_ODD},
        {write_dac, WriteDacWord(0, 28672), A_DAC_A, 28672},
        {write_dac, WriteDacWord(1, 0x1FFFF), A_DAC_B, 0xFFFF},
        {write_dac, WriteDacWord(2, 32768), A_DAC_C, 32768},
        {write_dac, WriteDacWord(3, 7), A_DAC_D, 7},
    };
    for (const Case& c : cases) {
        Write(1, c.write, c.value);
        EXPECT_EQ(Reg(1, c.read), c.expected) << std::hex << c.write << " " << c.value;
    }
    // The other boards keep their own registers.
    EXPECT_EQ(Reg(2, A_DAC_A), 0u);
    const uint32_t fw = Reg(0, A_FWRevision);
    EXPECT_NE(fw, 0u);
    // The shift binds before the mask, so this looks at bits 24 to 27.
    EXPECT_LE(fw >> 24 & 0xF, 12u); // a month
    const uint32_t t = Reg(2, A_Temperature);
    EXPECT_GT(t & 0xFF, 0u);
    EXPECT_GT(t >> 16 & 0xFF, 0u);
}

TEST_F(SimCrateTest, FirmwareRevisionAndTemperatureAreOptionsPerSlot)
{
    // Taken from the default crate before Make replaces it; slots without an option must still
    // show these values.
    const uint32_t fw = Reg(0, A_FWRevision);
    const uint32_t t0 = Reg(0, A_Temperature);
    Make("1:0:0=0,1:0:1=1,1:0:2=2;fwrev=1:0x3A020305;temp=1:0x2A0027;temp=2:0");
    EXPECT_EQ(Reg(1, A_FWRevision), 0x3A020305u);
    EXPECT_EQ(Reg(1, A_Temperature), 0x2A0027u);
    // A temperature of 0 that was asked for is reported as 0 and not replaced by the default.
    EXPECT_EQ(Reg(2, A_Temperature), 0u);
    EXPECT_EQ(Reg(0, A_FWRevision), fw);
    EXPECT_EQ(Reg(0, A_Temperature), t0);
    EXPECT_EQ(Reg(2, A_FWRevision), fw);
}

TEST_F(SimCrateTest, UnknownAddressesAndWrongAccessFail)
{
    const int32_t h = handles.at(0);
    uint32_t v = 0;
    // 0x8804 and 0x88F0: the flash controller's write-only address and
    // read-only identification; 0x8A00: past its block.
    for (uint32_t a : {0x0u, 0x1002u, 0x2000u, 0x8804u, 0x8A00u, A_Signals, write_dac})
        EXPECT_EQ(crate->Read32(h, a, &v), kCommBusError) << std::hex << a;
    for (uint32_t a : {0x1002u, 0x88F0u, 0x8A00u, A_StatusReg, A_FWRevision, A_DAC_A, A_Temperature})
        EXPECT_EQ(crate->Write32(h, a, 1), kCommBusError) << std::hex << a;
    EXPECT_EQ(crate->Read32(h, A_ControlReg, nullptr), kCommInvalidParam);
    int n = 0;
    EXPECT_EQ(crate->BLTRead(h, 4, &v, 1, &n), kCommInvalidParam);
}

TEST_F(SimCrateTest, HandlesAreNeverReused)
{
    // A caller holding on to a closed handle has to get an error, not reach whichever board was
    // opened next.
    const int32_t old = handles.at(0);
    EXPECT_EQ(crate->Close(old), kCommSuccess);
    EXPECT_EQ(crate->Close(old), kCommInvalidHandle);
    uint32_t v = 0;
    EXPECT_EQ(crate->Read32(old, A_StatusReg, &v), kCommInvalidHandle);
    EXPECT_EQ(crate->Write32(old, A_ControlReg, 0), kCommInvalidHandle);
    EXPECT_EQ(crate->Read32(-1, A_StatusReg, &v), kCommInvalidHandle);
    uint32_t arg = 0;
    int32_t again = -1;
    ASSERT_EQ(crate->Open(kLinkOpticalA3818, &arg, 0, 0, &again), kCommSuccess);
    EXPECT_NE(again, old);
    for (auto& [slot, h] : handles)
        EXPECT_NE(again, h);

    // A new configuration invalidates every handle; new ones are new.
    crate->Reconfigure(Config("1:0:0=0"));
    EXPECT_EQ(crate->Read32(again, A_StatusReg, &v), kCommInvalidHandle);
    int32_t fresh = -1;
    ASSERT_EQ(crate->Open(kLinkOpticalA3818, &arg, 0, 0, &fresh), kCommSuccess);
    // Greater, not just different: numbering goes on across a new configuration instead of
    // starting over.
    EXPECT_GT(fresh, again);
    EXPECT_EQ(crate->BoardCount(), 1u);
}

TEST_F(SimCrateTest, RunStartsOnArmedBoardsAndEndsThroughSlotZero)
{
    // Slot 1 stays unarmed to show that the start leaves it out.
    Write(0, A_Signals, SIGNALS_ARM);
    Write(2, A_Signals, SIGNALS_ARM);
    // The start word on a board outside slot 0 reaches nobody.
    Write(1, A_Signals, SIGNALS_START);
    EXPECT_FALSE(Status(0) & STATUS_RUN);
    Write(0, A_Signals, SIGNALS_START);
    EXPECT_TRUE(Status(0) & STATUS_RUN);
    EXPECT_FALSE(Status(1) & STATUS_RUN); // not armed
    EXPECT_TRUE(Status(2) & STATUS_RUN);
    Write(2, A_Signals, SIGNALS_TTLINK_EOR); // not slot 0: no effect
    EXPECT_TRUE(Status(2) & STATUS_RUN);
    Write(0, A_Signals, SIGNALS_TTLINK_EOR);
    for (uint32_t s = 0; s < 3; ++s)
        EXPECT_FALSE(Status(s) & STATUS_RUN) << s;
    // A new start needs a new arm.
    Write(0, A_Signals, SIGNALS_START);
    EXPECT_FALSE(Status(0) & STATUS_RUN);
}

TEST_F(SimCrateTest, SoftwareTriggerReachesRunningBoardsOnly)
{
    Write(0, A_Signals, SIGNALS_TTLINK_TRIGGER);
    EXPECT_FALSE(Status(0) & STATUS_READY);
    Write(0, A_Signals, SIGNALS_ARM);
    Write(1, A_Signals, SIGNALS_ARM);
    Write(0, A_Signals, SIGNALS_START);
    Write(0, A_Signals, SIGNALS_TTLINK_TRIGGER);
    EXPECT_TRUE(Status(0) & STATUS_READY);
    EXPECT_TRUE(Status(1) & STATUS_READY);
    EXPECT_FALSE(Status(2) & STATUS_READY);
    // Reading takes the event from this board alone; slot 1 still holds its own copy of the same
    // trigger.
    ReadEvent(0);
    EXPECT_FALSE(Status(0) & STATUS_READY);
    EXPECT_TRUE(Status(1) & STATUS_READY);
    // Without an event a block read gives no word.
    int got = -1;
    // Passing got turns off the full-length check, as a count of 0 is the expected result.
    ReadEvent(0, 0, &got);
    EXPECT_EQ(got, 0);
}

TEST_F(SimCrateTest, SyncAndReleaseEndTheRunAndDropEvents)
{
    crate->SetTriggerRate(0);
    StartRun();
    crate->FireTrigger();
    ASSERT_TRUE(Status(1) & STATUS_READY);
    // Release acts on its own board only.
    Write(1, A_Signals, SIGNALS_RELEASE);
    EXPECT_EQ(Status(1) & (STATUS_RUN | STATUS_READY), 0u);
    EXPECT_EQ(Status(2) & (STATUS_RUN | STATUS_READY), STATUS_RUN | STATUS_READY);
    // The sync word of slot 0 reaches every board.
    Write(0, A_Signals, SIGNALS_SYNC);
    for (uint32_t s = 0; s < 3; ++s)
        EXPECT_EQ(Status(s) & (STATUS_RUN | STATUS_READY), 0u) << s;
    // After it the event numbers start again.
    StartRun();
    crate->FireTrigger();
    // The trigger before the sync was number 0, so without the restart this one would be 1.
    EXPECT_EQ(ReadEvent(2)[0] & EVENT_NUMBER_MASK, 0u);
}

TEST_F(SimCrateTest, MultiWriteReportsEachWrite)
{
    const uint32_t addresses[] = {A_PostTrigger, 0x8A00, A_RELE, A_Signals};
    const uint32_t values[] = {77, 1, TESTPULSE_INTERNAL, SIGNALS_START};
    // The start value 1 is neither success nor one of the negative error codes, so each entry must
    // have been written by the call.
    int errors[4] = {1, 1, 1, 1};
    // A crate-wide signal is refused here; the other registers are written.
    EXPECT_EQ(crate->MultiWrite32(handles.at(0), addresses, 4, values, errors), kCommBusError);
    EXPECT_EQ(errors[0], kCommSuccess);
    EXPECT_EQ(errors[1], kCommBusError);
    EXPECT_EQ(errors[2], kCommSuccess);
    EXPECT_EQ(errors[3], kCommInvalidParam);
    EXPECT_EQ(Reg(0, A_PostTrigger), 77u);
    EXPECT_EQ(Reg(0, A_RELE), TESTPULSE_INTERNAL);
    EXPECT_EQ(crate->MultiWrite32(handles.at(0), addresses, 1, values, nullptr), kCommInvalidParam);
    // A library that reports the failures in the codes only.
    SimFaults f;
    // The call as a whole now reports success, so a caller has to look through the codes to notice
    // a failed write.
    f.multiWriteHidesErrors = true;
    crate->SetFaults({kLinkOpticalA3818, 0, 0}, f);
    EXPECT_EQ(crate->MultiWrite32(handles.at(0), addresses, 4, values, errors), kCommSuccess);
    EXPECT_EQ(errors[1], kCommBusError);
    EXPECT_EQ(errors[3], kCommInvalidParam);
}

TEST_F(SimCrateTest, ExternalTriggersAreTakenLazilyWhileRunning)
{
    // Triggers count from the start of the run: 50 ms is too early for the first, 250 ms in all
    // gives two, and the next is due at 300 ms.
    crate->SetTriggerRate(10.0); // one every 100 ms
    crate->AdvanceClock(1000);
    EXPECT_FALSE(Status(0) & STATUS_READY); // no run: no event
    StartRun();
    crate->AdvanceClock(50);
    EXPECT_FALSE(Status(0) & STATUS_READY);
    crate->AdvanceClock(200); // triggers at +100 and +200 ms
    EXPECT_TRUE(Status(0) & STATUS_READY);
    EXPECT_EQ(ReadEvent(0)[0] & EVENT_NUMBER_MASK, 0u);
    EXPECT_EQ(ReadEvent(0)[0] & EVENT_NUMBER_MASK, 1u);
    EXPECT_FALSE(Status(0) & STATUS_READY);
    // Slot 1 reads its status only now: the same two triggers wait for it.
    EXPECT_TRUE(Status(1) & STATUS_READY);
    EXPECT_EQ(ReadEvent(1)[0] & EVENT_NUMBER_MASK, 0u);
    // A long pause fills the board's buffers: BUSY, later triggers are lost.
    crate->AdvanceClock(10000);
    EXPECT_TRUE(Status(0) & STATUS_BUSY);
    // 10 s would bring about 100 triggers. The board keeps the first ones until its buffers are
    // full, so the numbers go on from 2 without a gap.
    for (uint32_t k = 0; k < SimBoard::kEventBuffers; ++k)
        EXPECT_EQ(ReadEvent(0)[0] & EVENT_NUMBER_MASK, 2u + k);
    // With the buffers emptied nothing follows: the triggers that came while the board was full
    // were dropped, not postponed.
    EXPECT_EQ(Status(0) & (STATUS_READY | STATUS_BUSY), 0u);
    // Rate 0: no more external triggers; a fired one still counts.
    crate->SetTriggerRate(0);
    crate->AdvanceClock(1000);
    EXPECT_FALSE(Status(0) & STATUS_READY);
    crate->FireTrigger();
    EXPECT_TRUE(Status(0) & STATUS_READY);
}

// A warm-up rate for the first second, then the crate's rate.
TEST(SimTriggerSchedule, WarmsUpThenTriggersAtItsRate)
{
    const uint64_t ms = 1000000;
    // In order: 1000 triggers per second, counted from 5 ms, after a warm-up of 10 per second that
    // lasts 1000 ms.
    const SimTriggerSchedule s{1000, 5 * ms, 10, 1000 * ms};
    EXPECT_EQ(s.CountTo(5 * ms), 0u);
    // 500 ms of warm-up at 10 per second are 5 triggers. The whole warm-up gives 10 by 1005 ms,
    // then one comes each millisecond: 11 at 1006 ms and 10 + 1000 at 2005 ms.
    EXPECT_EQ(s.CountTo(505 * ms), 5u);
    EXPECT_EQ(s.CountTo(1005 * ms), 10u);
    EXPECT_EQ(s.CountTo(1006 * ms), 11u);
    EXPECT_EQ(s.CountTo(2005 * ms), 1010u);
    EXPECT_EQ(s.TimeOf(1), 105 * ms);
    EXPECT_EQ(s.TimeOf(10), 1005 * ms);
    EXPECT_EQ(s.TimeOf(11), 1006 * ms);
    // Triggers are numbered from 1, and one that falls exactly on the asked time is counted. Both
    // functions have to round alike, or a trigger would be seen early or late at its own time.
    for (uint64_t k : {1u, 9u, 10u, 11u, 500u})
        EXPECT_EQ(s.CountTo(s.TimeOf(k)), k) << k;
    // Without a warm-up the period is 100 ms from time 0.
    const SimTriggerSchedule plain{10, 0};
    EXPECT_EQ(plain.CountTo(1000 * ms), 10u);
    EXPECT_EQ(plain.TimeOf(3), 300 * ms);
}

TEST_F(SimCrateTest, ForceRunAndInhibit)
{
    crate->SetTriggerRate(0);
    // This bit makes the board run without being armed or started, and the other boards stay idle.
    Write(1, A_ControlReg, CONTROL_FORCE_RUN);
    EXPECT_TRUE(Status(1) & STATUS_RUN);
    crate->FireTrigger();
    EXPECT_TRUE(Status(1) & STATUS_READY);
    EXPECT_FALSE(Status(0) & STATUS_READY);
    ReadEvent(1);
    // The register is written as a whole, so the run bit is repeated; the board keeps running and
    // only ignores triggers.
    Write(1, A_ControlReg, CONTROL_FORCE_RUN | CONTROL_INIBIT_TRIGGER);
    crate->FireTrigger();
    EXPECT_FALSE(Status(1) & STATUS_READY);
}

TEST_F(SimCrateTest, EventLayoutFollowsTheBufferCode)
{
    crate->SetTriggerRate(0);
    Write(2, A_ControlReg, 3); // 512 samples
    // The mean sample follows the DAC value divided by 16: 28672 / 16 = 1792.
    for (uint32_t k = 0; k < 4; ++k)
        Write(2, write_dac, WriteDacWord(k, 28672)); // pedestal 1792
    StartRun();
    crate->FireTrigger();
    ASSERT_TRUE(Status(2) & STATUS_READY);
    const uint32_t words = EventWords(3);
    // 2 header words, 512 times 32 sample words and 1 trailer word make 16387.
    EXPECT_EQ(words, 16387u);
    // Asks for 8 words more than the event has; the fill pattern shows whether anything was stored
    // behind it.
    std::vector<uint32_t> buf(words + 8, 0xCCCCCCCC);
    int got = 0;
    ASSERT_EQ(crate->BLTRead(handles.at(2), A_EventData, buf.data(), int(words + 8), &got), kCommSuccess);
    ASSERT_EQ(got, int(words));
    EXPECT_EQ(buf[0] & EVENT_NUMBER_MASK, 0u);
    EXPECT_EQ(buf[words - 1], EVENT_TRAILER);
    EXPECT_EQ(buf[words], 0xCCCCCCCCu); // nothing past the event
    double sum = 0;
    for (uint32_t i = 0; i < 512; ++i)
        for (uint32_t j = 0; j < 32; ++j) {
            const uint32_t w = buf[EVENT_HEADER_WORDS + 32 * i + j];
            // The unused nibbles carry marker bits.
            ASSERT_NE(w & 0xF000F000, 0u);
            sum += (w & 0xFFF) + (w >> 16 & 0xFFF);
        }
    // Noise moves single samples, so only the mean over all 512 * 64 of them is held to the
    // pedestal.
    EXPECT_NEAR(sum / (512 * 64), 1792.0, 10.0);
}

TEST_F(SimCrateTest, EventsAreReproducibleFromTheSeed)
{
    auto firstEvent = [&](const char* text) {
        Make(text);
        crate->SetTriggerRate(0);
        // Make builds new boards whose DACs start at 0, so they are set again in each round.
        for (uint32_t k = 0; k < 4; ++k)
            Write(0, write_dac, WriteDacWord(k, 2048 * 16));
        StartRun();
        crate->FireTrigger();
        std::vector<uint32_t> ev = ReadEvent(0);
        // Cleared so that the comparison rests on the event number, the samples and the trailer.
        ev[1] = 0; // the trigger time
        return ev;
    };
    const std::vector<uint32_t> a = firstEvent(";seed=5");
    EXPECT_EQ(firstEvent(";seed=5"), a);
    EXPECT_NE(firstEvent(";seed=6"), a);
}

TEST_F(SimCrateTest, RepeatedSamplesChangeOnlyWithTheSettings)
{
    Make("1:0:0=0;repeat=1;badtrailer=0");
    crate->SetTriggerRate(0);
    StartRun();
    auto next = [&] {
        crate->FireTrigger();
        return ReadEvent(0);
    };
    std::vector<uint32_t> a = next(), b = next();
    EXPECT_EQ(a[0] & EVENT_NUMBER_MASK, 0u);
    EXPECT_EQ(b[0] & EVENT_NUMBER_MASK, 1u);
    // Leaves out the two header words and the trailer, so that just the samples are compared.
    EXPECT_EQ(std::vector<uint32_t>(a.begin() + 2, a.end() - 1), std::vector<uint32_t>(b.begin() + 2, b.end() - 1));
    // The faults act on each read, not on the kept copy.
    EXPECT_NE(b.back(), EVENT_TRAILER);
    SimFaults none;
    // Setting faults replaces the whole set, including the bad trailer that came from the text.
    ASSERT_TRUE(crate->SetFaults(SimBoardId{kLinkOpticalA3818, 0, 0}, none));
    std::vector<uint32_t> c = next();
    EXPECT_EQ(c.back(), EVENT_TRAILER);
    EXPECT_EQ(c[1000], a[1000]);
    // Changing a setting must discard the kept samples: DAC 0 goes from 0 to a pedestal of 3000,
    // which lifts channel 0 by far more than noise could.
    Write(0, write_dac, WriteDacWord(0, 3000 * 16));
    std::vector<uint32_t> d = next();
    EXPECT_GT(Sample(d, 0, 7), Sample(c, 0, 7) + 2000);
}

TEST_F(SimCrateTest, TestPulseRelayRoutesThePulse)
{
    crate->SetTriggerRate(0);
    StartRun();
    // Each relay setting with the channels, even or odd, that should show the pulse.
    struct Case {
        uint32_t relay;
        bool even, odd;
    } cases[] = {{TESTPULSE_DISABLED, false, false}, {TESTPULSE_INTERNAL, true, true},
        {TESTPULSE_INTERNAL_ODD, false, true}, {TESTPULSE_INTERNAL_EVEN, true, false},
        {TESTPULSE_EXTERNAL, true, true}};
    for (const Case& c : cases) {
        Write(1, A_RELE, c.relay);
        for (uint32_t k = 0; k < 4; ++k)
            Write(1, write_dac, WriteDacWord(k, 1000 * 16));
        crate->FireTrigger();
        const std::vector<uint32_t> ev = ReadEvent(1);
        // The pulse peaks four samples after a quarter of the trace.
        for (uint32_t ch : {10u, 11u}) {
            const bool pulsed = ch % 2 ? c.odd : c.even;
            // A trace of 4096 samples has its quarter at 1024, so the fourth sample from there has
            // index 1027.
            const uint32_t peak = Sample(ev, ch, 1024 + 3);
            const uint32_t before = Sample(ev, ch, 1000);
            // The sample at 1000 lies before the pulse and serves as the baseline; 300 counts
            // above it separates a pulse from noise.
            EXPECT_EQ(peak > before + 300, pulsed) << std::hex << c.relay << " ch " << ch;
        }
    }
    // External relay: a software trigger brings no pulse.
    Write(0, A_Signals, SIGNALS_TTLINK_TRIGGER);
    const std::vector<uint32_t> ev = ReadEvent(1);
    EXPECT_LT(Sample(ev, 10, 1027), Sample(ev, 10, 1000) + 100);
}

TEST_F(SimCrateTest, TestPatternReplacesTheSamples)
{
    crate->SetTriggerRate(0);
    Write(0, A_ControlReg, CONTROL_TEST_PATTERN | 8); // 16 samples
    StartRun();
    crate->FireTrigger();
    const std::vector<uint32_t> ev = ReadEvent(0, 8);
    EXPECT_EQ(Sample(ev, 0, 5), 5u);
    // The pattern is the sample index plus an offset for the channel: none for channel 0, 48 for
    // channel 3.
    EXPECT_EQ(Sample(ev, 3, 7), 7u + 48u);
}

TEST_F(SimCrateTest, ShortAndLongRequestsReadWhatFits)
{
    crate->SetTriggerRate(0);
    Write(0, A_ControlReg, 8); // 16 samples: 515 words
    StartRun();
    // Two events are needed, because the short read below uses up the first one.
    crate->FireTrigger();
    crate->FireTrigger();
    std::vector<uint32_t> buf(EventWords(8) + 10, 0);
    int got = 0;
    ASSERT_EQ(crate->BLTRead(handles.at(0), 0, buf.data(), 100, &got), kCommSuccess);
    EXPECT_EQ(got, 100);
    EXPECT_EQ(buf[100], 0u);
    ASSERT_EQ(crate->BLTRead(handles.at(0), 0, buf.data(), int(buf.size()), &got), kCommSuccess);
    // A full event of 515 words arrives. Had the short read left its rest behind, only 415 words
    // of the first event would remain.
    EXPECT_EQ(got, int(EventWords(8)));
}

TEST_F(SimCrateTest, FaultsAreInjectedPerBoardAndOperation)
{
    crate->SetTriggerRate(0);
    const SimBoardId b1{kLinkOpticalA3818, 0, 1};
    uint32_t v = 0;
    int n = 0;

    SimFaults f;
    // A different code for each fault shows which of them answered.
    f.statusError = -2;
    f.temperatureError = -3;
    f.blockError = -4;
    ASSERT_TRUE(crate->SetFaults(b1, f));
    EXPECT_EQ(crate->Read32(handles.at(1), A_StatusReg, &v), -2);
    EXPECT_EQ(crate->Read32(handles.at(1), A_Temperature, &v), -3);
    EXPECT_EQ(crate->BLTRead(handles.at(1), 0, &v, 1, &n), -4);
    EXPECT_EQ(crate->Read32(handles.at(0), A_StatusReg, &v), kCommSuccess);

    f = {};
    // Each entry is address, value and code. The value 5 restricts the first to that word, while
    // an entry without a value fails any write to its address.
    f.writeFaults = {{A_ControlReg, 5u, -9}, {A_RELE, std::nullopt, -10}};
    f.slotOverride = 7;
    ASSERT_TRUE(crate->SetFaults(b1, f));
    EXPECT_EQ(crate->Write32(handles.at(1), A_ControlReg, 5), -9);
    EXPECT_EQ(crate->Write32(handles.at(1), A_ControlReg, 6), kCommSuccess);
    EXPECT_EQ(Reg(1, A_ControlReg), 6u); // the failed write changed nothing
    EXPECT_EQ(crate->Write32(handles.at(1), A_RELE, 1), -10);
    // Only the reported slot changes; the handle still reaches the same board.
    EXPECT_EQ(Status(1) & STATUS_SLOT_MASK, 7u);

    f = {};
    f.readFaults = {{A_FWRevision, -11}, {A_DAC_C, -12}};
    ASSERT_TRUE(crate->SetFaults(b1, f));
    EXPECT_EQ(crate->Read32(handles.at(1), A_FWRevision, &v), -11);
    EXPECT_EQ(crate->Read32(handles.at(1), A_DAC_C, &v), -12);
    EXPECT_EQ(crate->Read32(handles.at(1), A_DAC_B, &v), kCommSuccess);
    EXPECT_EQ(crate->Read32(handles.at(0), A_FWRevision, &v), kCommSuccess);

    f = {};
    // Acts on new opens of this position.
    f.openError = kCommDeviceNotFound;
    ASSERT_TRUE(crate->SetFaults(b1, f));
    uint32_t arg = 0;
    int32_t h = -1;
    EXPECT_EQ(crate->Open(kLinkOpticalA3818, &arg, 1, 0, &h), kCommDeviceNotFound);
    // There is no board at node 5 to take the faults, which the return value tells.
    EXPECT_FALSE(crate->SetFaults({kLinkOpticalA3818, 0, 5}, f));
}

TEST_F(SimCrateTest, WriteFaultOfOneSignalWordLeavesTheOthers)
{
    // A fault on the word 0 (or on the arm word alone) of slot 0's signals
    // must not fail a crate-wide word whose other bits happen to match.
    SimFaults f;
    // The value must equal the whole word written. Matching by bits would make the value 0 fit any
    // signal word and the arm value fit arm and start together.
    f.writeFaults = {{A_Signals, 0u, -9}, {A_Signals, SIGNALS_ARM, -10}};
    ASSERT_TRUE(crate->SetFaults({kLinkOpticalA3818, 0, 0}, f));
    EXPECT_EQ(crate->Write32(handles.at(0), A_Signals, 0), -9);
    EXPECT_EQ(crate->Write32(handles.at(0), A_Signals, SIGNALS_ARM), -10);
    Write(1, A_Signals, SIGNALS_ARM);
    // The arm word for slot 0 failed above, so this combined word has to arm the board before it
    // starts the run. Slot 1 was armed by its own write.
    EXPECT_EQ(crate->Write32(handles.at(0), A_Signals, SIGNALS_ARM | SIGNALS_START), kCommSuccess);
    EXPECT_TRUE(Status(0) & STATUS_RUN);
    EXPECT_TRUE(Status(1) & STATUS_RUN);
    EXPECT_EQ(crate->Write32(handles.at(0), A_Signals, SIGNALS_TTLINK_EOR), kCommSuccess);
    EXPECT_FALSE(Status(1) & STATUS_RUN);
}

TEST_F(SimCrateTest, BlockReadFaultsNeverWritePastTheBuffer)
{
    crate->SetTriggerRate(0);
    Write(0, A_ControlReg, 8);
    StartRun();
    const uint32_t words = EventWords(8);
    struct Case {
        uint32_t shortBy, longBy;
        bool badTrailer;
        // A long fault only reports more words than were asked for: 7 above the request are
        // counted but not stored.
        int expected;
    } cases[] = {{10, 0, false, int(words) - 10}, {0, 7, false, int(words) + 7}, {0, 0, true, int(words)}};
    for (const Case& c : cases) {
        SimFaults f;
        f.blockShort = c.shortBy;
        f.blockLong = c.longBy;
        f.badTrailer = c.badTrailer;
        crate->SetFaults({kLinkOpticalA3818, 0, 0}, f);
        crate->FireTrigger();
        // The 16 extra words hold a pattern that would reveal a write past the requested length.
        std::vector<uint32_t> buf(words + 16, 0xCCCCCCCC);
        int got = 0;
        ASSERT_EQ(crate->BLTRead(handles.at(0), 0, buf.data(), int(words), &got), kCommSuccess);
        EXPECT_EQ(got, c.expected);
        // A short read must leave the rest of the buffer alone from its reported count on; a long
        // one counts past the request, so there the request is the limit.
        for (size_t i = std::min<size_t>(words, size_t(got)); i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], 0xCCCCCCCCu) << i;
        }
        if (c.badTrailer) {
            EXPECT_NE(buf[words - 1], EVENT_TRAILER);
        }
    }
}

TEST_F(SimCrateTest, RunAndReadyFaults)
{
    crate->SetTriggerRate(0);
    SimFaults noRun, stuck, ready, lag;
    // The four faults: run bit not shown after a start, run bit kept after the end, ready shown
    // without an event, and an event showing up 40 ms late.
    noRun.runNeverSet = true;
    stuck.runStuck = true;
    ready.readyStuck = true;
    lag.readyLagMs = 40;
    crate->SetFaults({kLinkOpticalA3818, 0, 0}, stuck);
    crate->SetFaults({kLinkOpticalA3818, 0, 1}, noRun);
    crate->SetFaults({kLinkOpticalA3818, 0, 2}, lag);
    StartRun();
    EXPECT_TRUE(Status(0) & STATUS_RUN);
    EXPECT_FALSE(Status(1) & STATUS_RUN);
    crate->FireTrigger();
    EXPECT_FALSE(Status(1) & STATUS_READY); // never running: no event
    EXPECT_FALSE(Status(2) & STATUS_READY);
    crate->AdvanceClock(39);
    EXPECT_FALSE(Status(2) & STATUS_READY);
    int got = -1;
    ReadEvent(2, 0, &got);
    EXPECT_EQ(got, 0); // not visible yet
    // 39 + 1 ms reaches the lag exactly, which is enough for the event to appear.
    crate->AdvanceClock(1);
    EXPECT_TRUE(Status(2) & STATUS_READY);
    Write(0, A_Signals, SIGNALS_TTLINK_EOR);
    EXPECT_TRUE(Status(0) & STATUS_RUN); // stuck
    EXPECT_FALSE(Status(2) & STATUS_RUN);

    // Replaces the earlier fault of slot 1. That board took no event, so its ready bit promises
    // data that the block read does not deliver.
    crate->SetFaults({kLinkOpticalA3818, 0, 1}, ready);
    EXPECT_TRUE(Status(1) & STATUS_READY);
    ReadEvent(1, 0, &got);
    EXPECT_EQ(got, 0);
}

TEST_F(SimCrateTest, CallLogRecordsEveryCall)
{
    // The calls made while the fixture opened its boards came before this, so the log starts
    // empty.
    crate->EnableCallLog(true);
    Write(1, A_PostTrigger, 33);
    uint32_t v = 0;
    EXPECT_EQ(crate->Read32(handles.at(2), 0x2000, &v), kCommBusError);
    EXPECT_EQ(crate->Read32(12345, A_StatusReg, &v), kCommInvalidHandle);
    const std::vector<SimCall> log = crate->CallLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].op, SimOp::Write32);
    EXPECT_EQ(log[0].board, (SimBoardId{kLinkOpticalA3818, 0, 1}));
    EXPECT_EQ(log[0].address, A_PostTrigger);
    EXPECT_EQ(log[0].value, 33u);
    EXPECT_EQ(log[0].result, 0);
    EXPECT_NE(log[0].thread, 0u);
    EXPECT_LE(log[0].startNs, log[0].endNs);
    // Calls made one after the other have times that do not overlap, which the overlap check
    // depends on.
    EXPECT_LE(log[0].endNs, log[1].startNs);
    EXPECT_EQ(log[1].result, kCommBusError);
    // Calls with an unknown handle are logged too.
    EXPECT_EQ(log[2].board.linkType, 0u); // unknown handle: no board
    crate->ClearCallLog();
    EXPECT_TRUE(crate->CallLog().empty());
    crate->EnableCallLog(false);
    Write(1, A_PostTrigger, 34);
    EXPECT_TRUE(crate->CallLog().empty());
}

// Block reads of two boards (handle a; board b, handle hb) that overlap on
// any machine: b's read waits for b's lock, held meanwhile, and a's read
// runs once b's has begun. True when they overlapped (a wait seen for
// another lock than b's is tried again).
bool ReadInParallel(SimCrate& crate, int32_t a, int32_t hb, const SimBoardId& b)
{
    // Needs a running crate with the call log on and boards set to buffer code 0.
    std::vector<uint32_t> bufA(EventWords(0)), bufB(EventWords(0));
    for (int attempt = 0; attempt < 10; ++attempt) {
        // The check below counts exactly two calls, so those of an earlier attempt or test step
        // must go.
        crate.ClearCallLog();
        crate.FireTrigger();
        std::promise<void> holding, release;
        std::thread holder([&] {
            crate.WithBoard(b, [&](SimBoard&) {
                holding.set_value();
                release.get_future().wait();
            });
        });
        // The reader may start only once the lock is taken; otherwise its read could finish before
        // there is anything to wait for.
        holding.get_future().wait();
        std::atomic<uint32_t> readerId{0};
        std::thread reader([&] {
            readerId = GetCurrentThreadId();
            int n = 0;
            crate.BLTRead(hb, 0, bufB.data(), int(bufB.size()), &n);
        });
        // The reader stores its thread id before the block read, so a blocked state seen under
        // that id means it has most likely reached the lock.
        const bool waiting = WaitUntil([&] { return BlockedInFutex(readerId); }, 60000);
        int n = 0;
        // Runs from start to end while the other read is held up, so its time lies within that of
        // the other.
        crate.BLTRead(a, 0, bufA.data(), int(bufA.size()), &n);
        // Must come before the joins, as both threads wait for it directly or through the lock.
        release.set_value();
        reader.join();
        holder.join();
        const std::vector<SimCall> log = crate.CallLog();
        // Two spans overlap when each begins before the other ends. The log decides, since the
        // thread may have been seen waiting for something else.
        if (waiting && log.size() == 2 && log[0].startNs < log[1].endNs && log[1].startNs < log[0].endNs)
            return true;
    }
    return false;
}

TEST_F(SimCrateTest, OverlapCheckFindsCallsOnOneLinkAtOnce)
{
    // Slots 0 and 1 are two nodes of link 1:0, while slot 2 is on link 1:1.
    Make("1:0:0=0,1:0:1=1,1:1:0=2");
    crate->SetTriggerRate(0);
    StartRun();
    crate->EnableCallLog(true);
    // Boards on different links run in parallel and are no overlap.
    ASSERT_TRUE(ReadInParallel(*crate, handles.at(0), handles.at(2), SimBoardId{kLinkOpticalA3818, 1, 0}));
    EXPECT_TRUE(crate->LinkOverlaps().empty());
    // Two boards of one link at once are.
    ASSERT_TRUE(ReadInParallel(*crate, handles.at(0), handles.at(1), SimBoardId{kLinkOpticalA3818, 0, 1}));
    const std::vector<std::string> overlaps = crate->LinkOverlaps();
    ASSERT_EQ(overlaps.size(), 1u);
    EXPECT_NE(overlaps[0].find("link 1:0"), std::string::npos) << overlaps[0];
    // One after the other is fine.
    crate->ClearCallLog();
    crate->FireTrigger();
    ReadEvent(0, 0, nullptr);
    ReadEvent(1, 0, nullptr);
    EXPECT_TRUE(crate->LinkOverlaps().empty());
}

TEST(ProcessSimCrate, ReadsTovrinSimCrate)
{
    // This style starts the test program afresh for the child instead of only forking, so no crate
    // built earlier in this process is carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a process of its own, so that the crate is built from this text.
    EXPECT_EXIT(
        {
            setenv("TOVRIN_SIM_CRATE", "5:4660:2=8;statusfail=8", 1);
            uint32_t pid = 4660;
            int32_t h = -1;
            uint32_t v = 0;
            const bool ok = ProcessSimCrate().BoardCount() == 1
                && CAENComm_OpenDevice(kLinkUsbA4818, &pid, 2, 0, &h) == kCommSuccess
                && CAENComm_Read32(h, A_StatusReg, &v) == kCommBusError
                && CAENComm_Read32(h, A_ControlReg, &v) == kCommSuccess
                && CAENComm_CloseDevice(h) == kCommSuccess;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A second child, because the crate of a process is built once. A text that cannot be used
    // gives a crate without boards, not the default one.
    EXPECT_EXIT(
        {
            setenv("TOVRIN_SIM_CRATE", "9:0:0=0", 1);
            std::exit(ProcessSimCrate().BoardCount() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
