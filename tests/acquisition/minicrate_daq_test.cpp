#include "acquisition/orvane_minicrate.h"

#include "core/log.h"
#include "core/string_format.h"
#include "platform/clock.h"
#include "tests/acquisition/daq_test_util.h"
#include "tests/acquisition/write_gate.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_tail.h"
#include "tests/support/shared_lock_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace {

const char* kOneLink = R"({"links": [{"type": "PCI", "arg": 0}]})";
const char* kTwoLinks = R"({"links": [{"type": "PCI", "arg": 0}, {"type": "PCI", "arg": 1}]})";

uint32_t PayloadWord(const std::string& file, uint32_t slot, uint32_t word)
{
    const size_t at = 28 + slot * sizeof(BOARDRECORD) + 28 + 4 * size_t(word);
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b)
        v = v << 8 | uint8_t(file[at + b]);
    return v;
}

uint8_t Flags(const std::string& file, uint32_t slot)
{
    return uint8_t(file[28 + slot * sizeof(BOARDRECORD) + 20]);
}

uint64_t HistogramTotal(const _HISTOGDATA& block, uint32_t channel)
{
    uint64_t n = 0;
    for (uint32_t c : block.histogram[channel])
        n += c;
    return n;
}

TEST(MinicrateDaq, ReadsEveryLinkInParallelAndWritesEachEventsFile)
{
    DaqEngine d("1:0:0=0,1:0:1=1,1:1:0=2", kTwoLinks, "daq-files");
    ASSERT_TRUE(d.found);
    ASSERT_TRUE(d->DaqThreadRunning());
    d->run_number = 7;
    d->write_file = true;
    d.StartRun();
    for (uint32_t n = 1; n <= 3; ++n) {
        ProcessSimCrate().FireTrigger();
        ASSERT_TRUE(d.Events(n));
    }
    d->WaitBoardTasks();

    const auto files = d.RunFiles();
    ASSERT_EQ(files.size(), 3u);
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(files[n].filename(), "Run000007_00000" + std::to_string(n));
        const std::string b = ReadFileBytes(files[n]);
        ASSERT_EQ(b.size(), 4719044u);
        for (uint32_t s = 0; s < 9; ++s)
            EXPECT_EQ(Flags(b, s), s < 3 ? 0x30 : 0) << s;
        for (uint32_t s = 0; s < 3; ++s) {
            EXPECT_EQ(PayloadWord(b, s, 0) & 0xFFFFFF, n) << s;
            EXPECT_EQ(PayloadWord(b, s, BOARDRECORD::kTrailerWord), EVENT_TRAILER);
        }
    }
    for (uint32_t s = 0; s < 3; ++s) {
        EXPECT_EQ(HistogramTotal(d->histog[s], 63), 3u * 4096) << s;
        EXPECT_EQ(d.Board(s).eventnumber, 2u);
    }

    // One task per link: the two links' block reads come from two threads,
    // and no two calls of one link overlap.
    std::set<uint32_t> link0, link1;
    for (const SimCall& c : ProcessSimCrate().CallLog())
        if (c.op == SimOp::BLTRead)
            (c.board.linkArg ? link1 : link0).insert(c.thread);
    EXPECT_FALSE(link0.empty() || link1.empty());
    for (uint32_t t : link1)
        EXPECT_EQ(link0.count(t), 0u);
    EXPECT_TRUE(ProcessSimCrate().LinkOverlaps().empty());
    // No thread per event: each link's reads of every event on one thread
    // that lives on, one of them the thread of the status poll.
    std::set<uint32_t> pollers;
    for (const SimCall& c : ProcessSimCrate().CallLog())
        if (c.op == SimOp::Read32 && c.address == A_StatusReg)
            pollers.insert(c.thread);
    ASSERT_EQ(link0.size(), 1u);
    ASSERT_EQ(link1.size(), 1u);
    EXPECT_EQ(pollers.count(*link0.begin()) + pollers.count(*link1.begin()), 1u);
}

// The file of an event is written from a copy while the next one is read:
// each holds the records as they were read, also what a longer event of the
// run before left beyond a shorter one, and a record without an event zero.
TEST(MinicrateDaq, EachFileHoldsTheRecordsAsReadAfterTheBufferShrinks)
{
    DaqEngine d("1:0:0=0,1:0:1=1", kOneLink, "daq-copy");
    ASSERT_TRUE(d.found);
    d->write_file = true;
    auto expectFileIsRecords = [&](const std::filesystem::path& file) {
        const std::string b = ReadFileBytes(file);
        ASSERT_EQ(b.size(), 4719044u);
        std::lock_guard hold(d->hwlock);
        for (uint32_t s = 0; s < 9; ++s) {
            std::string want(reinterpret_cast<const char*>(&d->records[s]), sizeof(BOARDRECORD));
            if (!(d->records[s].flags & RECORD_EVENT_VALID))
                std::fill(want.begin() + 28, want.end(), '\0');
            EXPECT_TRUE(b.compare(28 + s * sizeof(BOARDRECORD), sizeof(BOARDRECORD), want) == 0) << s;
        }
    };
    d.StartRun();
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Events(1));
    auto files = d.RunFiles();
    ASSERT_EQ(files.size(), 1u);
    expectFileIsRecords(files[0]);

    // The run ends; the next one takes events of 16 samples per channel.
    ASSERT_TRUE(d->EndRun(true));
    std::string reason;
    {
        std::lock_guard hold(d->hwlock);
        ASSERT_EQ(CAENComm_Write32(d->boards.at(0).handle, A_Signals, SIGNALS_TTLINK_EOR), 0);
    }
    ASSERT_TRUE(d.Turn(2));
    ASSERT_TRUE(d->Set("boards.1.control.buffer", "16", reason)) << reason;
    d.StartRun();
    for (uint32_t n = 1; n <= 2; ++n) {
        ProcessSimCrate().FireTrigger();
        ASSERT_TRUE(d.Events(n));
    }
    files = d.RunFiles();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2].filename(), "Run000001_000001");
    expectFileIsRecords(files[2]);
    // Beyond slot 1's short event: the long one of run 0.
    const std::string b = ReadFileBytes(files[2]);
    EXPECT_NE(PayloadWord(b, 1, 5000), 0u);
}

// READY stays up but no event comes: every poll is an event whose read
// comes short. Such turns wait for the stop like idle ones, so the loop does
// not spin holding the hardware lock, and count no event. A lower bound on
// the time that 20 such turns take holds however loaded the machine is.
TEST(MinicrateDaq, TurnsThatReadNoCompleteEventStillWaitForTheStop)
{
    DaqEngine d("1:0:0=0;readystuck=0", kOneLink);
    ASSERT_TRUE(d.found);
    ASSERT_TRUE(d.Turn());
    // Polls counted after start: from the second on, each one's wait lies
    // wholly after start.
    const uint64_t start = MonotonicNs();
    const size_t counted = d.times.Count(DaqPhaseTimes::Poll);
    ASSERT_TRUE(WaitUntil([&] { return d.times.Count(DaqPhaseTimes::Poll) >= counted + 21; }));
    EXPECT_GE(MonotonicNs() - start, 20 * 2000000u);
    EXPECT_EQ(d->eventindex, 0u);
    // The link tasks write the records while the thread holds this lock.
    std::lock_guard hold(d->hwlock);
    EXPECT_EQ(d->records[0].flags & RECORD_EVENT_VALID, 0);
}

