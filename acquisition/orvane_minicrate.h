// The acquisition engine of one crate of up to nine digitizer boards. One
// class spread over files by concern: set-up and shutdown
// (minicrate_setup.cpp), the acquisition thread and its pause gate
// (minicrate_daq.cpp), the status poll and the link reads
// (minicrate_readout.cpp), the analysis of a board's event
// (minicrate_analysis.cpp), the run data file (minicrate_run_file.cpp), the
// start and end of a run (minicrate_run.cpp), the
// shared plot series (minicrate_series.cpp), reopening and reading back the
// boards (minicrate_resume.cpp), writing the configuration back
// (minicrate_config.cpp) and, in the report library, the XLSX reports
// (export/reports.cpp).
#pragma once

#include "acquisition/daq_phase_times.h"
#include "acquisition/event_analysis.h"
#include "acquisition/fft_int.h"
#include "acquisition/run_file.h"
#include "acquisition/run_file_writer.h"
#include "acquisition/setting_paths.h"
#include "acquisition/trace_accumulator.h"
#include "acquisition/trigger_emulator.h"
#include "core/bounded_jobs.h"
#include "core/hand_over_mutex.h"
#include "core/json.h"
#include "core/log_throttle.h"
#include "core/relaxed.h"
#include "core/shared_recursive_mutex.h"
#include "core/worker_thread.h"
#include "plot/dataplot.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// One found board, as last written to or read from it. Written under the
// hardware lock; the fields the page state shows are also read without it
// (FillDisplay), hence relaxed atomics.
struct BOARDINFO {
    int32_t handle = -1; // -1: closed
    uint32_t linktype = 0;
    uint32_t linkarg = 0;
    uint32_t node = 0;
    Relaxed<bool> error = false;
    Relaxed<uint32_t> fwrevision = 0;
    Relaxed<uint32_t> control = 0;
    Relaxed<uint32_t> status = 0;
    uint32_t prevstatus = 0;
    Relaxed<uint32_t> posttrigger = 0;
    Relaxed<uint32_t> dac[4] = {0, 0, 0, 0};
    Relaxed<uint32_t> temperature = 0;
    Relaxed<uint32_t> testpulse = 0;
    Relaxed<uint32_t> eventnumber = 0;
};

// Everything FillDisplay writes, as read from the engine in one go.
struct DisplayValues {
    struct Board {
        uint32_t slot = 0;
        bool error = false;
        uint32_t status = 0;
        uint32_t temperature = 0;
        uint32_t control = 0;
        uint32_t eventnumber = 0;
        uint32_t posttrigger = 0;
        uint32_t dac[4] = {0, 0, 0, 0};
        uint32_t testpulse = 0;
        uint32_t fwrevision = 0;
    };

    uint32_t present = 0;
    int32_t mode = 0;
    double rate = 0;
    uint32_t run_number = 0;
    bool write_file = false;
    int32_t selbrd[2] = {0, 0};
    int32_t selch[2] = {0, 0};
    int32_t seldata = 0;
    double soft_rate = 0;
    bool stop_live = false;
    bool one_plot = false;
    double amplitude[2] = {0, 0};
    bool fft_average = false;
    int32_t num_fft = 0;
    uint32_t seltrgbrd = 0;
    uint32_t seltrgch[2] = {0, 0};
    int32_t delaytrg = 0;
    int32_t leveltrg = 0;
    uint32_t selchtrg = 0;
    int32_t seltrgmode = 0;
    bool found = false;
    bool falledge = false;
    std::vector<Board> boards; // in the order of the engine's map
    double rms[2] = {0, 0};    // zero while stop_live: not written then
};

class COrvaneMinicrate {
public:
    static constexpr uint32_t kSlots = kCrateSlots;
    static constexpr uint32_t kChannels = _HISTOGDATA::kChannels;
    static constexpr uint32_t kNodes = 8; // CONET nodes of a link
    static constexpr double kSampleRate = 2.5e6;
    static constexpr double kFullScale = 4096.0;
    // Colour (0xAABBGGRR) of the per-board series of the k-th found board.
    static constexpr uint32_t kBoardColours[] = {0xFF000000, 0xFF004D80, 0xFF0000FF, 0xFF049BFF,
        0xFF00C3E6, 0xFF00C559, 0xFFFF0000, 0xFFFF00AE, 0xFF868686, 0xFFFFFF00};

