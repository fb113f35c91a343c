// The firmware update command over a real WebSocket connection to an
// in-process command server, on an engine whose acquisition thread runs on
// the simulated crate's manual clock.
#include "app/cmd_firm_update.h"
#include "app/command_tables.h"

#include "acquisition/fpga_flash.h"
#include "core/shared_recursive_mutex.h"
#include "core/string_format.h"
#include "platform/board_flash.h"

#include "tests/acquisition/daq_test_util.h"
#include "tests/support/flash_image.h"
#include "tests/support/log_tail.h"
#include "tests/support/shared_lock_state.h"
#include "tests/support/socket_test_util.h"
#include "tests/support/ws_raw_client.h"
#include "tests/support/ws_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace boardflash;

namespace {

constexpr size_t kSize = CFpgaFlash::kImageSize;
const char* kTwoLinks = R"({"links": [{"type": "PCI", "arg": 0}, {"type": "PCI", "arg": 1}]})";
// Slot 0 on link 0, slot 1 on link 1; flashes that finish at once.
const char* kBoards = "1:0:0=0,1:1:0=1";
const char* kFastFlash = ";flashlatency=0:0:0;flashlatency=1:0:0";
const SimBoardId kBoard0{kLinkOpticalA3818, 0, 0};

// The engine with its thread, the app-wide lock and the command server on a
// free loopback port, set up as the program does.
class UpdateServer {
public:
    explicit UpdateServer(const std::string& crate = std::string(kBoards) + kFastFlash,
                          uint32_t sendTimeoutMs = CPortIO_Socket::kDefaultSendTimeoutMs)
        : engine(crate, kTwoLinks)
    {
        socket_test::SetSendTimeout(server, sendTimeoutMs);
        EXPECT_TRUE(engine.found);
        server.SetOnConnect([this](CPortIO_WebSocket<wsdata>* connection) {
            OnClientConnect(engine.e.get(), &applock, connection);
            last = connection;
        });
        server.SetCommandTables(CMD_TABLE_TXT, CMD_TABLE_BIN);
        server.SetHelpCommand("help");
        server.InstallDispatcher();
        port = OpenWebSocketLoopback(server);
        EXPECT_NE(port, 0);
    }

    // Nobody holds the app-wide lock exclusively.
    bool LockFree()
    {
        if (!applock.try_lock_shared())
            return false;
        applock.unlock_shared();
        return true;
    }

    // The crate's calls at the flash controller's registers.
    size_t FlashCalls()
    {
        size_t n = 0;
        for (const SimCall& c : ProcessSimCrate().CallLog())
            n += c.address >= kBase && c.address < kBase + kBlockSize;
        return n;
    }

    DaqEngine engine;
    lib::shared_recursive_mutex applock;
    CommandServer server;
    uint16_t port = 0;
    std::atomic<CPortIO_WebSocket<wsdata>*> last{nullptr}; // the connection accepted last
};

class Client {
public:
    explicit Client(uint16_t port) : m_raw(port) { EXPECT_TRUE(m_raw.Handshake()); }

    void Send(const std::string& text) { EXPECT_TRUE(m_raw.SendFrame(1, text)); }

    // The next text message, "<none>" when none came.
    std::string Next(int timeoutMs = 60000)
    {
        int opcode = 0;
        std::string text;
        if (!m_raw.ReadFrame(opcode, text, nullptr, timeoutMs) || opcode != 1)
            return "<none>";
        return text;
    }

    std::string Ask(const std::string& text)
    {
        Send(text);
        return Next();
    }