TEST(MinicrateDaq, WithoutWriteFileEventsAreReadAndCountedButNoFileIsWritten)
{
    DaqEngine d("1:0:0=0", kOneLink, "daq-nofile");
    ASSERT_TRUE(d.found);
    d.StartRun();
    for (uint32_t n = 1; n <= 2; ++n) {
        ProcessSimCrate().FireTrigger();
        ASSERT_TRUE(d.Events(n));
    }
    d->WaitBoardTasks();
    EXPECT_TRUE(d.RunFiles().empty());
    EXPECT_EQ(HistogramTotal(d->histog[0], 0), 2u * 4096);
    // Nor without a run, whatever write_file says.
    d->write_file = true;
    d->running = false;
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Events(3));
    EXPECT_TRUE(d.RunFiles().empty());
}

// Polls by hand while the thread is parked.
class MinicratePoll : public ::testing::Test {
protected:
    void Build(const std::string& boards, const char* config)
    {
        d = std::make_unique<DaqEngine>(boards, config);
        ASSERT_TRUE(d->found);
        ASSERT_EQ((*d)->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
    }
    COrvaneMinicrate& E() { return *d->e; }
    bool ReadLink(uint32_t link)
    {
        std::lock_guard hold(E().hwlock);
        return E().ReadLink(link);
    }
    void SetFaults(uint32_t link, uint32_t node, const SimFaults& f)
    {
        ASSERT_TRUE(ProcessSimCrate().SetFaults(SimBoardId{kLinkOpticalA3818, link, node}, f));
    }
    // A run with an event on every board seen by one poll; then the fault.
    void FaultAfterAnEvent(uint32_t link, uint32_t node, const SimFaults& f)
    {
        d->StartRun();
        ProcessSimCrate().FireTrigger();
        ASSERT_TRUE(E().PollReady());
        SetFaults(link, node, f);
    }

    std::unique_ptr<DaqEngine> d;
};

TEST_F(MinicratePoll, PartialReadyWaitsOneTurnThenForcesTheRead)
{
    Build("1:0:0=0,1:0:1=1;readylag=1:1000", kOneLink);
    d->StartRun();
    ProcessSimCrate().FireTrigger();
    const uint32_t flags = g_LogFlags;
    g_LogFlags = (flags & ~0xFu) | 1;
    LogTail log;
    EXPECT_FALSE(E().PollReady());
    EXPECT_TRUE(E().partial_ready);
    EXPECT_EQ(E().ready_mask, 0x1u);
    EXPECT_EQ(E().run_mask, 0x3u);
    EXPECT_EQ(E().seen_mask, 0x3u);
    EXPECT_FALSE(log.Contains("Trigger FORCED"));
    EXPECT_TRUE(E().PollReady());
    EXPECT_FALSE(E().partial_ready);
    EXPECT_TRUE(log.Contains("Trigger FORCED rdy=001 brd=003 lnk=003\n"));

    EXPECT_FALSE(ReadLink(0));
    E().WaitBoardTasks();
    EXPECT_EQ(E().records[0].flags, 0x30);
    EXPECT_EQ(E().records[1].flags, 0x20);
    EXPECT_EQ(E().records[1].payload[0], 0u);
    EXPECT_EQ(E().records[1].payload[BOARDRECORD::kTrailerWord], 0u);
    EXPECT_EQ(CountCalls(ProcessSimCrate(), SimOp::BLTRead, 1), 0u);

    // At log level 0 the read is forced all the same, without the line.
    g_LogFlags = flags & ~0xFu;
    ProcessSimCrate().FireTrigger();
    LogTail quiet;
    EXPECT_FALSE(E().PollReady());
    EXPECT_TRUE(E().PollReady());
    g_LogFlags = flags;
    EXPECT_FALSE(quiet.Contains("Trigger FORCED"));
}

TEST_F(MinicratePoll, EveryBoardReadyIsAnEventAtOnce)
{
    Build("1:0:0=0,1:0:1=1", kOneLink);
    d->StartRun();
    EXPECT_FALSE(E().PollReady());
    EXPECT_FALSE(E().partial_ready);
    ProcessSimCrate().FireTrigger();
    EXPECT_TRUE(E().PollReady());
    EXPECT_EQ(E().ready_mask, 0x3u);
    EXPECT_FALSE(ReadLink(0));
    E().WaitBoardTasks();
    EXPECT_EQ(E().records[0].flags & 0x10, 0x10);
    EXPECT_EQ(E().records[1].flags & 0x10, 0x10);
}

TEST_F(MinicratePoll, ABoardInForceRunMakesAnyReadyBoardAnEvent)
{
    Build("1:0:0=0,1:0:1=1",
        R"({"links": [{"type": "PCI", "arg": 0}], "boards": [null, {"control": {"force_run": true}}]})");
    // No run: only the board in force-run takes the trigger.
    ProcessSimCrate().FireTrigger();
    EXPECT_TRUE(E().PollReady());
    EXPECT_FALSE(E().partial_ready);
    EXPECT_EQ(E().forcerun_mask, 0x2u);
    EXPECT_EQ(E().ready_mask, 0x2u);
    EXPECT_EQ(E().run_mask, 0x2u);
}

TEST_F(MinicratePoll, AFailedStatusReadClosesOnlyThatLinkAndStopsThePoll)
{
    Build("1:0:0=0,1:0:1=1,1:1:0=2,1:1:1=3", kTwoLinks);
    SimFaults f;
    f.statusError = kCommBusError;
    FaultAfterAnEvent(1, 0, f);
    // Force run on every board: the closed link's boards lose it in their cached value.
    for (auto& [slot, board] : E().boards)
        board.control = board.control | CONTROL_FORCE_RUN;
    ProcessSimCrate().ClearCallLog();
    LogTail log;
    EXPECT_FALSE(E().PollReady());
    EXPECT_TRUE(log.Contains("CAENComm_Read32 ERROR -1 board 2\n"));
    EXPECT_TRUE(log.Contains("Closed All link 1 Handle\n"));
    // The masks of the poll before stand.
    EXPECT_EQ(E().seen_mask, 0xFu);
    EXPECT_EQ(E().ready_mask, 0xFu);
    for (uint32_t s : {2u, 3u}) {
        const BOARDINFO b = d->Board(s);
        EXPECT_TRUE(b.error);
        EXPECT_EQ(b.handle, -1);
        EXPECT_EQ(b.status & (STATUS_RUN | STATUS_READY), 0u);
        EXPECT_EQ(b.control & CONTROL_FORCE_RUN, 0u);
    }
    for (uint32_t s : {0u, 1u}) {
        EXPECT_FALSE(d->Board(s).error);
        EXPECT_GE(d->Board(s).handle, 0);
        EXPECT_NE(d->Board(s).control & CONTROL_FORCE_RUN, 0u);
    }
    size_t closes = 0;
    for (const SimCall& c : ProcessSimCrate().CallLog()) {
        if (c.op == SimOp::Close) {
            ++closes;
            EXPECT_EQ(c.board.linkArg, 1u);
        }
        // The walk stopped at slot 2: slot 3 was not read.
        EXPECT_FALSE(c.op == SimOp::Read32 && c.board.linkArg == 1 && c.board.node == 1);
    }
    EXPECT_EQ(closes, 2u);

    // Until Resume every poll is "no event", and the other link's boards
    // are still polled.
    ProcessSimCrate().ClearCallLog();
    EXPECT_FALSE(E().PollReady());
    std::set<uint32_t> polled;
    for (const SimCall& c : ProcessSimCrate().CallLog())
        if (c.op == SimOp::Read32 && c.address == A_StatusReg)
            polled.insert(c.board.linkArg * 8 + c.board.node);
    EXPECT_EQ(polled, (std::set<uint32_t>{0, 1}));
    EXPECT_EQ(E().ready_mask, 0xFu);
}

TEST_F(MinicratePoll, ASlotMismatchStopsThePollAndIsLoggedOncePerChange)
{
    Build("1:0:0=0,1:0:1=1,1:0:2=2", kOneLink);
    SimFaults f;
    f.slotOverride = 6;
    FaultAfterAnEvent(0, 1, f);
    LogTail log;
    ProcessSimCrate().ClearCallLog();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(E().PollReady());
    EXPECT_EQ(CountCalls(ProcessSimCrate(), SimOp::Read32, 2, A_StatusReg), 0u);
    EXPECT_EQ(E().seen_mask, 0x7u);
    const std::string line = "FATAL slot mismach board=1 read=6\n";
    std::string text = log.Text();
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line));
    // Not in error: the board answers again once its slot is right.
    EXPECT_FALSE(d->Board(1).error);
    SetFaults(0, 1, SimFaults{});
    EXPECT_TRUE(E().PollReady());
    SetFaults(0, 1, f);
    EXPECT_FALSE(E().PollReady());
    text = log.Text();
    EXPECT_NE(text.find(line), text.rfind(line));
}