    // Builds every member; no hardware access.
    COrvaneMinicrate();
    ~COrvaneMinicrate();
    COrvaneMinicrate(const COrvaneMinicrate&) = delete;
    COrvaneMinicrate& operator=(const COrvaneMinicrate&) = delete;

    // Set-up (minicrate_setup.cpp).

    // Opens the links of config, finds and programs the boards, completes
    // config with the defaults of the found boards and starts the
    // acquisition thread. True when at least one board was found. Never
    // throws: entries of the wrong kind are logged and taken as missing.
    bool Init(CJson& config);
    // The A_ControlReg value of the slot's board; the buffer setting is
    // written back rounded.
    uint32_t GetControlReg(uint32_t slot, CJson& config);
    // The A_RELE code of the slot's "test_pulse".
    uint32_t GetTestPulse(uint32_t slot, CJson& config);
    // The run after the highest run file of the data folder.
    uint32_t NextRunNumber();
    // Ends the run on the crate, stops the acquisition thread and closes
    // every board. Any number of calls.
    void Close();

    // Analysis (minicrate_analysis.cpp): the event in the slot's record
    // into its analysis block, the trace accumulators and the trigger view.
    // It leaves the block's avg and rms stale; UpdateStatistics computes
    // those of every stale block from its histograms as they stand, only
    // while no analysis task runs. The refresh tick calls it before it takes
    // the plot lock, so that the walk over the bins does not hold the
    // plot lock; UpdateAvg and UpdateRms call it too.
    bool DaqElaborate(uint32_t slot);
    void UpdateStatistics();

    // Run data file (minicrate_run_file.cpp) of the current run number and
    // event index; false (logged with the path) when it could not be
    // created or written completely.
    bool WriteRunFile();
    // The acquisition thread's form: the file is written on the writer
    // thread while the next events are read; one that fails is logged as
    // above and ends the run (EndRunAfterFileFailure), and no later file
    // of that run is written. Nothing when that run has ended. Never waits:
    // the turn reads an event only once a copy of the records is free.
    void QueueRunFile(uint64_t run);
    // Waits for the run data files being written, if any, at most until
    // one has been written for the writer's bound (10 s) or this wait has
    // lasted that long: true when none is left. Else, given who, logs
    // "WARNING <who>: run file <path> is still being written". Not under
    // the hardware lock.
    bool WaitRunFiles(const wchar_t* who = nullptr);
    // The same wait: the path of the run data file still being written
    // after it, if any.
    std::optional<std::string> RunFileStillWritten();
    // A run data file of the run on, written for longer than the writer's
    // bound, has failed: it is given up on and its run ends, as the
    // acquisition thread would do on its next turn.
    void GiveUpOverdueRunFile();

    // The run (minicrate_run.cpp).
    // Ends the run that is on: running cleared and, with countOn, the run
    // number counted on. False, with nothing changed, when no run is on: a
    // run that the Stop command and the acquisition thread end at once is
    // ended and counted once.
    bool EndRun(bool countOn);
    // The run that is on, nothing when none is: what a run data file is
    // written for, named for EndRunAfterFileFailure.
    std::optional<uint64_t> RunOn();
    // After a data file of that run could not be written: the crate gets
    // the end of run as from the Stop command, and the run ends and is
    // counted on. Nothing when that run has ended already, whoever ended it.
    void EndRunAfterFileFailure(uint64_t run);
    // After a Start that failed once it began to arm the boards: no run is
    // left on (not counted on) and, when a board was armed, the crate gets
    // the end of run through slot 0 (a failed write is logged) and no run
    // data file of the events read since the Start stays: the writer
    // removes them after it, waited for as by WaitRunFiles.
    void EndFailedStart(bool armed);
    // Whether a Start may begin (minicrate_settings.cpp): false, with the
    // reason in the status message and in reason, when Set refuses every
    // setting, no board sits in slot 0 to take the start word, or a run
    // data file is still being written after WaitRunFiles.
    bool CanStartRun(std::string& reason);
    // The lowest slot whose board is in error, if any.
    std::optional<uint32_t> BoardInError();

