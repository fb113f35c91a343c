// COrvaneMinicrate's acquisition thread: its start, the turn (stop signal,
// pause gate, poll, event read and run data file, software trigger, refresh
// tick, event rate) and the pause gate's requests.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "core/log.h"
#include "core/log_text.h"
#include "platform/caen_comm.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kRefreshNs = 300 * kNsPerMs;
// The rate is computed again once this many whole milliseconds have passed.
constexpr uint64_t kRateIntervalMs = 1001;
// A turn after an idle one waits this long for the stop signal; a turn
// after a complete event does not wait, so a busy crate is read back to
// back. A read that brought no complete event (READY stuck, reads that keep
// coming short) counts as idle: else the loop would spin, logging each
// failed read and holding the hardware lock nearly all the time.
constexpr std::chrono::milliseconds kIdleWait{2};

// After the link tasks every found board's record says whether this event
// was read from it; a slot without a board never holds one.
bool AnyEventRead(const std::vector<BOARDRECORD>& records)
{
    return std::any_of(records.begin(), records.end(),
        [](const BOARDRECORD& r) { return (r.flags & RECORD_EVENT_VALID) != 0; });
}

// Moves a periodic deadline on by one period, or to one period after now
// when that is still not ahead: a late turn never makes a burst.
void MoveOn(uint64_t& next, uint64_t now, uint64_t period)
{
    next += period;
    if (next <= now)
        next = now + period;
}

} // namespace

uint64_t COrvaneMinicrate::DaqNow() const
{
    return daqclock ? daqclock() : MonotonicNs();
}

void COrvaneMinicrate::NotePhase(DaqPhaseTimes::Phase phase, uint64_t startNs) const
{
    if (DaqPhaseTimes* times = phasetimes.load())
        times->Add(phase, MonotonicNs() - startNs);
}

void COrvaneMinicrate::StartDaqThread()
{
    if (!start_daq_thread)
        return;
    if (m_daqStarted) {
        // Its stop signal is single use.
        LogPrintf(L"ERROR DaqApp: the acquisition thread was started before, not again\n");
        return;
    }
    m_daqStarted = true;
    {
        std::lock_guard gate(pausemutex);
        daq_running = true;
    }
    try {
        daqresult = std::async(std::launch::async, &COrvaneMinicrate::DaqApp, this, daqstop.get_future());
    } catch (...) {
        NoteExit();
        throw;
    }
}

void COrvaneMinicrate::NoteExit()
{
    {
        std::lock_guard gate(pausemutex);
        daq_running = false;
        paused = false;
    }
    pausecv.notify_all();
}

bool COrvaneMinicrate::DaqApp(std::future<bool> stop)
{
    // Every way out: no analysis task and no run data file outlives the
    // thread, and a pause request that waits is told there is nothing to
    // park.
    struct Exit {
        COrvaneMinicrate& e;
        ~Exit()
        {
            e.WaitRunFiles();
            e.WaitBoardTasks();
            e.NoteExit();
        }
    } exit{*this};

    // One task per link argument, however often it is listed, each on a
    // worker of its own but the last, which this thread reads.
    std::vector<uint32_t> links;
    for (uint32_t arg : linkargs)
        if (std::find(links.begin(), links.end(), arg) == links.end())
            links.push_back(arg);
    linkresults.clear();
    linkresults.resize(links.size());
    std::vector<std::unique_ptr<WorkerThread>> linkWorkers;
    for (size_t i = 1; i < links.size(); ++i)
        linkWorkers.push_back(std::make_unique<WorkerThread>(kWorkerSpin));

    try {
        const uint64_t start = DaqNow();
        uint64_t nextTrigger = start + trigger_period * kNsPerMs;
        uint64_t nextTick = start + kRefreshNs;
        if (!stop.valid()) {
            LogPrintf(L"DaqApp: Invalid Future close\n");
            return false;
        }

        bool idle = true;
        bool marked = false;
        uint64_t markNs = 0;
        uint32_t markIndex = 0;
        for (;;) {
            if (stop.wait_for(idle ? kIdleWait : std::chrono::milliseconds(0)) == std::future_status::ready)
                break;
            PauseGate();
            // A file that failed has ended its run before the next event is
            // read: only the file of the last event may still be written.
            // Until then the turn polls, reading no event.
            const bool mayRead = RunFileBeforeLastDone();

            const uint64_t pollStart = MonotonicNs();
            const bool event = PollReady() && mayRead;
            NotePhase(DaqPhaseTimes::Poll, pollStart);
            idle = !event;
            if (event) {
                const uint64_t readNs = DaqNow();
                const bool linkError = ReadEvent(links, linkWorkers, readNs);
                // Reads that brought no board's event (READY stuck, reads
                // that keep coming short) are no event: no file, no index.
                idle = !AnyEventRead(records);
                if (!idle) {
                    CheckEventCounters(readNs);
                    if (write_file && !linkError)
                        if (const std::optional<uint64_t> run = RunOn())
                            QueueRunFile(*run);
                    ++eventindex;
                }
            } else {
                SoftwareTrigger(DaqNow(), nextTrigger);
            }
            // With or without an event: a crate that triggers faster than
            // it is read has no turn without one.
            RefreshTick(DaqNow(), nextTick);

            const uint64_t now = DaqNow();
            const uint32_t index = eventindex;
            if (!marked) {
                marked = true;
                markNs = now;
                markIndex = index;
                rate = 0;
            } else if (const uint64_t ms = (now - markNs) / kNsPerMs; ms >= kRateIntervalMs) {
                rate = index < markIndex ? 0.0 : double(index - markIndex) * 1000.0 / double(ms);
                markNs = now;
                markIndex = index;
            }
        }
    } catch (const std::exception& e) {
        LogPrintf(L"FATAL DaqApp: %s\n", LogText(e.what()));
        return false;
    } catch (...) {
        LogPrintf(L"FATAL DaqApp: unknown error\n");
        return false;
    }

    WaitRunFiles(L"Close");
    std::lock_guard hold(hwlock);
    WaitBoardTasks();
    LogPrintf(L"DaqApp Terminated\n");
    return true;
}