    // Every text up to and including the reply that ends an update.
    std::vector<std::string> Update(const std::string& command)
    {
        Send(command);
        return UntilReply();
    }
    std::vector<std::string> UntilReply()
    {
        std::vector<std::string> texts;
        do
            texts.push_back(Next());
        while (texts.back() != "<none>" && texts.back() != "OK" && texts.back().rfind("ERROR", 0) != 0);
        return texts;
    }

private:
    ws_test::RawClient m_raw;
};

// The progress texts of one phase as sent: the first and last always, in
// order, with counts moving the phase's way.
void ExpectPhase(const std::vector<std::string>& texts, size_t& at, const char* phase, bool up)
{
    const std::string first = std::string(phase) + (up ? " 1/66" : " 66/66");
    const std::string last = std::string(phase) + (up ? " 66/66" : " 1/66");
    ASSERT_LT(at, texts.size());
    EXPECT_EQ(texts[at], first);
    int previous = up ? 0 : 67;
    for (; at < texts.size() && texts[at].rfind(phase, 0) == 0; ++at) {
        const int count = std::stoi(texts[at].substr(std::string(phase).size() + 1));
        EXPECT_TRUE(up ? count > previous : count < previous) << texts[at];
        EXPECT_EQ(texts[at], StringFormat("%s %d/66", phase, count));
        previous = count;
    }
    EXPECT_EQ(texts[at - 1], last);
}

// Every programmer's life, from its identification read to its closing
// word, came while the thread was parked: no other board access inside.
void ExpectParkedWhileFlashing(const std::vector<SimCall>& log, size_t updates)
{
    size_t lives = 0;
    size_t foreign = 0;
    bool inside = false;
    for (const SimCall& c : log) {
        const bool flash = c.address >= kBase && c.address < kBase + kBlockSize;
        if (c.op == SimOp::Read32 && c.address == kBase + kIdentification) {
            inside = true;
            ++lives;
        } else if (c.op == SimOp::Write32 && c.address == kBase + kRelease && c.value == kReleaseToLoader) {
            inside = false;
        } else if (inside && !flash) {
            ++foreign;
        }
    }
    EXPECT_EQ(lives, updates);
    EXPECT_FALSE(inside);
    EXPECT_EQ(foreign, 0u);
}

// One whole update of board 0 from its flash: the image bit-reversed at its
// address, the last page padded with zeros.
void ExpectImageWrittenOnce(const std::vector<uint8_t>& image)
{
    SimFlashStats stats;
    std::vector<uint8_t> flash;
    ProcessSimCrate().WithBoard(kBoard0, [&](SimBoard& b) {
        stats = b.flash.Stats();
        flash = b.flash.Contents(CFpgaFlash::kImageAddress, CFpgaFlash::kSectors * kSectorBytes);
    });
    EXPECT_EQ(stats.erases, 66u);
    EXPECT_EQ(stats.programs, 16881u);
    EXPECT_EQ(stats.refused, 0u) << stats.lastRefusal;
    size_t wrong = 0;
    for (size_t i = 0; i < kSize; ++i)
        wrong += flash[i] != ReverseByteBits(image[i]);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(std::vector<uint8_t>(flash.begin() + kSize, flash.begin() + kSize + 237), std::vector<uint8_t>(237, 0));
}

} // namespace

TEST(FirmUpdatePacing, ReportsTheEdgesAlwaysAndOtherCallsOncePerInterval)
{
    constexpr uint64_t s = 1000000000;
    FirmUpdatePacing pacing;
    pacing.nextNs = 1000;
    EXPECT_EQ(pacing.intervalMs, 5000);
    // (now, total, index, reported, next report time afterwards)
    struct Step {
        uint64_t now;
        int total, index;
        bool reported;
        uint64_t next;
    } steps[] = {
        // The first call at the very time the callback was set: not before
        // now, so the time stays, but a first call is always reported.
        {1000, 66, 0, true, 1000},
        {1001, 66, 1, true, 5 * s + 1001},
        {3 * s, 66, 2, false, 5 * s + 1001},
        {5 * s + 1001, 66, 3, false, 5 * s + 1001},
        {5 * s + 1002, 66, 4, true, 10 * s + 1002},
        {6 * s, 66, 64, false, 10 * s + 1002},
        {6 * s, 66, 65, true, 10 * s + 1002},
        // The write counts down: its first call is the last index.
        {7 * s, 66, 65, true, 10 * s + 1002},
        {8 * s, 66, 30, false, 10 * s + 1002},
        {11 * s, 66, 29, true, 16 * s},
        {12 * s, 66, 0, true, 16 * s},
        // A phase of one call, and a late last call that also moves the time.
        {13 * s, 1, 0, true, 16 * s},
        {17 * s, 66, 65, true, 22 * s},
    };
    for (const Step& st : steps) {
        EXPECT_EQ(FirmUpdateProgressDue(pacing, st.now, st.total, st.index), st.reported) << st.now << " " << st.index;
        EXPECT_EQ(pacing.nextNs, st.next) << st.now << " " << st.index;
    }
}