TEST_F(MinicratePoll, RunStartSetsUpTheSlotsAnalysisAgain)
{
    Build("1:0:0=0,1:0:1=1",
        R"({"links": [{"type": "PCI", "arg": 0}], "boards": [{"control": {"buffer": 512}}]})");
    E().histog[0].histogram[3][100] = 5;
    E().histog[0].wave[2][7] = 9;
    E().histog[1].histogram[3][100] = 5;
    std::vector<int32_t> trace(4096, 7);
    E().accum[0].Add(trace.data(), trace.size(), E().fft[1]);
    E().accum[1].Add(trace.data(), trace.size(), E().fft[1]);
    {
        std::lock_guard hold(E().hwlock);
        E().boards.at(0).eventnumber = 77;
    }
    ASSERT_EQ(E().fft[0].N, 4096u);
    E().PollReady(); // no run yet
    EXPECT_EQ(E().histog[0].histogram[3][100], 5u);

    d->StartRun();
    E().PollReady();
    EXPECT_EQ(E().fft[0].N, 512u);
    EXPECT_EQ(E().fft[1].N, 4096u);
    EXPECT_EQ(E().histog[0].histogram[3][100], 0u);
    EXPECT_EQ(E().histog[0].wave[2][7], 0);
    EXPECT_EQ(E().histog[1].histogram[3][100], 0u);
    EXPECT_EQ(d->Board(0).eventnumber, 0u);
    EXPECT_TRUE(E().accum[0].traces.empty());
    EXPECT_TRUE(E().accum[1].traces.empty());
    // Only when RUN rises.
    E().histog[0].histogram[3][100] = 5;
    E().PollReady();
    EXPECT_EQ(E().histog[0].histogram[3][100], 5u);
}

// Faults of one block read on slot 1, the last board of link 0: its record
// holds no event, the other board's does, and the file is still written.
TEST(MinicrateDaq, BlockReadFaultsLeaveTheRecordWithoutEvent)
{
    const struct {
        const char* fault;
        const char* logged;
        bool closed;
    } cases[] = {
        {"blockfail=1", "CAENComm_BLTRead ERROR -2 board 1\n", true},
        {"shortread=1:5", "CAENComm_BLTRead board 1 not read all data, request 131075 read 131070\n", false},
        {"longread=1:2", "CAENComm_BLTRead board 1 not read all data, request 131075 read 131077\n", false},
        {"badtrailer=1", "Invalid data trailer board 1: EDCBA987\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        LogTail log;
        DaqEngine d(std::string("1:0:0=0,1:0:1=1;") + c.fault, kOneLink, "daq-blockfault");
        ASSERT_TRUE(d.found);
        d->write_file = true;
        d.StartRun();
        ProcessSimCrate().FireTrigger();
        ASSERT_TRUE(d.Events(1));
        EXPECT_TRUE(log.Contains(c.logged));
        EXPECT_EQ(log.Contains("Closed All link 0 Handle\n"), c.closed);
        EXPECT_EQ(d.Board(1).error, c.closed);
        EXPECT_EQ(d.Board(0).error, c.closed); // the same link
        const auto files = d.RunFiles();
        ASSERT_EQ(files.size(), 1u);
        const std::string b = ReadFileBytes(files[0]);
        ASSERT_EQ(b.size(), 4719044u);
        EXPECT_EQ(Flags(b, 0), 0x30);
        EXPECT_EQ(Flags(b, 1), 0x20);
        EXPECT_EQ(b.substr(28 + sizeof(BOARDRECORD) + 28, sizeof(BOARDRECORD::payload)),
            std::string(sizeof(BOARDRECORD::payload), '\0'));
        d->WaitBoardTasks();
        EXPECT_EQ(HistogramTotal(d->histog[0], 0), 4096u);
        EXPECT_EQ(HistogramTotal(d->histog[1], 0), 0u);
    }
}

TEST(MinicrateDaq, AFailedBlockReadBeforeAnotherBoardOfItsLinkWritesNoFile)
{
    LogTail log;
    DaqEngine d("1:0:0=0,1:0:1=1,1:1:0=2;blockfail=0", kTwoLinks, "daq-blockfirst");
    ASSERT_TRUE(d.found);
    d->write_file = true;
    d.StartRun();
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Events(1));
    EXPECT_TRUE(d.RunFiles().empty());
    EXPECT_TRUE(d.Board(1).error);
    EXPECT_FALSE(d.Board(2).error);
    EXPECT_EQ(CountCalls(ProcessSimCrate(), SimOp::BLTRead, 1), 0u);
    d->WaitBoardTasks();
    EXPECT_EQ(HistogramTotal(d->histog[2], 0), 4096u);
    // A board in error stops every poll: no event from the other link either.
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Turn(2));
    EXPECT_EQ(d->eventindex, 1u);
}