void COrvaneMinicrate::PauseGate()
{
    {
        std::lock_guard gate(pausemutex);
        if (!pause_request)
            return;
    }
    // Parked with no file being written: one that fails ends the run,
    // which writes to a board. A file still written after the bound has its
    // run ended now, so that its late failure finds the run over.
    if (!WaitRunFiles(L"Suspend Daq"))
        if (const std::optional<RunFileWriter::File> file = m_fileWriter.Writing()) {
            m_fileWriter.FailRun(file->runToken);
            EndRunAfterFileFailure(file->runToken);
        }
    std::unique_lock gate(pausemutex);
    // Acknowledged on every wake while a request stands: a request made
    // again right after a resume, before this thread ran, is acknowledged
    // too.
    while (pause_request) {
        if (!paused) {
            paused = true;
            pausecv.notify_all();
        }
        pausecv.wait(gate);
    }
    paused = false;
}

COrvaneMinicrate::DaqPause COrvaneMinicrate::PauseDaqThread()
{
    std::unique_lock gate(pausemutex);
    if (pause_request)
        return DaqPause::AlreadyPending;
    if (!daq_running)
        return DaqPause::NotRunning;
    pause_request = true;
    paused = false;
    pausecv.notify_all();
    pausecv.wait(gate, [this] { return paused || !daq_running; });
    if (paused)
        return DaqPause::Parked;
    pause_request = false;
    return DaqPause::NotRunning;
}

void COrvaneMinicrate::ResumeDaqThread()
{
    {
        std::lock_guard gate(pausemutex);
        pause_request = false;
        paused = false;
    }
    pausecv.notify_all();
}

void COrvaneMinicrate::WaitBoardTasks()
{
    std::shared_future<bool> tasks[kSlots];
    {
        std::lock_guard hold(hwlock);
        for (uint32_t s = 0; s < kSlots; ++s)
            tasks[s] = boardtask[s];
    }
    for (auto& t : tasks)
        if (t.valid())
            t.wait();
}

bool COrvaneMinicrate::ReadEvent(const std::vector<uint32_t>& links,
    std::vector<std::unique_ptr<WorkerThread>>& workers, uint64_t readNs)
{
    const uint64_t readStart = MonotonicNs();
    std::lock_guard hold(hwlock);
    m_readNs = readNs;
    std::exception_ptr failure;
    for (size_t i = 0; i < links.size() && !failure; ++i) {
        try {
            WorkerThread::Job read([this, link = links[i]] { return ReadLink(link); });
            if (i < workers.size()) {
                linkresults[i] = workers[i]->Run(std::move(read));
            } else {
                linkresults[i] = read.get_future();
                read();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Every task started is awaited before the lock is released, even when
    // one could not be started or failed.
    bool linkError = false;
    for (std::future<bool>& f : linkresults) {
        if (!f.valid())
            continue;
        try {
            linkError = f.get() || linkError;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    NotePhase(DaqPhaseTimes::LinkRead, readStart);
    return linkError;
}

void COrvaneMinicrate::SoftwareTrigger(uint64_t now, uint64_t& next)
{
    if (trigger_mode != 1 || run_mask == 0 || now < next)
        return;
    MoveOn(next, now, trigger_period * kNsPerMs);
    std::lock_guard hold(hwlock);
    BOARDINFO* board = SignalsBoard();
    if (!board)
        return;
    if (CAENComm_Write32(board->handle, A_Signals, SIGNALS_TTLINK_TRIGGER) != kCommSuccess) {
        LogPrintf(L"FATAL Send TTLINK trigger FAIL\n");
        CloseLink(board->linkarg);
        EndRun(false);
    }
}

void COrvaneMinicrate::RefreshTick(uint64_t now, uint64_t& next)
{
    if (now < next)
        return;
    MoveOn(next, now, kRefreshNs);
    WaitBoardTasks();
    {
        std::lock_guard hold(hwlock);
        for (auto& [slot, board] : boards) {
            if (board.handle < 0)
                continue;
            uint32_t temperature = 0;
            if (CAENComm_Read32(board.handle, A_Temperature, &temperature) == kCommSuccess) {
                board.temperature = temperature;
            } else {
                LogPrintf(L"FAIL CAENComm_Read32 A_Temperature link %u nobe %u\n", board.linkarg, board.node);
                board.error = true;
            }
        }
    }
    UpdateStatistics();
    // Taken with the hardware lock free: while the hardware lock is held the
    // link tasks wait for analysis tasks, so nobody may hold the plot lock
    // and wait for the hardware lock. Waits only for the draws under way,
    // at most one per page turn: a waiting writer keeps new readers out.
    const uint64_t waitStart = MonotonicNs();
    lib::unique_lock plots(*plotlock);
    NotePhase(DaqPhaseTimes::PlotWait, waitStart);
    UpdateHistogPlot();
    UpdateFftPlot();
    UpdateWavePlot();
    UpdateAvg();
    UpdateRms();
}