    // The acquisition thread (minicrate_daq.cpp). True when it ended on
    // the stop signal; false when stop was not valid or an error ended it.
    bool DaqApp(std::future<bool> stop);
    // The acquisition thread exists and has not ended.
    bool DaqThreadRunning() const { return daq_running; }
    // Waits for the last analysis task of every slot, on copies taken under
    // the hardware lock. Never while holding a trace accumulator's lock.
    void WaitBoardTasks();

    // Pause gate, for the firmware update. PauseDaqThread waits until the
    // acquisition thread has parked for this request (Parked); it returns
    // at once when another request stands (AlreadyPending) or when there is
    // no thread to park, never started or ended, also while waiting
    // (NotRunning: no request is left standing). After Parked, the caller
    // talks to the boards without the hardware lock and then calls
    // ResumeDaqThread (Close waits for a parked thread).
    enum class DaqPause { Parked, AlreadyPending, NotRunning };
    DaqPause PauseDaqThread();
    void ResumeDaqThread();

    // Readout (minicrate_readout.cpp). PollReady: an event is to be read
    // now. ReadLink runs as the link's own task while the acquisition
    // thread holds the hardware lock, and so takes no lock: it reads the
    // event of every ready board of the link and is true when one of them
    // was in error when its turn came. CloseLink closes every board of the
    // link and marks them in error; it takes no lock either.
    bool PollReady();
    bool ReadLink(uint32_t linkarg);
    void CloseLink(uint32_t linkarg);

    // Boards after start-up (minicrate_resume.cpp, minicrate_config.cpp).
    // Resume reopens and reprograms every board; true when none is in error
    // afterwards. ReadBoardRegs reads one board's registers back; true when
    // all were read. SaveConfig writes the boards' settings into the
    // configuration and the configuration to its file; false (old file
    // kept whole) on any failure. A write not done within the bound (10 s)
    // is given up on, logged, and its path put into late: the file keeps
    // what it held.
    bool Resume();
    bool ReadBoardRegs(uint32_t slot);
    bool SaveConfig(std::string* late = nullptr);
    // Where the file work of the commands runs, each piece waited for
    // within the bound: the configuration's writes one at a time, in the
    // order saved, and the reports' (export/reports.cpp).
    BoundedJobs& ConfigWrites() { return m_configWrites; }
    BoundedJobs& ReportFiles() { return m_reportFiles; }

    // Settings (minicrate_settings.cpp). Set changes the setting that path
    // names to value, under the hardware lock; false when refused or when a
    // register write failed, the reason then in the status message (left
    // as it was for a path that names no setting). The second form also
    // copies the status message as the call left it into reason, before
    // the lock is released, so another connection's Set cannot replace it
    // first. StatusMessage copies it under the lock.
    bool Set(const char* path, const char* value);
    bool Set(const char* path, const char* value, std::string& reason);
    std::string StatusMessage();
    // The parameter list of the Set command, for its help.
    static const std::string& SetParamList();

    // Page state document (minicrate_display.cpp). MakeDisplayJson builds a
    // client's document from the two templates; FillDisplay writes the
    // engine's state into its "display" object, without engine locks (it
    // reads values that may be one refresh old); SetHidden sets every
    // member named "hidden" at any depth below node.
    static CJson MakeDisplayJson();
    void FillDisplay(CJson& display);
    static void SetHidden(CJson& node, bool hidden);