TEST(MinicrateDaq, SoftwareTriggerEveryPeriodWithoutABurstAfterAStall)
{
    DaqEngine d("1:0:0=0,1:0:1=1", kOneLink);
    ASSERT_TRUE(d.found);
    d->trigger_mode = 1;
    auto triggers = [&] { return d.CountWrites(A_Signals, SIGNALS_TTLINK_TRIGGER); };
    ASSERT_TRUE(d.Turn());
    EXPECT_EQ(triggers(), 0u); // no board in RUN yet
    d.StartRun();
    ASSERT_TRUE(d.Turn());
    EXPECT_EQ(triggers(), 0u); // not due before one period

    d.Advance(20);
    ASSERT_TRUE(WaitUntil([&] { return triggers() == 1; }));
    ASSERT_TRUE(d.Events(1));
    ASSERT_TRUE(d.Turn(2));
    EXPECT_EQ(triggers(), 1u);

    // A stall of five periods: one trigger, the next one period later.
    d.Advance(100);
    ASSERT_TRUE(WaitUntil([&] { return triggers() == 2; }));
    ASSERT_TRUE(d.Turn(3));
    EXPECT_EQ(triggers(), 2u);
    d.Advance(19);
    ASSERT_TRUE(d.Turn(2));
    EXPECT_EQ(triggers(), 2u);
    d.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return triggers() == 3; }));
    ASSERT_TRUE(d.Events(3));
    for (const SimCall& c : ProcessSimCrate().CallLog()) {
        if (c.op == SimOp::Write32 && c.value == SIGNALS_TTLINK_TRIGGER) {
            EXPECT_EQ(c.board.node, 0u);
        }
    }

    // The period follows soft_rate's.
    d->trigger_period = 100;
    d.Advance(20);
    ASSERT_TRUE(WaitUntil([&] { return triggers() == 4; }));
    d.Advance(99);
    ASSERT_TRUE(d.Turn(2));
    EXPECT_EQ(triggers(), 4u);
    d.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return triggers() == 5; }));
}

TEST(MinicrateDaq, AFailedSoftwareTriggerClosesSlotZerosLinkAndEndsTheRun)
{
    LogTail log;
    DaqEngine d("1:0:0=0,1:1:0=1;writefail=0:0x1028:0x40000", kTwoLinks);
    ASSERT_TRUE(d.found);
    d->trigger_mode = 1;
    d.StartRun();
    ASSERT_TRUE(d.Turn());
    d.Advance(20);
    ASSERT_TRUE(WaitUntil([&] { return !d->running; }));
    EXPECT_TRUE(log.Contains("FATAL Send TTLINK trigger FAIL\n"));
    EXPECT_TRUE(log.Contains("Closed All link 0 Handle\n"));
    EXPECT_TRUE(d.Board(0).error);
    EXPECT_FALSE(d.Board(1).error);
}

// A page that draws holds the plot lock shared: the refresh waits for it,
// and a page that comes while the refresh waits draws after it.
TEST(MinicrateDaq, ARefreshWaitsForThePageThatDrawsAndGoesBeforeTheNext)
{
    DaqEngine d("1:0:0=0,1:0:1=1", kOneLink);
    ASSERT_TRUE(d.found);
    d.StartRun();
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Events(1));
    ASSERT_TRUE(d.Turn());
    auto writerWaits = [&] { return AWriterWaits(*d->plotlock); };
    std::promise<void> drawing, done;
    size_t seen = 1, later = 0;
    std::thread page([&] {
        lib::shared_lock hold(*d->plotlock);
        drawing.set_value();
        done.get_future().wait();
        seen = d->rmsallplot->points.size();
    });
    drawing.get_future().wait();
    d.Advance(300);
    ASSERT_TRUE(WaitUntil(writerWaits));
    std::thread next([&] {
        lib::shared_lock hold(*d->plotlock);
        later = d->rmsallplot->points.size();
    });
    done.set_value();
    page.join();
    next.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(later, 128u);
}

TEST(MinicrateDaq, RefreshTickReadsTemperaturesAndFillsTheSeries)
{
    DaqEngine d("1:0:0=0,1:0:1=1", kOneLink);
    ASSERT_TRUE(d.found);
    d->selbrd[1] = 1;
    d->selch[1] = 9;
    d.StartRun();
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Events(1));
    ASSERT_TRUE(d.Turn());
    SimCrate& crate = ProcessSimCrate();
    auto temperatures = [&] { return CountCalls(crate, SimOp::Read32, 0, A_Temperature); };
    auto points = [&](libimg::dataplot& s) {
        lib::shared_lock hold(*d->plotlock);
        return s.points.size();
    };
    const size_t before = temperatures();
    EXPECT_EQ(points(*d->waveplot[0]), 0u);

    d.Advance(300);
    ASSERT_TRUE(WaitUntil([&] { return points(*d->rmsallplot) == 128; }));
    EXPECT_EQ(temperatures(), before + 1);
    EXPECT_EQ(CountCalls(crate, SimOp::Read32, 1, A_Temperature), before + 1);
    {
        lib::shared_lock hold(*d->plotlock);
        EXPECT_EQ(d->waveplot[0]->points.size(), 4096u);
        EXPECT_EQ(d->waveplot[0]->name, "brd0 ch0");
        EXPECT_EQ(d->waveplot[1]->name, "brd1 ch9");
        EXPECT_EQ(d->waveplot[1]->points.at(5).second, d->histog[1].wave[9][5]);
        EXPECT_EQ(d->histogplot[1]->name, "brd1 ch9");
        EXPECT_FALSE(d->histogplot[1]->points.empty());
        EXPECT_EQ(d->fftplot[0]->points.size(), 2049u);
        ASSERT_EQ(d->avgplot[1]->points.size(), 64u);
        EXPECT_DOUBLE_EQ(d->avgplot[1]->points.at(9).second, d->histog[1].avg[9]);
        EXPECT_DOUBLE_EQ(d->rmsallplot->points.at(64 + 9).second, d->histog[1].rms[9]);
    }
    EXPECT_EQ(d.Board(1).temperature, (38u + 1) | ((41u + 1) << 16));

    // At most once per 300 ms.
    ASSERT_TRUE(d.Turn(3));
    EXPECT_EQ(temperatures(), before + 1);
    d.Advance(299);
    ASSERT_TRUE(d.Turn(2));
    EXPECT_EQ(temperatures(), before + 1);
    d.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return temperatures() == before + 2; }));

    // A failed temperature read puts the board in error.
    LogTail log;
    SimFaults f;
    f.temperatureError = kCommBusError;
    ASSERT_TRUE(crate.SetFaults(SimBoardId{kLinkOpticalA3818, 0, 1}, f));
    d.Advance(300);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("FAIL CAENComm_Read32 A_Temperature link 0 nobe 1\n"); }));
    EXPECT_TRUE(d.Board(1).error);
    EXPECT_GE(d.Board(1).handle, 0);
}

