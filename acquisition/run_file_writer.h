// Writes run data files on a thread of its own, in the order given, so that
// files are written while the acquisition thread reads the next events. It
// keeps its own copies of the event records, as the files are to hold them:
// the engine's records are overwritten by the next read. Two copies: one is
// filled while the other is written.
#pragma once

#include "acquisition/run_file.h"
#include "core/worker_thread.h"

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class RunFileWriter {
public:
    // Called on the writer thread with the file's result, once it is
    // written or failed (a failed file is removed), and the monotonic time
    // at which its write began.
    using Done = std::function<void(RunFileResult, uint64_t startNs)>;

    RunFileWriter();
    // Waits for the files given.
    ~RunFileWriter();
    RunFileWriter(const RunFileWriter&) = delete;
    RunFileWriter& operator=(const RunFileWriter&) = delete;

    // Waits until the file written from the next copy before is done: then
    // at most one file is still to be written.
    void WaitForNextCopy();
    // Copies the records (words: their bounds) into the next copy, once
    // the file written from it before is done. Only one thread calls this,
    // WaitForNextCopy and Start, one after the other.
    void TakeRecords(const std::vector<BOARDRECORD>& records, const RecordWords* words);
    // Writes the records taken last as the file at path, after the files
    // given before; done gets the result before Wait returns. Once a file
    // of a run has failed, the later files given for that run are not
    // written. A caller of Wait on another thread must not be able to run
    // between this call and the one before Wait (the engine gives files
    // under its hardware lock).
    void Start(std::string path, uint32_t run, uint32_t event, uint64_t runToken, Done done);
    // Waits until every file given is written or failed and its done has
    // returned. Any thread; not from done.
    void Wait();

private:
    struct Copy {
        std::vector<BOARDRECORD> records;
        RecordWords words[kCrateSlots] = {};
        std::shared_future<bool> written; // the last file written from it
    };
    Copy m_copies[2];
    int m_next = 0;
    // The run whose file failed last; on the writer thread only.
    std::optional<uint64_t> m_failedRun;
    std::mutex m_lastLock;
    std::shared_future<bool> m_last; // under m_lastLock
    WorkerThread m_thread;
};