    // XLSX reports (export/reports.cpp). Each copies its template
    // "template/<kind>.xlsx" below the configuration's "WebRootDir" to output
    // (a name below the web root, '/' separated, whose folder must exist) and
    // fills cells of the copy's worksheet "Sheet1" from a copy of the data it
    // needs (TakeReportData). True when the workbook was saved; otherwise
    // error holds "Template file <template> not found", "OpenXLSX: " and the
    // reason, or "OpenXLSX ERROR".
    // rms[ch] of slot s in column 'A' + s, row ch + 1 (A1 to I64).
    bool ExportRms(const std::string& output, std::string& error);
    // rms[ch] of slot s in column A, row 64 s + ch + 1 (A1 to A576).
    bool ExportRmsA(const std::string& output, std::string& error);
    // avg[ch] of slot s in column 'A' + s, row ch + 1.
    bool ExportMedia(const std::string& output, std::string& error);
    // Trace t in column 'A' + t: "brd%d ch%d", then its samples (the frozen
    // copy while stop_live is set).
    bool ExportWave(const std::string& output, std::string& error);
    // Trace t in columns 'A' + 2t and 'B' + 2t: "adc val" and "brd%d ch%d",
    // then every ADC value from the lowest to the highest counted one with
    // its count.
    bool ExportHistog(const std::string& output, std::string& error);
    // Trace t in columns 'A' + 2t and 'B' + 2t: "freq" and "brd%d ch%d", then
    // each bin's frequency and the averaged spectrum.
    bool ExportFft(const std::string& output, std::string& error);

    // Shared plot series (minicrate_series.cpp).
    void SetupPlotSeries();
    void UpdateHistogPlot();
    void UpdateFftPlot();
    void UpdateWavePlot();
    void UpdateAvg();
    void UpdateRms();
    static std::tuple<double, double> WavePoint(size_t i, const int32_t* sample);
    static std::tuple<double, double> FftPoint(size_t i, float magnitude, double step);
    static std::tuple<double, double> HistogPoint(size_t i, const uint32_t* count, size_t first);
    static std::tuple<double, double> ChannelPoint(size_t i, const double* value);
    // The blocks of the found boards in slot order.
    static std::tuple<double, double> RmsAllPoint(const std::vector<const _HISTOGDATA*>& blocks, size_t i);

    // 1. The found boards by slot.
    std::map<uint32_t, BOARDINFO> boards;
    // 2. The acquisition thread's result and its stop signal (single use).
    std::future<bool> daqresult;
    std::promise<bool> daqstop;
    // 3. Event records, one per slot (on the heap: about 4.7 MB).
    std::vector<BOARDRECORD> records;
    // 4. The last analysis task of each slot; shared so that threads other
    // than the readout can wait on a copy.
    std::shared_future<bool> boardtask[kSlots];
    // 5. Analysis blocks, one per slot (on the heap: about 28 MB).
    std::vector<_HISTOGDATA> histog;
    // 6.
    std::atomic<uint32_t> run_number{0};
    std::atomic<bool> write_file{false};
    std::atomic<int32_t> trigger_mode{0}; // 1: software trigger
    std::atomic<bool> running{false};
    // Runs ended since construction: with running, which run is on.
    // Changed under the hardware lock.
    std::atomic<uint64_t> runs_ended{0};
    // 7. The reason for the last refusal.
    std::string status;
    // 8.
    std::wstring datafolder;
    // 9. Held around every link-library call and setting change; handed
    // over in turn, so a command that waits for it has it within about one
    // event however fast the crate triggers.
    HandOverMutex hwlock;
    // 10. Board and channel of the two selected traces.
    std::atomic<int32_t> selbrd[2]{0, 0};
    std::atomic<int32_t> selch[2]{0, 1};
    // 11. wmain's document (not owned) and the file it came from.
    CJson* config = nullptr;
    std::wstring configpath;
    // 12. One FFT engine per slot.
    std::vector<CFft_int> fft;
    // 13.
    std::atomic<int32_t> num_fft{1};
    std::atomic<bool> fft_average{false};
    // 14. Events read since the run started, and events per second.
    std::atomic<uint32_t> eventindex{0};
    std::atomic<double> rate{0};
    // 15. Software trigger rate in Hz and its period in ms.
    std::atomic<double> soft_rate{50};
    std::atomic<uint64_t> trigger_period{20};
    // 16. The waveform display is frozen.
    std::atomic<bool> stop_live{false};
    // 17.
    CTraceAccumulator accum[2];
    // 18. Histogram source of the noise plots: 0 the run's, 1 the accumulators'.
    std::atomic<int32_t> seldata{0};
    // Held by UpdateStatistics and by readers of the blocks' avg, rms and
    // statsstale off the acquisition thread (the reports' copy); taken last.
    std::mutex statslock;
    // 19. The trigger model. Held by the analysis task that runs it, so that
    // a second slot's task (after a change of seltrgbrd) cannot enter it.
    CTriggerEmulator trigger;
    std::mutex triggerbusy;
    // 20. Which of the two RMS plots answers.
    std::atomic<bool> one_plot{false};
    // 21. Shared with every data series below; writers first (series_lock.h).
    std::shared_ptr<lib::shared_recursive_mutex> plotlock;
    // 22.
    std::shared_ptr<libimg::dataplot> histogplot[2];
    std::shared_ptr<libimg::dataplot> fftplot[2];
    std::shared_ptr<libimg::dataplot> maxplot[2];
    std::shared_ptr<libimg::dataplot> waveplot[2];
    std::vector<std::shared_ptr<libimg::dataplot>> avgplot; // one per found board
    std::vector<std::shared_ptr<libimg::dataplot>> rmsplot;
    std::shared_ptr<libimg::dataplot> rmsallplot;
    // 23. One bit per slot.
    std::atomic<uint32_t> found_mask{0};
    std::atomic<uint32_t> ready_mask{0};
    std::atomic<uint32_t> run_mask{0};
    std::atomic<uint32_t> forcerun_mask{0};
    std::atomic<uint32_t> seen_mask{0};
    std::atomic<bool> partial_ready{false};
    // 24. One per configured link.
    std::vector<uint32_t> linkargs;
    std::vector<std::future<bool>> linkresults;
    // Bounds of the records' non-zero payload words (see RecordWords),
    // kept by the link tasks with the records.
    RecordWords recordwords[kSlots] = {};
    // 25. Pause gate of the acquisition thread.
    std::condition_variable pausecv;
    std::mutex pausemutex;
    bool pause_request = false;
    bool paused = false;
    // Written under pausemutex: from the start of the acquisition thread
    // until its way out.
    std::atomic<bool> daq_running{false};

