#include "acquisition/orvane_minicrate.h"
#include "app/text_commands.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/string_format.h"
#include "net/websocket.h"

#include <mutex>

namespace {

// The words of the signals register (singleshot.N), as Set reads them.
constexpr const char* kArmBoard = "2";
constexpr const char* kStartWord = "65536";      // 0x10000, to the crate through slot 0
constexpr const char* kEndOfRunWord = "131072";  // SIGNALS_TTLINK_EOR
constexpr const char* kSoftTriggerWord = "262144"; // SIGNALS_TTLINK_TRIGGER

// The run state comes from the acquisition thread's status poll: it is
// looked at again after each of at most this many waits.
constexpr int kRunStateWaits = 20;
constexpr uint32_t kRunStateWaitMs = 100;
constexpr uint32_t kArmSpacingMs = 10;
constexpr uint32_t kStopSettleMs = 1000;

constexpr const char* kNotRunning = "ERROR: 101, Is Not Running";

// Waits while the condition holds, at most kRunStateWaits times; true when
// every wait was used.
template <class Condition>
bool WaitedOut(COrvaneMinicrate& engine, Condition holds)
{
    int waits = 0;
    while (holds() && waits < kRunStateWaits) {
        engine.SettingWait(kRunStateWaitMs);
        ++waits;
    }
    return waits == kRunStateWaits;
}

std::string StartRun(COrvaneMinicrate& engine, const std::string& number)
{
    if (engine.running)
        return "ERROR: 100, Aleady Running";
    // RUN without a start is a board in force-run mode.
    if (engine.run_mask != 0)
        return "ERROR: 100, Can't run Board in force run";
    std::string reason;
    auto refused = [&] { return StringFormat("ERROR: 101, %s : Start %s", reason, number); };
    // The start word goes to the crate through slot 0: without a board
    // there nothing is changed and no board is armed.
    if (!engine.CanStartRun(reason) || !engine.Set("run_number", number.c_str(), reason))
        return refused();
    engine.eventindex = 0;
    // From here a Start that fails leaves no run on and no board armed.
    bool armed = false;
    auto failed = [&](std::string reply) {
        engine.EndFailedStart(armed);
        return reply;
    };
    // The map holds the boards found at set-up, in slot order.
    for (const auto& [slot, board] : engine.boards) {
        if (!engine.Set(StringFormat("singleshot.%u", slot).c_str(), kArmBoard, reason))
            return failed(refused());
        armed = true;
        engine.SettingWait(kArmSpacingMs);
    }
    engine.running = true;
    if (!engine.Set("singleshot.0", kStartWord, reason))
        return failed(refused());
    // A run that the acquisition thread has ended meanwhile (its first
    // data file failed) did start, though the poll may show no board run.
    if (WaitedOut(engine, [&] { return engine.run_mask == 0 && engine.running; }))
        return failed("ERROR: 101, timeout Can't Start");
    if (engine.trigger_mode == 1 && engine.running)
        engine.Set("singleshot.0", kSoftTriggerWord);
    return "OK";
}

std::string StopRun(COrvaneMinicrate& engine)
{
    if (!engine.running)
        return kNotRunning;
    std::string reason;
    if (!engine.Set("singleshot.0", kEndOfRunWord, reason))
        return StringFormat("ERROR: 101, %s : Stop", reason);
    engine.SettingWait(kStopSettleMs);
    // The acquisition reads no event while the run's file before last is
    // written, and the boards keep READY meanwhile: a file that does not
    // end is given up on (the run ended) within the writer's bound, here
    // if the acquisition thread has not yet.
    engine.WaitRunFiles();
    engine.GiveUpOverdueRunFile();
    // A run that a failure ended (a data file that could not be written)
    // answers as an ended run does, whether that came before the Stop or
    // during its waits; it is counted already.
    if (!engine.running)
        return kNotRunning;
    const bool timedOut = WaitedOut(engine, [&] { return engine.ready_mask != 0 || engine.run_mask != 0; });
    if (!engine.EndRun(!timedOut))
        return kNotRunning;
    // Answered once the run's last data file is whole, or has been written
    // for longer than the bound (logged).
    engine.WaitRunFiles(L"Stop");
    if (timedOut)
        return "ERROR: 101, timeout Can't stop";
    return "OK";
}

} // namespace

std::mutex& RunControlTurn()
{
    // Two connections can neither interleave the words of two starts, nor
    // start a run while Resume decides whether one is on.
    static std::mutex turn;
    return turn;
}

std::string CmdStart(CmdArgs& args, const char*, CmdConnection* connection)
{
    return WithAppLockShared(connection, [&args](COrvaneMinicrate& engine) -> std::string {
        if (args.size() < 2)
            return kInvalidArgument;
        std::lock_guard turn(RunControlTurn());
        return StartRun(engine, args[1]);
    });
}

std::string CmdStop(CmdArgs&, const char*, CmdConnection* connection)
{
    return WithAppLockShared(connection, [](COrvaneMinicrate& engine) {
        std::lock_guard turn(RunControlTurn());
        return StopRun(engine);
    });
}

std::string CmdSet(CmdArgs& args, const char*, CmdConnection* connection)
{
    return WithAppLockShared(connection, [&args](COrvaneMinicrate& engine) -> std::string {
        if (args.size() < 3)
            return kInvalidArgument;
        const std::string& path = args[1];
        const std::string& value = args[2];
        if ((g_LogFlags & 0xF) >= 2)
            LogPrintf(L"%s %s\n", LogText(path), LogText(value));
        std::string reason;
        if (engine.Set(path.c_str(), value.c_str(), reason))
            return StringFormat("Done %s %s", path, value);
        return StringFormat("ERROR: 101, %s : SetReg %s %s", reason, path, value);
    });
}

std::string CmdSave(CmdArgs&, const char*, CmdConnection* connection)
{
    // No turn of the run control: the file may take as long as the disk
    // lets it (up to the bound), and Start, Stop and Resume do not wait for
    // it. The engine writes the file of one Save at a time, in order.
    return WithAppLockShared(connection, [](COrvaneMinicrate& engine) -> std::string {
        std::string late;
        if (engine.SaveConfig(&late))
            return "OK";
        if (!late.empty())
            return StringFormat("ERROR: 102, Write file %s ERROR: not written within %g s", late,
                double(engine.ConfigWrites().Bound().count()) / 1000.0);
        return "ERROR: 102, Write file ERROR";
    });
}

std::string CmdResume(CmdArgs&, const char*, CmdConnection* connection)
{
    return WithAppLockShared(connection, [](COrvaneMinicrate& engine) -> std::string {
        std::lock_guard turn(RunControlTurn());
        // Resume's signals end the run on the crate: during a run it is the
        // way back from a board in error only.
        if (engine.running && !engine.BoardInError())
            return "ERROR: 100, Daq is Running";
        return engine.Resume() ? "OK" : "ERROR: Resume FAIL";
    });
}

std::string CmdArmTrigger(CmdArgs&, const char*, CmdConnection* connection)
{
    // A single-shot trigger view that has caught its trigger shows the next one.
    connection->Data().minicrate->trigger.found = false;
    return "OK";
}