// The crate at a rate faster than it is read: every turn has an event, and
// the acquisition thread's clock moves on turn by turn.
class ReadBackToBack {
public:
    explicit ReadBackToBack(DaqEngine& d) : m_d(d)
    {
        m_d.StartRun();
        ProcessSimCrate().SetTriggerRate(100000);
        m_d.clock.stepMs = 1;
    }
    ~ReadBackToBack() { m_d.clock.stepMs = 0; }

private:
    DaqEngine& m_d;
};

TEST(MinicrateDaq, TheSeriesAreRefreshedWhenEveryTurnReadsAnEvent)
{
    DaqEngine d("1:0:0=0,1:0:1=1", kOneLink);
    ASSERT_TRUE(d.found);
    const ReadBackToBack fast(d);
    ASSERT_TRUE(d.Events(20));
    SimCrate& crate = ProcessSimCrate();
    const size_t temperatures = CountCalls(crate, SimOp::Read32, 0, A_Temperature);
    ASSERT_TRUE(d->Set("selch.0", "5"));
    auto waveName = [&] {
        lib::shared_lock hold(*d->plotlock);
        return d->waveplot[0]->name;
    };
    ASSERT_TRUE(WaitUntil([&] { return waveName() == "brd0 ch5"; })) << waveName();
    EXPECT_GT(CountCalls(crate, SimOp::Read32, 0, A_Temperature), temperatures);
    lib::shared_lock hold(*d->plotlock);
    EXPECT_EQ(d->waveplot[0]->points.size(), 4096u);
}

// A command that asks for the hardware lock has it once the acquisition
// thread's hold under way ends, however fast the thread comes back for it.
TEST(MinicrateDaq, ACommandHasTheHardwareLockAfterTheAcquisitionsHoldUnderWay)
{
    DaqEngine d("1:0:0=0,1:0:1=1,1:1:0=2", R"({"links": [{"type": "PCI", "arg": 0}, {"type": "PCI", "arg": 1}]})");
    ASSERT_TRUE(d.found);
    const ReadBackToBack fast(d);
    ASSERT_TRUE(d.Events(20));
    auto holds = [&] { return d.times.Count(DaqPhaseTimes::Poll) + d.times.Count(DaqPhaseTimes::LinkRead); };
    size_t most = 0;
    for (int i = 0; i < 100; ++i) {
        // Counted from once the command waits to while it holds the lock:
        // a test thread that is late to look only makes the count smaller.
        std::promise<void> holding, release;
        std::future<void> held = holding.get_future();
        std::thread command([&] {
            std::lock_guard hold(d->hwlock);
            holding.set_value();
            release.get_future().wait();
        });
        EXPECT_TRUE(WaitUntil([&] {
            return d->hwlock.Waiting() > 0 || held.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        const size_t before = holds();
        held.wait();
        most = std::max(most, holds() - before);
        release.set_value();
        command.join();
        // The thread reads on between two commands.
        const uint32_t events = d->eventindex;
        ASSERT_TRUE(WaitUntil([&] { return d->eventindex > events; }));
    }
    // At most the hold under way when the command asked and the poll before
    // it, which is counted once it has let the lock go.
    EXPECT_LE(most, 2u);
}

TEST(MinicrateDaq, EventRateOverMoreThanOneSecond)
{
    DaqEngine d("1:0:0=0", kOneLink);
    ASSERT_TRUE(d.found);
    ASSERT_TRUE(d.Turn());
    d.StartRun();
    for (uint32_t n = 1; n <= 5; ++n) {
        ProcessSimCrate().FireTrigger();
        ASSERT_TRUE(d.Events(n));
    }
    d.Advance(1000);
    ASSERT_TRUE(d.Turn(2));
    EXPECT_EQ(d->rate, 0.0);
    d.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return d->rate != 0.0; }));
    EXPECT_DOUBLE_EQ(d->rate, 5 * 1000.0 / 1001);
    // A new run sets the index back: no negative rate.
    d->eventindex = 0;
    d.Advance(1001);
    ASSERT_TRUE(WaitUntil([&] { return d->rate == 0.0; }));
}

TEST(MinicrateDaq, StopDuringARunEndsAfterTheFileIsWhole)
{
    LogTail log;
    auto d = std::make_unique<DaqEngine>("1:0:0=0,1:0:1=1", kOneLink, "daq-stop");
    ASSERT_TRUE(d->found);
    (*d)->write_file = true;
    d->StartRun();
    ProcessSimCrate().FireTrigger();
    const std::filesystem::path folder = d->folder;
    // The stop comes once the file exists, mostly while it is written.
    ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::is_empty(folder); }, 30000));
    (*d)->daqstop.set_value(true);
    d.reset();
    EXPECT_TRUE(log.Contains("DaqApp Terminated\n"));
    EXPECT_TRUE(log.Contains("Daq App result true\n"));
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(std::filesystem::file_size(entry.path()), 4719044u);
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Each way a run file fails: the run ends as a Stop ends it, the thread
// goes on, and once the disk is mended the next run writes its files.
TEST(MinicrateDaq, ARunFileThatCannotBeWrittenEndsTheRunNotTheThread)
{
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& file)> fault;
        const char* logged;
    } cases[] = {
        {"folder removed", [](const fs::path& folder, const fs::path&) { fs::remove_all(folder); },
            "FATAL Create file %s ERROR\n"},
        {"a file where the folder was",
            [](const fs::path& folder, const fs::path&) {
                fs::remove_all(folder);
                std::ofstream(folder) << "x";
            },
            "FATAL Create file %s ERROR\n"},
        {"a folder where the file goes", [](const fs::path&, const fs::path& file) { fs::create_directory(file); },
            "FATAL Create file %s ERROR\n"},
        {"a FIFO where the file goes",
            [](const fs::path&, const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
            "FATAL Create file %s ERROR\n"},
        {"a device where the file goes",
            [](const fs::path&, const fs::path& file) { fs::create_symlink("/dev/full", file); },
            "FATAL Create file %s ERROR\n"},
        // Past the process's file-size limit, as on a full disk.
        {"a full disk", nullptr, "FATAL Write file %s ERROR: file removed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogTail log;
        DaqEngine d("1:0:0=0,1:0:1=1", kOneLink, "daq-runfail");
        ASSERT_TRUE(d.found);
        d->run_number = 7;
        d->write_file = true;
        d.StartRun();
        const fs::path file = d.folder / "Run000007_000000";
        std::optional<FileSizeLimit> full;
        if (c.fault)
            c.fault(d.folder, file);
        else
            ASSERT_TRUE(full.emplace().Set());
        ProcessSimCrate().FireTrigger();
        ASSERT_TRUE(WaitUntil([&] { return log.Contains("ERROR Run 7 ended: its data file could not be written\n"); }));
        full.reset();
        EXPECT_TRUE(log.Contains(StringFormat(c.logged, file.string())));
        EXPECT_FALSE(d->running);
        EXPECT_EQ(d->run_number, 8u);
        // The event is counted once its file is given to the writer, which
        // may have failed it first.
        ASSERT_TRUE(d.Turn());
        EXPECT_EQ(d->eventindex, 1u);
        EXPECT_TRUE(d->DaqThreadRunning());
        // The end of run to the crate through slot 0, once.
        EXPECT_EQ(d.CountWrites(A_Signals, SIGNALS_TTLINK_EOR), 1u);

        fs::remove_all(d.folder);
        fs::create_directories(d.folder);
        std::string reason;
        EXPECT_TRUE(d->Set("run_number", "9", reason)) << reason;
        d.StartRun();
        ProcessSimCrate().FireTrigger();
        ASSERT_TRUE(d.Events(1));
        const auto files = d.RunFiles();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].filename(), "Run000009_000000");
        EXPECT_EQ(fs::file_size(files[0]), 4719044u);
    }
}