    // For tests and benchmarks, set before Init. Init starts no acquisition
    // thread when start_daq_thread is false (tests of the set-up alone).
    // daqclock, when set, is the acquisition thread's monotonic clock in
    // nanoseconds (tests give it the simulated crate's manual clock).
    // phasetimes, when set, collects the durations of the thread's phases.
    bool start_daq_thread = true;
    std::function<uint64_t()> daqclock;
    std::atomic<DaqPhaseTimes*> phasetimes{nullptr};
    // When set, stands in for Sleep in Set's waits and in those of the run
    // control commands (tests move the simulated crate's manual clock with
    // it). SettingWait waits through it.
    std::function<void(uint32_t ms)> setwait;
    void SettingWait(uint32_t ms);
    // For tests, before the first run data file: stands in for the file's
    // write on the writer thread, and for the bound of the waits for a
    // file still being written.
    void SetRunFileWrite(RunFileWriter::Write write);
    void SetRunFileBound(std::chrono::milliseconds bound);
    // For tests, set before the first event: called by the trigger board's
    // analysis task after it has written trace k (0 or 1) of the trigger
    // view, while it holds the view, so that a test can draw there.
    std::function<void(int k)> triggertracewritten;

private:
    DisplayValues TakeDisplayValues();
    static void WriteDisplay(CJson& display, const DisplayValues& v);

    // Starts DaqApp on daqstop's future, its result into daqresult; the
    // acquisition thread is not built yet, so nothing starts.
    void StartDaqThread();
    // Opens the nodes of one link and takes their boards into the map.
    void FindBoards(uint32_t linktype, uint32_t linkarg);
    // Writes the slot's defaults into config and programs its board.
    void ProgramBoard(uint32_t slot, BOARDINFO& board, CJson& config);
    std::shared_ptr<libimg::dataplot> MakeSeries() const;
    void TriggerView(uint32_t trgbrd, const _HISTOGDATA& block, uint32_t samples);