TEST(FirmUpdatePacing, ProgressTexts)
{
    EXPECT_EQ(FirmUpdateProgressText(1, 66, 0), "erase 1/66");
    EXPECT_EQ(FirmUpdateProgressText(1, 66, 65), "erase 66/66");
    EXPECT_EQ(FirmUpdateProgressText(2, 66, 65), "write 66/66");
    EXPECT_EQ(FirmUpdateProgressText(2, 66, 0), "write 1/66");
    EXPECT_EQ(FirmUpdateProgressText(3, 66, 9), "write 10/66");
}

TEST(FirmUpdateCommand, WritesTheImageWithTheAcquisitionParked)
{
    UpdateServer s;
    const std::vector<uint8_t> image = MakeFlashImage(kSize);
    const std::string path = CommandPath(WriteTmpFile("fw-update.bin", image));
    Client client(s.port);
    LogTail log;
    const std::vector<std::string> texts = client.Update("firmupdate 0 " + path);
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(texts[0], "Board 0 Updating with file " + path);
    size_t at = 1;
    ExpectPhase(texts, at, "erase", true);
    ExpectPhase(texts, at, "write", false);
    EXPECT_EQ(at, texts.size() - 1);
    EXPECT_EQ(texts.back(), "OK");

    ExpectImageWrittenOnce(image);
    // The other board was not touched.
    ProcessSimCrate().WithBoard({kLinkOpticalA3818, 1, 0}, [&](SimBoard& b) {
        EXPECT_EQ(b.flash.Stats().erases + b.flash.Stats().programs, 0u);
    });
    ExpectParkedWhileFlashing(ProcessSimCrate().CallLog(), 1);

    const std::string logged = log.Text();
    const size_t suspend = logged.find("Suspend Daq\n");
    const size_t start = logged.find("Start Update\n");
    const size_t resumed = logged.find("Resumed Daq\n");
    EXPECT_LT(suspend, start);
    EXPECT_LT(start, resumed);
    EXPECT_NE(resumed, std::string::npos);

    // The acquisition goes on: turns, and events of a run.
    EXPECT_TRUE(s.LockFree());
    EXPECT_FALSE(s.engine.PauseRequested());
    EXPECT_TRUE(s.engine->DaqThreadRunning());
    EXPECT_TRUE(s.engine.Turn());
    s.engine.StartRun();
    ProcessSimCrate().FireTrigger();
    EXPECT_TRUE(s.engine.Events(1));
}

TEST(FirmUpdateCommand, RefusalsLeaveTheBoardsAndTheAcquisitionAlone)
{
    UpdateServer s;
    const std::string image = CommandPath(WriteTmpFile("fw.bin", MakeFlashImage(kSize)));
    const std::string missing = CommandPath(TestTmpDir() / "no-such-fw.bin");
    {
        std::lock_guard hold(s.engine->hwlock);
        s.engine->CloseLink(1);
    }
    struct Case {
        std::string command;
        bool running;
        const char* reply;
    } cases[] = {
        {"FirmUpdate", false, "ERROR: 100, Invalid argument"},
        {"FirmUpdate 0", false, "ERROR: 100, Invalid argument"},
        {"FirmUpdate 0", true, "ERROR: 100, Invalid argument"},
        {"FirmUpdate 0 " + image, true, "ERROR: 100, Daq Running"},
        {"FirmUpdate 0 " + missing, true, "ERROR: 100, Daq Running"},
        {"FirmUpdate 0 " + missing, false, "ERROR: 100, File not Found"},
        {"FirmUpdate 0 " + image + "/below", false, "ERROR: 100, File not Found"},
        {"FirmUpdate 5 " + missing, false, "ERROR: 100, File not Found"},
        {"FirmUpdate 5 " + image, false, "ERROR: 100, Board not found"},
        {"FirmUpdate -1 " + image, false, "ERROR: 100, Board not found"},
        {"FirmUpdate 99999999999 " + image, false, "ERROR: 100, Board not found"},
        // The board of the closed link.
        {"FirmUpdate 1 " + image, false, "ERROR: 100, Board not found"},
    };
    Client client(s.port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        s.engine->running = c.running;
        EXPECT_EQ(client.Ask(c.command), c.reply);
        s.engine->running = false;
        EXPECT_TRUE(s.LockFree());
        EXPECT_FALSE(s.engine.PauseRequested());
    }
    // The slots were looked up, not made.
    EXPECT_EQ(s.engine->boards.size(), 2u);
    EXPECT_EQ(s.FlashCalls(), 0u);
    EXPECT_TRUE(s.engine->DaqThreadRunning());
}