// A run file still being written (or left so by a crash) is under a
// temporary name: it takes no run number, only whole files do.
TEST(MinicrateDaq, ARunNumberIsTakenByWholeFilesOnly)
{
    DaqEngine d("1:0:0=0", kOneLink, "daq-runnames");
    ASSERT_TRUE(d.found);
    ASSERT_TRUE(d->WaitRunFiles());
    std::ofstream(d.folder / ".Run000009_000000.0badcafe.tmp").put('x');
    std::string reason;
    EXPECT_TRUE(d->Set("run_number", "9", reason)) << reason;
    EXPECT_EQ(d->NextRunNumber(), 0u);
    std::ofstream(d.folder / "Run000010_000003").put('x');
    EXPECT_FALSE(d->Set("run_number", "10", reason));
    EXPECT_EQ(reason, "Run number 10 already exist");
    EXPECT_EQ(d->NextRunNumber(), 11u);
}

TEST(MinicrateDaq, ARunIsEndedAndCountedOnceAndAFailureOfAnEndedRunEndsNoOther)
{
    DaqEngine d("1:0:0=0", kOneLink);
    ASSERT_TRUE(d.found);
    EXPECT_FALSE(d->RunOn());
    EXPECT_FALSE(d->EndRun(true));
    EXPECT_EQ(d->run_number, 0u);

    d->run_number = 4;
    d.StartRun();
    const std::optional<uint64_t> first = d->RunOn();
    ASSERT_TRUE(first);
    EXPECT_TRUE(d->EndRun(true));
    EXPECT_FALSE(d->EndRun(true));
    EXPECT_EQ(d->run_number, 5u);
    // A Stop that timed out ends the run without counting it.
    d.StartRun();
    EXPECT_TRUE(d->EndRun(false));
    EXPECT_EQ(d->run_number, 5u);

    // The file of the first run failed while the next one was on.
    d.StartRun();
    ProcessSimCrate().ClearCallLog();
    d->EndRunAfterFileFailure(*first);
    EXPECT_TRUE(d->running);
    EXPECT_EQ(d->run_number, 5u);
    EXPECT_EQ(d.CountWrites(A_Signals, SIGNALS_TTLINK_EOR), 0u);

    const std::optional<uint64_t> now = d->RunOn();
    ASSERT_TRUE(now);
    EXPECT_NE(*now, *first);
    d->EndRunAfterFileFailure(*now);
    d->EndRunAfterFileFailure(*now);
    EXPECT_FALSE(d->running);
    EXPECT_EQ(d->run_number, 6u);
    EXPECT_EQ(d.CountWrites(A_Signals, SIGNALS_TTLINK_EOR), 1u);
}

// Slot 1's READY is up on every poll without an event: each turn reads it
// alone, and nothing comes.
TEST(MinicrateDaq, AReadyThatStaysUpWritesNoFileAndIsLoggedOnceASecond)
{
    LogTail log;
    DaqEngine d("1:0:0=0,1:0:1=1;readystuck=1", kOneLink, "daq-stuck");
    ASSERT_TRUE(d.found);
    d->write_file = true;
    d.StartRun();
    const std::string line = "CAENComm_BLTRead board 1 not read all data, request 131075 read 0\n";
    ASSERT_TRUE(WaitUntil([&] { return CountCalls(ProcessSimCrate(), SimOp::BLTRead, 1) >= 20; }));
    // Checked at once: a file a turn would fill the disk meanwhile.
    ASSERT_TRUE(d.RunFiles().empty());
    EXPECT_EQ(d->eventindex, 0u);
    EXPECT_EQ(Occurrences(log.Text(), line), 1u);
    // Slot 0 without its READY: every other poll forces a read, logged once.
    const std::string forced = "Trigger FORCED rdy=002 brd=003 lnk=003\n";
    EXPECT_EQ(Occurrences(log.Text(), forced), 1u);

    d.Advance(1000);
    const std::regex leftOut("WARNING board 1: ([0-9]+) more like it left out since the last one\n");
    std::string text;
    std::smatch m;
    ASSERT_TRUE(WaitUntil([&] {
        text = log.Text();
        return std::regex_search(text, m, leftOut);
    }));
    EXPECT_GE(std::stoul(m[1].str()), 19u);
    ASSERT_TRUE(d.Turn(3));
    EXPECT_EQ(Occurrences(log.Text(), line), 2u);
    EXPECT_EQ(Occurrences(log.Text(), forced), 2u);
    const std::regex forcedLeftOut("WARNING Trigger FORCED: ([0-9]+) more like it left out since the last one\n");
    text = log.Text();
    ASSERT_TRUE(std::regex_search(text, m, forcedLeftOut));
    EXPECT_GE(std::stoul(m[1].str()), 19u);
    EXPECT_TRUE(d.RunFiles().empty());
    EXPECT_EQ(d->eventindex, 0u);

    // An event of both boards: one file, holding both. Fired with the thread
    // parked, so that no poll sees one board's event and not the other's.
    ASSERT_EQ(d->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
    ProcessSimCrate().FireTrigger();
    d->ResumeDaqThread();
    ASSERT_TRUE(d.Events(1));
    const auto files = d.RunFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "Run000000_000000");
    const std::string b = ReadFileBytes(files[0]);
    EXPECT_EQ(Flags(b, 0), 0x30);
    EXPECT_EQ(Flags(b, 1), 0x30);
}

