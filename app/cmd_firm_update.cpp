#include "app/cmd_firm_update.h"

#include "acquisition/fpga_flash.h"
#include "acquisition/orvane_minicrate.h"
#include "core/leading_integer.h"
#include "core/log.h"
#include "core/shared_recursive_mutex.h"
#include "core/string_format.h"
#include "net/websocket.h"
#include "net/websocket_frame.h"
#include "platform/clock.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace {

constexpr uint64_t kNsPerMs = 1000000;

// The texts go out while the app-wide lock is held and the acquisition
// parked: they never wait for a requester that does not read. What its
// socket cannot take goes out before the reply, once the lock is let go.
void SendText(CmdConnection* connection, const std::string& text)
{
    connection->PostMsg(WS_TEXT, text.data(), uint32_t(text.size()));
}

// The slot's handle, -1 when no board sits there. The map is searched, never
// indexed: an entry made by indexing would carry a handle that passes.
int32_t BoardHandle(COrvaneMinicrate& minicrate, uint32_t slot)
{
    std::lock_guard hold(minicrate.hwlock);
    const auto board = minicrate.boards.find(slot);
    return board == minicrate.boards.end() ? -1 : board->second.handle;
}

// Why FirmUpdate cannot run now on the slot's board, in the order the
// checks are answered; empty when it can. The file is looked for only when
// given.
std::string Refusal(COrvaneMinicrate& minicrate, uint32_t slot, const std::string* file)
{
    if (minicrate.running)
        return "ERROR: 100, Daq Running";
    std::error_code error;
    if (file && !std::filesystem::exists(*file, error))
        return "ERROR: 100, File not Found";
    if (BoardHandle(minicrate, slot) == -1)
        return "ERROR: 100, Board not found";
    return std::string();
}

// Lets the acquisition thread go on when the scope ends, unless done before.
class DaqResume {
public:
    explicit DaqResume(COrvaneMinicrate& minicrate) : m_minicrate(minicrate) {}
    ~DaqResume() { Now(); }
    DaqResume(const DaqResume&) = delete;
    DaqResume& operator=(const DaqResume&) = delete;

    void Now()
    {
        if (m_pending)
            m_minicrate.ResumeDaqThread();
        m_pending = false;
    }

private:
    COrvaneMinicrate& m_minicrate;
    bool m_pending = true;
};

} // namespace

bool FirmUpdateProgressDue(FirmUpdatePacing& pacing, uint64_t nowNs, int total, int index)
{
    const bool due = pacing.nextNs < nowNs;
    if (due)
        pacing.nextNs = nowNs + uint64_t(pacing.intervalMs) * kNsPerMs;
    return due || index == 0 || index == total - 1;
}

std::string FirmUpdateProgressText(int phase, int total, int index)
{
    return StringFormat("%s %d/%d", phase == CFpgaFlash::kPhaseErase ? "erase" : "write", index + 1, total);
}

void FirmUpdateProgress(FirmUpdatePacing& pacing, CmdConnection* connection, int phase, int total, int index)
{
    if (FirmUpdateProgressDue(pacing, MonotonicNs(), total, index))
        SendText(connection, FirmUpdateProgressText(phase, total, index));
}

std::string FirmUpdate(CmdArgs& args, const char*, CmdConnection* connection)
{
    wsdata& d = connection->Data();
    COrvaneMinicrate& minicrate = *d.minicrate;
    if (args.size() < 3)
        return "ERROR: 100, Invalid argument";
    const uint32_t slot = uint32_t(AtoiSaturated(args[1].c_str()));
    const std::string& file = args[2];
    // An update that is refused shuts no other command out: it is refused
    // without the lock, once no Start, Stop or Resume is under way. The file
    // is looked for outside their turn: a path on a disk that does not
    // answer holds none of them.
    {
        std::lock_guard turn(RunControlTurn());
        if (minicrate.running)
            return "ERROR: 100, Daq Running";
    }
    if (std::string refused = Refusal(minicrate, slot, &file); !refused.empty())
        return refused;
    // Every command that takes the lock shared is refused from here on, once
    // the ones holding it have finished.
    lib::unique_lock hold(*d.applock);
    // A run may have started meanwhile, or Resume closed the board.
    if (std::string refused = Refusal(minicrate, slot, nullptr); !refused.empty())
        return refused;

    std::optional<DaqResume> resume;
    switch (minicrate.PauseDaqThread()) {
    case COrvaneMinicrate::DaqPause::AlreadyPending:
        return "ERROR: 100, Firware Update already running";
    case COrvaneMinicrate::DaqPause::Parked:
        resume.emplace(minicrate);
        break;
    case COrvaneMinicrate::DaqPause::NotRunning:
        // Nothing reads the boards: the update goes ahead without waiting.
        break;
    }
    // A read error may have closed the board's link before the thread parked.
    const int32_t handle = BoardHandle(minicrate, slot);
    if (handle == -1)
        return "ERROR: 100, Board not found";
    LogPrintf(L"Suspend Daq\n");

    SendText(connection, StringFormat("Board %d Updating with file %s", int(slot), file));
    int result = -1;
    {
        // Closed (its closing words written) before the thread goes on.
        CFpgaFlash flash(handle);
        FirmUpdatePacing pacing;
        pacing.nextNs = MonotonicNs();
        flash.SetProgress([&pacing, connection](int phase, int total, int index) {
            FirmUpdateProgress(pacing, connection, phase, total, index);
        });
        LogPrintf(L"Start Update\n");
        result = flash.Program(file.c_str());
    }
    if (resume)
        resume->Now();
    if (result != 0)
        return "ERROR: 100, Program Firmware ERROR";
    LogPrintf(L"Resumed Daq\n");
    return "OK";
}
