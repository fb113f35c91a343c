// The end of COrvaneMinicrate's run: by the Stop command, after a failed
// software trigger, after a run data file that could not be written, or
// after a Start that failed part way; and the board that sends the crate's
// signals.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "core/log.h"
#include "core/utf_convert.h"
#include "platform/caen_comm.h"
#include "platform/file.h"

BOARDINFO* COrvaneMinicrate::SignalsBoard()
{
    const auto first = boards.find(0);
    if (first == boards.end() || first->second.error || first->second.handle < 0)
        return nullptr;
    return &first->second;
}

bool COrvaneMinicrate::EndRun(bool countOn)
{
    std::lock_guard hold(hwlock);
    if (!running)
        return false;
    ++runs_ended;
    if (countOn)
        ++run_number;
    running = false;
    return true;
}

std::optional<uint64_t> COrvaneMinicrate::RunOn()
{
    std::lock_guard hold(hwlock);
    if (!running)
        return std::nullopt;
    return runs_ended.load();
}

void COrvaneMinicrate::EndRunAfterFileFailure(uint64_t run)
{
    std::lock_guard hold(hwlock);
    // A file of a run that a Stop has ended meanwhile; the run on now may be
    // another one.
    if (!running || runs_ended != run)
        return;
    const uint32_t number = run_number;
    // The boards stop taking triggers, as after the Stop command's word.
    if (BOARDINFO* board = SignalsBoard()) {
        const int rc = CAENComm_Write32(board->handle, A_Signals, SIGNALS_TTLINK_EOR);
        if (rc != kCommSuccess)
            LogPrintf(L"ERROR Run %u: end of run to board 0 FAIL %d\n", number, rc);
    }
    // Said before the run is seen to end: whoever sees it ended finds it
    // in the log.
    LogPrintf(L"ERROR Run %u ended: its data file could not be written\n", number);
    EndRun(true);
}

void COrvaneMinicrate::EndFailedStart(bool armed)
{
    {
        std::lock_guard hold(hwlock);
        const uint64_t run = runs_ended;
        // No file of that run is given from here, nor written if given.
        if (EndRun(false))
            m_fileWriter.FailRun(run);
        if (!armed)
            return;
        // Slot 0 hands the end of run to the whole crate: every board armed
        // is disarmed, as after a Stop.
        if (BOARDINFO* board = SignalsBoard()) {
            const int rc = CAENComm_Write32(board->handle, A_Signals, SIGNALS_TTLINK_EOR);
            if (rc != kCommSuccess)
                LogPrintf(L"ERROR Start: end of run to board 0 FAIL %d\n", rc);
        }
        // Events read once running was set (boards that showed RUN too
        // late) may have files: the run did not begin, so they go, once
        // written, on the writer thread, as a removal may wait on the file
        // system as a write does. Set refuses a run number that names a
        // file, so no older file has these names.
        // Named for the run just ended, whoever ended it: a run over.
        const uint32_t events = eventindex;
        if (events == 0 || runs_ended == 0)
            return;
        std::vector<std::string> files;
        for (uint32_t event = 0; event < events; ++event)
            files.push_back(WideToUtf8Lossy(datafolder + L"/" + RunFileName(run_number, event)));
        std::string first = files.front();
        m_fileWriter.After(std::move(first), runs_ended - 1, [files = std::move(files)] {
            for (const std::string& file : files)
                RemoveFile(file);
        });
    }
    WaitRunFiles(L"Start");
}