// Slot 1's READY comes 500 ms after the trigger: with a trigger every 500
// ms its event is read with slot 0's of the next trigger.
TEST(MinicrateDaq, EventCountersThatDifferInOneReadAreWarned)
{
    LogTail log;
    DaqEngine d("1:0:0=0,1:0:1=1;readylag=1:500", kOneLink);
    ASSERT_TRUE(d.found);
    // A trigger after the clock moved on, with the thread parked; then its read.
    auto trigger = [&](uint64_t advanceMs) {
        const uint32_t events = d->eventindex;
        ASSERT_EQ(d->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
        d.Advance(advanceMs);
        ProcessSimCrate().FireTrigger();
        d->ResumeDaqThread();
        ASSERT_TRUE(d.Events(events + 1));
    };
    auto warnings = [&] { return Occurrences(log.Text(), "WARNING event counters differ"); };
    d.StartRun();
    trigger(0); // slot 0's event 0, forced without slot 1
    EXPECT_EQ(warnings(), 0u);
    trigger(500);
    EXPECT_TRUE(log.Contains("WARNING event counters differ, board:event 0:1 1:0\n"));
    trigger(500);
    EXPECT_EQ(warnings(), 1u);
    trigger(500);
    EXPECT_TRUE(log.Contains("WARNING event counters differ, board:event 0:3 1:2 (1 more left out since the last one)\n"));
    EXPECT_EQ(warnings(), 2u);

    // A new run: its first is logged at once, within the second.
    {
        std::lock_guard hold(d->hwlock);
        ASSERT_EQ(CAENComm_Write32(d->boards.at(0).handle, A_Signals, SIGNALS_TTLINK_EOR), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return d->run_mask == 0; }));
    d.StartRun();
    ASSERT_TRUE(WaitUntil([&] { return d->run_mask == 3; }));
    trigger(0);
    trigger(500);
    EXPECT_EQ(warnings(), 3u);
    EXPECT_EQ(Occurrences(log.Text(), "WARNING event counters differ, board:event 0:1 1:0\n"), 2u);
}

TEST(MinicrateDaq, InvalidStopFuture)
{
    CrateScope crate("1:0:0=0");
    COrvaneMinicrate e;
    e.start_daq_thread = false;
    CJson doc = ParseJson(kOneLink);
    ASSERT_TRUE(e.Init(doc));
    EXPECT_FALSE(e.DaqThreadRunning());
    EXPECT_EQ(e.PauseDaqThread(), COrvaneMinicrate::DaqPause::NotRunning);
    LogTail log;
    EXPECT_FALSE(e.DaqApp(std::future<bool>()));
    EXPECT_TRUE(log.Contains("DaqApp: Invalid Future close\n"));
}

TEST(MinicratePause, ParksTheThreadUntilResumed)
{
    DaqEngine d("1:0:0=0", kOneLink);
    ASSERT_TRUE(d.found);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(d->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
        EXPECT_EQ(d->PauseDaqThread(), COrvaneMinicrate::DaqPause::AlreadyPending);
        // Parked: the engine is the requester's. An event waits unread.
        d.StartRun();
        ProcessSimCrate().FireTrigger();
        const uint32_t events = d->eventindex;
        d->ResumeDaqThread();
        ASSERT_TRUE(d.Events(events + 1));
    }
    // A request made again at once, before the thread has run.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(d->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
        d->ResumeDaqThread();
    }
    ASSERT_TRUE(d.Turn());
}

// The thread is held outside every lock, past its pause gate, while a
// request comes; then it ends: on the stop signal, or on an error.
TEST(MinicratePause, ARequestWaitingWhenTheThreadEndsIsWoken)
{
    for (bool error : {false, true}) {
        SCOPED_TRACE(error ? "error" : "stop");
        LogTail log;
        DaqEngine d("1:0:0=0", kOneLink);
        ASSERT_TRUE(d.found);
        ASSERT_TRUE(d.Turn());
        ASSERT_TRUE(d.clock.Hold());
        auto request = std::async(std::launch::async, [&] { return d->PauseDaqThread(); });
        ASSERT_TRUE(WaitUntil([&] { return d.PauseRequested(); }));
        if (!error)
            d->daqstop.set_value(true);
        d.clock.Release(error);
        EXPECT_EQ(request.get(), COrvaneMinicrate::DaqPause::NotRunning);
        EXPECT_FALSE(d->DaqThreadRunning());
        EXPECT_FALSE(d.PauseRequested());
        d.e.reset();
        EXPECT_EQ(log.Contains("FATAL DaqApp: clock failed\n"), error);
        EXPECT_TRUE(log.Contains(error ? "Daq App result false\n" : "Daq App result true\n"));
    }
}

// Run 7 started with its files written by write, held at the gate, and
// its first event's file held there: that file's path (empty when none
// was held).
std::string HoldFirstFileOfRun7(DaqEngine& d, WriteGate& gate, RunFileWriter::Write write,
                                std::chrono::milliseconds bound)
{
    d->SetRunFileWrite(std::move(write));
    d->SetRunFileBound(bound);
    gate.Close();
    d->run_number = 7;
    d->write_file = true;
    d.StartRun();
    ProcessSimCrate().FireTrigger();
    std::string held;
    gate.WaitHeld(&held);
    return held;
}

// A run file whose write does not return: the turns go on polling but read
// no event past the file before last; once that file has been written for
// the bound, the run ends as after a failed file, the events held back are
// read without a file, and no later file of the run is written. The file
// given up on never appears, not even once its write has returned whole.
TEST(MinicrateDaq, ARunFileNotWrittenWithinTheBoundEndsTheRun)
{
    LogTail log;
    DaqEngine d("1:0:0=0,1:0:1=1", kOneLink, "daq-stuck");
    ASSERT_TRUE(d.found);
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    const GateOpener opener(gate);
    const std::string held = HoldFirstFileOfRun7(d, *gate, gate->Write(), std::chrono::minutes(10));
    ASSERT_EQ(held, (d.folder / "Run000007_000000").string());
    // The next event's file waits behind it; the event after is not read.
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Events(2));
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Turn(3));
    EXPECT_EQ(d->eventindex, 2u);
    EXPECT_TRUE(d->running);

    d->SetRunFileBound(std::chrono::milliseconds(100));
    ASSERT_TRUE(WaitUntil([&] { return !d->running; }, 30000));
    ASSERT_TRUE(d.Events(3));
    EXPECT_TRUE(log.Contains("FATAL Write file " + held + " ERROR: still being written after 0.1 s\n")) << log.Text();
    EXPECT_TRUE(log.Contains("ERROR Run 7 ended: its data file could not be written\n"));
    EXPECT_EQ(d->run_number, 8u);
    EXPECT_EQ(d.CountWrites(A_Signals, SIGNALS_TTLINK_EOR), 1u);
    EXPECT_TRUE(d->DaqThreadRunning());

    // The write returns at last: nothing of that file is left, and the next
    // one of its run is not written.
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return d->WaitRunFiles(); }, 30000));
    EXPECT_TRUE(std::filesystem::is_empty(d.folder));
    EXPECT_EQ(gate->Paths().size(), 1u);
}