    // The acquisition thread's turn (minicrate_daq.cpp).
    uint64_t DaqNow() const;
    void PauseGate();
    void NoteExit();
    // readNs: the thread's clock at the start of the read. The link of
    // workers[i] is links[i]; the last link is read on the calling thread.
    bool ReadEvent(const std::vector<uint32_t>& links, std::vector<std::unique_ptr<WorkerThread>>& workers,
        uint64_t readNs);
    // Whether the next event may be read: at most the file of the last
    // event read is still being written, no file is written for the run
    // on, or the file before last was given up on (its run ended by
    // GiveUpRunFile). Waits a little for it (minicrate_run_file.cpp).
    bool RunFileBeforeLastDone();
    // A run data file written for longer than the writer's bound: logged,
    // and its run ends as after a failed file, no later file of it written.
    void GiveUpRunFile(const RunFileWriter::File& file);
    // Removes, on the writer thread before any file, the temporary files
    // of run data files that a crash left unfinished in the data folder,
    // one log line each.
    void RemoveUnfinishedRunFiles();
    // The run data file's log line of a result that is not Written.
    static void LogRunFileFailure(RunFileResult result, const std::wstring& path);
    // Logs a warning when the boards' event counters in the records of the
    // event just read differ (minicrate_readout.cpp).
    void CheckEventCounters(uint64_t nowNs);
    void SoftwareTrigger(uint64_t now, uint64_t& next);
    void RefreshTick(uint64_t now, uint64_t& next);
    void NotePhase(DaqPhaseTimes::Phase phase, uint64_t startNs) const;
    // The poll's run start of a slot (minicrate_readout.cpp).
    void RunStart(uint32_t slot, BOARDINFO& board);
    // Resume's writes of the kept values, to the first failure
    // (minicrate_resume.cpp).
    bool ReprogramBoard(BOARDINFO& board);
    // Lists the data folder; false, with the reason in the status message,
    // when it does not exist or cannot be listed.
    bool ListDataFolder(std::vector<std::wstring>& names);
    // The board in slot 0, which sends the crate's signals, when it is open
    // and not in error. Under the hardware lock.
    BOARDINFO* SignalsBoard();
    // The steps of Set after the lock is taken (minicrate_settings.cpp).
    // SettingsOpen: false, with the reason in the status message, when
    // every setting is refused (no acquisition thread, a board in error).
    bool SettingsOpen();
    bool ApplySetting(const char* path, const char* value);
    bool SetBoard(const SettingPath& path, const char* value);
    bool SetRunNumber(const char* value);
    void FreezeWaves();
    bool WriteSetting(const BOARDINFO& board, uint32_t address, uint32_t value);

    bool m_stopGiven = false;
    bool m_daqStarted = false;
    // The slot mismatch last logged, as (slot, slot read): logged once
    // until the poll sees something else. Under the hardware lock.
    std::optional<std::pair<uint32_t, uint32_t>> m_mismatch;
    // One SaveConfig at a time.
    std::mutex m_saveLock;
    BoundedJobs m_configWrites;
    // Reports of several connections are written side by side; a file
    // system that stops answering holds this many threads at most.
    static constexpr unsigned kReportThreads = 4;
    BoundedJobs m_reportFiles{kReportThreads};
    // Warnings of the acquisition thread that can come with every event:
    // differing event counters (the first of each run at once), forced
    // reads, which a stuck READY also brings before a run, and each slot's
    // incomplete block reads (its link's task). The thread's clock at the
    // start of the current read, for the link tasks.
    LogThrottle m_countersLog;
    LogThrottle m_forcedLog;
    LogThrottle m_incompleteLog[kSlots];
    uint64_t m_readNs = 0;

    // Last, so that they end first, while what their jobs use still
    // exists: each slot's analysis tasks and the run data files. The link
    // and analysis workers spin this long for the next event's job.
    static constexpr std::chrono::microseconds kWorkerSpin{50};
    // How long a turn waits for the file before last at most; the next turn
    // looks again.
    static constexpr std::chrono::milliseconds kRunFileSlice{50};
    std::unique_ptr<WorkerThread> m_boardWorkers[kSlots];
    RunFileWriter m_fileWriter;
};