TEST(FirmUpdateCommand, ProgrammerFailuresAnswerTheProgramError)
{
    // (crate option for slot 0, file length, erase texts expected)
    struct Case {
        const char* what;
        std::string option;
        size_t length;
        bool erased;
    } cases[] = {
        {"short file", "", kSize - 1, false},
        {"wrong identification", ";flashid=0:0x12345678", kSize, false},
        {"failing multi-write", ";writefail=0:0x8940", kSize, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateServer s(std::string(kBoards) + kFastFlash + c.option);
        const std::string path = CommandPath(WriteTmpFile("fw.bin", MakeFlashImage(c.length)));
        Client client(s.port);
        LogTail log;
        const std::vector<std::string> texts = client.Update("FirmUpdate 0 " + path);
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts.front(), "Board 0 Updating with file " + path);
        EXPECT_EQ(texts.back(), "ERROR: 100, Program Firmware ERROR");
        size_t at = 1;
        if (c.erased)
            ExpectPhase(texts, at, "erase", true);
        EXPECT_EQ(at, texts.size() - 1);

        SimFlashStats stats;
        ProcessSimCrate().WithBoard(kBoard0, [&](SimBoard& b) { stats = b.flash.Stats(); });
        EXPECT_EQ(stats.erases, c.erased ? 66u : 0u);
        EXPECT_EQ(stats.programs, 0u);
        if (c.option.find("flashid") != std::string::npos) {
            // Nothing at all was written to the board.
            for (const SimCall& call : ProcessSimCrate().CallLog())
                EXPECT_FALSE(call.address >= kBase && call.address < kBase + kBlockSize && call.op != SimOp::Read32);
        }
        EXPECT_TRUE(log.Contains("Suspend Daq\n"));
        EXPECT_FALSE(log.Contains("Resumed Daq\n"));
        EXPECT_TRUE(s.LockFree());
        EXPECT_FALSE(s.engine.PauseRequested());
        EXPECT_TRUE(s.engine.Turn());
    }
}

TEST(FirmUpdateCommand, OtherConnectionsDuringAnUpdate)
{
    // The first erase stays busy until the crate's clock moves.
    UpdateServer s(std::string(kBoards) + ";flashlatency=0:1000000:0");
    const std::string path = CommandPath(WriteTmpFile("fw.bin", MakeFlashImage(kSize)));
    Client first(s.port), second(s.port);
    LogTail log;
    first.Send("FirmUpdate 0 " + path);
    EXPECT_EQ(first.Next(), "Board 0 Updating with file " + path);

    // Held exclusively: the commands that reach the boards are refused,
    // those without the lock are answered.
    EXPECT_FALSE(s.LockFree());
    EXPECT_TRUE(s.engine.PauseRequested());
    for (const char* command : {"Start 1", "Stop", "Set run_number 2", "Save", "Resume", "ReadRegs"})
        EXPECT_EQ(second.Ask(command), kFirmwareUpdating) << command;
    EXPECT_EQ(second.Ask("Version"), kVersionText);
    EXPECT_EQ(second.Ask("ArmTrigger"), "OK");
    // A second update waits for the lock, then runs.
    second.Send("FirmUpdate 0 " + path);

    SimFaults fast;
    ProcessSimCrate().WithBoard(kBoard0, [&](SimBoard& b) { fast = b.faults; });
    fast.flash.eraseUs = 0;
    ProcessSimCrate().SetFaults(kBoard0, fast);
    s.engine.Advance(2000);

    std::vector<std::string> texts = first.UntilReply();
    EXPECT_EQ(texts.front(), "erase 1/66");
    EXPECT_EQ(texts.back(), "OK");
    texts = second.UntilReply();
    EXPECT_EQ(texts.front(), "Board 0 Updating with file " + path);
    EXPECT_EQ(texts.back(), "OK");

    // Each parked the thread afresh.
    ExpectParkedWhileFlashing(ProcessSimCrate().CallLog(), 2);
    const std::string logged = log.Text();
    size_t suspends = 0;
    for (size_t at = logged.find("Suspend Daq\n"); at != std::string::npos; at = logged.find("Suspend Daq\n", at + 1))
        ++suspends;
    EXPECT_EQ(suspends, 2u);
    SimFlashStats stats;
    ProcessSimCrate().WithBoard(kBoard0, [&](SimBoard& b) { stats = b.flash.Stats(); });
    EXPECT_EQ(stats.erases, 132u);
    EXPECT_EQ(stats.refused, 0u) << stats.lastRefusal;
    EXPECT_TRUE(s.LockFree());
    EXPECT_TRUE(s.engine.Turn());
}