// A run file whose rename the disk holds past the bound, after its write
// was let to take the name: the run ends as for any file not written, and
// once the file lands it is kept whole, and the log says so after the line
// that gave it up.
TEST(MinicrateDaq, ARunFileThatLandsAfterTheBoundIsKeptAndLogged)
{
    LogTail log;
    DaqEngine d("1:0:0=0,1:0:1=1", kOneLink, "daq-late");
    ASSERT_TRUE(d.found);
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    const GateOpener opener(gate);
    const std::string held = HoldFirstFileOfRun7(d, *gate, gate->RenameWrite(), std::chrono::milliseconds(100));
    ASSERT_EQ(held, (d.folder / "Run000007_000000").string());
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d.Events(2));
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(WaitUntil([&] { return !d->running; }, 30000));
    const std::string givenUp = "FATAL Write file " + held + " ERROR: still being written after 0.1 s\n";
    EXPECT_TRUE(log.Contains(givenUp)) << log.Text();
    EXPECT_TRUE(log.Contains("ERROR Run 7 ended: its data file could not be written\n"));

    gate->Open();
    const std::string landed = "WARNING Run file " + held + " written after all, ";
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(landed); }, 30000)) << log.Text();
    const std::string text = log.Text();
    EXPECT_LT(text.find(givenUp), text.find(landed));
    ASSERT_TRUE(d->WaitRunFiles());
    EXPECT_EQ(std::filesystem::file_size(held), kRunFileBytes);
    // The next file of that run is not written.
    EXPECT_EQ(gate->Paths().size(), 1u);
}

// The pause does not wait for a file beyond the bound: the file's run ends
// before the thread parks, so the file's late failure touches no board
// while the requester talks to them.
TEST(MinicratePause, AFileStillWrittenAfterTheBoundEndsItsRunAndTheThreadParks)
{
    LogTail log;
    DaqEngine d("1:0:0=0,1:0:1=1", kOneLink, "pause-stuck");
    ASSERT_TRUE(d.found);
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    d->SetRunFileWrite(gate->Write());
    d->SetRunFileBound(std::chrono::milliseconds(200));
    gate->Close();
    d->run_number = 3;
    d->write_file = true;
    d.StartRun();
    ProcessSimCrate().FireTrigger();
    std::string held;
    ASSERT_TRUE(gate->WaitHeld(&held));
    ASSERT_EQ(d->PauseDaqThread(), COrvaneMinicrate::DaqPause::Parked);
    EXPECT_TRUE(log.Contains("WARNING Suspend Daq: run file " + held + " is still being written\n")) << log.Text();
    EXPECT_TRUE(log.Contains("ERROR Run 3 ended: its data file could not be written\n"));
    EXPECT_FALSE(d->running);
    EXPECT_EQ(d->run_number, 4u);

    // Parked: the write returns and fails.
    std::filesystem::remove_all(d.folder);
    ProcessSimCrate().ClearCallLog();
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("FATAL Create file " + held + " ERROR\n"); }));
    ASSERT_TRUE(WaitUntil([&] { return d->WaitRunFiles(); }, 30000));
    EXPECT_TRUE(ProcessSimCrate().CallLog().empty());
    d->ResumeDaqThread();
    ASSERT_TRUE(d.Turn());
}

// Close and the engine's end do not wait for a write that does not return:
// the writer is left behind, and when its write returns at last nothing
// reaches the engine that is gone.
TEST(MinicrateDaq, AnEngineEndsWhileARunFileIsNotWritten)
{
    LogTail log;
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    std::string held;
    auto d = std::make_unique<DaqEngine>("1:0:0=0,1:0:1=1", kOneLink, "daq-stuck-close");
    ASSERT_TRUE(d->found);
    (*d)->SetRunFileWrite(gate->Write());
    (*d)->SetRunFileBound(std::chrono::milliseconds(200));
    gate->Close();
    (*d)->write_file = true;
    d->StartRun();
    ProcessSimCrate().FireTrigger();
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(gate->WaitHeld(&held));
    ASSERT_TRUE(d->Events(2));
    const std::filesystem::path folder = d->folder;
    d.reset();
    EXPECT_TRUE(log.Contains("WARNING Close: run file " + held + " is still being written\n")) << log.Text();
    EXPECT_TRUE(log.Contains("DaqApp Terminated\n"));
    EXPECT_TRUE(log.Contains("Daq App result true\n"));

    // The write fails when it returns: no log line comes from its end.
    std::filesystem::remove_all(folder);
    gate->Open();
    ASSERT_TRUE(gate->WaitNoneHeld());
    EXPECT_FALSE(WaitUntil([&] { return log.Contains("FATAL Create file"); }, 300));
    EXPECT_EQ(gate->Paths().size(), 1u);
}

// The path of a file still being written goes into the log as other run
// file paths do: a data folder whose name holds a line feed and terminal
// codes keeps each message on its line.
TEST(MinicrateDaq, AFileStillBeingWrittenIsLoggedWithItsPathEscaped)
{
    LogTail log;
    const std::shared_ptr<WriteGate> gate = WriteGate::Make();
    auto d = std::make_unique<DaqEngine>("1:0:0=0,1:0:1=1", kOneLink, "daq-stuck-escaped");
    ASSERT_TRUE(d->found);
    const GateOpener opener(gate);
    const std::filesystem::path folder = d->folder / "data\x1b[2J\nFATAL forged\x07";
    std::filesystem::create_directories(folder);
    (*d)->datafolder = folder.wstring();
    (*d)->SetRunFileWrite(gate->Write());
    (*d)->SetRunFileBound(std::chrono::minutes(10));
    gate->Close();
    (*d)->run_number = 7;
    (*d)->write_file = true;
    d->StartRun();
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(gate->WaitHeld());
    ProcessSimCrate().FireTrigger();
    ASSERT_TRUE(d->Events(2));
    ProcessSimCrate().FireTrigger();
    (*d)->SetRunFileBound(std::chrono::milliseconds(100));
    ASSERT_TRUE(WaitUntil([&] { return !(*d)->running; }, 30000));
    const std::string escaped = (d->folder / "data\\x1B[2J\\x0AFATAL forged\\x07").string();
    EXPECT_TRUE(log.Contains("FATAL Write file " + escaped + "/Run000007_000000 ERROR: still being written after 0.1 s\n"))
        << log.Text();
    d.reset();
    EXPECT_TRUE(log.Contains("WARNING Close: run file " + escaped + "/Run000007_000000 is still being written\n"))
        << log.Text();
    EXPECT_EQ(log.Text().find('\x1b'), std::string::npos);
    gate->Open();
    ASSERT_TRUE(gate->WaitNoneHeld());
}

TEST(MinicratePause, NoThreadNoWait)
{
    CrateScope crate("1:0:0=0");
    COrvaneMinicrate e;
    EXPECT_EQ(e.PauseDaqThread(), COrvaneMinicrate::DaqPause::NotRunning);
    CJson doc = ParseJson(R"({"links": []})");
    EXPECT_FALSE(e.Init(doc));
    EXPECT_EQ(e.PauseDaqThread(), COrvaneMinicrate::DaqPause::NotRunning);
    e.ResumeDaqThread();
}

} // namespace