// An update waits for the commands holding the lock shared, and refuses
// none meanwhile: only one that holds the lock does.
TEST(FirmUpdateCommand, WaitsForACommandHoldingTheLockSharedAndRefusesNoneMeanwhile)
{
    UpdateServer s;
    const std::string path = CommandPath(WriteTmpFile("fw.bin", MakeFlashImage(kSize)));
    SharedHolder command(s.applock);
    Client first(s.port), second(s.port);
    first.Send("FirmUpdate 0 " + path);
    ASSERT_TRUE(WaitUntil([&] { return AWriterWaits(s.applock); }));
    EXPECT_EQ(second.Ask("Set boards.0.dac.A 5"), "Done boards.0.dac.A 5");
    EXPECT_TRUE(s.LockFree());
    EXPECT_EQ(s.FlashCalls(), 0u);
    EXPECT_FALSE(s.engine.PauseRequested());
    command.Release();
    const std::vector<std::string> texts = first.UntilReply();
    EXPECT_EQ(texts.front(), "Board 0 Updating with file " + path);
    EXPECT_EQ(texts.back(), "OK");
    EXPECT_TRUE(s.LockFree());
}

// An update that will not run is refused without asking for the lock
// exclusively, so it shuts no command out: it does not wait for the
// commands that hold the lock shared.
TEST(FirmUpdateCommand, ARefusalDoesNotAskForTheLock)
{
    UpdateServer s;
    const std::string image = CommandPath(WriteTmpFile("fw.bin", MakeFlashImage(kSize)));
    const std::string missing = CommandPath(TestTmpDir() / "no-such-fw.bin");
    SharedHolder command(s.applock);
    Client client(s.port);
    const struct {
        std::string command;
        const char* reply;
    } cases[] = {
        {"FirmUpdate 0", "ERROR: 100, Invalid argument"},
        {"FirmUpdate 0 " + missing, "ERROR: 100, File not Found"},
        {"FirmUpdate 5 " + image, "ERROR: 100, Board not found"},
    };
    // The reply, or the update waiting for the lock (then let go below).
    std::future<std::string> reply;
    std::string asked;
    for (const auto& c : cases) {
        client.Send(c.command);
        reply = std::async(std::launch::async, [&] { return client.Next(); });
        EXPECT_TRUE(WaitUntil([&] {
            return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready || AWriterWaits(s.applock);
        }));
        if (AWriterWaits(s.applock)) {
            asked = c.command;
            break;
        }
        EXPECT_EQ(reply.get(), c.reply) << c.command;
    }
    command.Release();
    EXPECT_EQ(asked, "") << "asked for the lock exclusively";
    EXPECT_TRUE(s.LockFree());
}

TEST(FirmUpdateCommand, ALinkClosedBeforeTheThreadParkedAnswersBoardNotFound)
{
    UpdateServer s;
    const std::string path = CommandPath(WriteTmpFile("fw.bin", MakeFlashImage(kSize)));
    Client client(s.port);
    // The thread held between its poll and its pause gate, the request made.
    ASSERT_TRUE(s.engine.clock.Hold());
    client.Send("FirmUpdate 0 " + path);
    ASSERT_TRUE(WaitUntil([&] { return s.engine.PauseRequested(); }));
    {
        // As the thread's own poll does on a read error.
        std::lock_guard hold(s.engine->hwlock);
        s.engine->CloseLink(0);
    }
    s.engine.clock.Release();
    EXPECT_EQ(client.Next(), "ERROR: 100, Board not found");
    EXPECT_EQ(s.FlashCalls(), 0u);
    EXPECT_FALSE(s.engine.PauseRequested());
    EXPECT_TRUE(s.engine.Turn());
    EXPECT_TRUE(s.LockFree());
}

TEST(FirmUpdateCommand, AnEndedThreadIsNotWaitedFor)
{
    UpdateServer s;
    const std::string path = CommandPath(WriteTmpFile("fw.bin", MakeFlashImage(kSize)));
    ASSERT_TRUE(s.engine.clock.Hold());
    s.engine.clock.Release(true);
    ASSERT_TRUE(WaitUntil([&] { return !s.engine->DaqThreadRunning(); }));
    Client client(s.port);
    const std::vector<std::string> texts = client.Update("FirmUpdate 0 " + path);
    EXPECT_EQ(texts.back(), "OK");
    EXPECT_FALSE(s.engine.PauseRequested());
    EXPECT_TRUE(s.LockFree());
}

TEST(FirmUpdateCommand, AStandingPauseRequestIsNotTakenOver)
{
    UpdateServer s;
    const std::string path = CommandPath(WriteTmpFile("fw.bin", MakeFlashImage(kSize)));
    {
        std::lock_guard gate(s.engine->pausemutex);
        s.engine->pause_request = true;
    }
    Client client(s.port);
    EXPECT_EQ(client.Ask("FirmUpdate 0 " + path), "ERROR: 100, Firware Update already running");
    // The other request stands until its owner resumes.
    EXPECT_TRUE(s.engine.PauseRequested());
    EXPECT_EQ(s.FlashCalls(), 0u);
    EXPECT_TRUE(s.LockFree());
    s.engine->ResumeDaqThread();
    EXPECT_TRUE(s.engine.Turn());
}

TEST(FirmUpdateCommand, AnUpdateWhoseRequesterLeavesIsWrittenWhole)
{
    // The first erase stays busy until the crate's clock moves.
    UpdateServer s(std::string(kBoards) + ";flashlatency=0:1000000:0");
    const std::vector<uint8_t> image = MakeFlashImage(kSize);
    const std::string path = CommandPath(WriteTmpFile("fw.bin", image));
    {
        Client leaving(s.port);
        leaving.Send("FirmUpdate 0 " + path);
        EXPECT_EQ(leaving.Next(), "Board 0 Updating with file " + path);
    }
    // Its progress texts and reply go nowhere; the image is still written
    // whole and the lock and the acquisition let go.
    SimFaults fast;
    ProcessSimCrate().WithBoard(kBoard0, [&](SimBoard& b) { fast = b.faults; });
    fast.flash.eraseUs = 0;
    ProcessSimCrate().SetFaults(kBoard0, fast);
    s.engine.Advance(2000);
    // The whole image is written meanwhile: slow in a sanitizer build.
    ASSERT_TRUE(WaitUntil([&] { return s.LockFree(); }, 120000));

    ExpectImageWrittenOnce(image);
    ExpectParkedWhileFlashing(ProcessSimCrate().CallLog(), 1);
    EXPECT_FALSE(s.engine.PauseRequested());
    EXPECT_TRUE(s.engine.Turn());

    Client next(s.port);
    EXPECT_EQ(next.Ask("Version"), kVersionText);
    EXPECT_EQ(next.Update("FirmUpdate 0 " + path).back(), "OK");
}

TEST(FirmUpdateCommand, ARequesterThatReadsNothingHoldsNeitherTheUpdateNorTheLock)
{
    UpdateServer s(std::string(kBoards) + kFastFlash, 300);
    const std::vector<uint8_t> image = MakeFlashImage(kSize);
    const std::string path = CommandPath(WriteTmpFile("fw.bin", image));
    ws_test::RawClient stalled(s.port);
    ASSERT_TRUE(stalled.Handshake());
    ASSERT_TRUE(WaitUntil([&] { return s.last.load() != nullptr; }));
    // More than the buffers hold, as answers the requester never read.
    const std::string unread(16 << 20, 'u');
    ASSERT_TRUE(s.last.load()->PostMsg(2, unread.data(), uint32_t(unread.size())));
    LogTail log;
    ASSERT_TRUE(stalled.SendFrame(1, "FirmUpdate 0 " + path));

    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Resumed Daq\n"); }, 60000));
    EXPECT_TRUE(WaitUntil([&] { return s.LockFree(); }));
    ExpectImageWrittenOnce(image);
    ExpectParkedWhileFlashing(ProcessSimCrate().CallLog(), 1);
    EXPECT_FALSE(s.engine.PauseRequested());
    EXPECT_TRUE(s.engine.Turn());
    // Its texts and reply wait behind what it did not read, until that send
    // times out and ends the connection.
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("Send timed out after 300 ms"); }, 30000));
    EXPECT_LT(log.Text().find("Resumed Daq\n"), log.Text().find("Send timed out")) << "a text waited for it";

    Client next(s.port);
    EXPECT_EQ(next.Ask("Version"), kVersionText);
}
