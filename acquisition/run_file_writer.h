// Writes run data files on a thread of its own, in the order given, so that
// files are written while the acquisition thread reads the next events. It
// keeps its own copies of the event records, as the files are to hold them:
// the engine's records are overwritten by the next read. Two copies: one is
// filled while the other is written.
//
// A write may not return for a long time (a file system that stopped
// answering): no wait here lasts beyond a bound, and a writer destroyed
// while its write has not returned leaves that thread behind, its job's
// memory kept and its done never called again. A file given up on (GiveUp,
// FailRun, the writer destroyed) never takes its name once its commit has
// refused; one whose rename was under way then (a disk that holds it) may
// still land, and its done is told how late (once the owner has gone, the
// log said at its going that it may).
#pragma once

#include "acquisition/run_file.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

class RunFileWriter {
public:
    // For a file written although it was given up on: how long after.
    using Late = std::optional<std::chrono::milliseconds>;
    // Called on the writer thread with the file's result, once it is
    // written or failed (a failed file is removed), the monotonic time at
    // which its write began, and whether it was written late.
    using Done = std::function<void(RunFileResult, uint64_t startNs, Late late)>;
    // Writes one file; WriteRunRecords unless a test stands in for it.
    // commit tells it, once the file is whole, whether it may take its
    // name.
    using Write = std::function<RunFileResult(const std::string& path, uint32_t run, uint32_t event,
        std::span<const BOARDRECORD> records, const RunFileCommit& commit)>;

    // How long a file may be written before the waits below give up on it.
    static constexpr std::chrono::milliseconds kBound{10000};

    // A file given and not done yet.
    struct File {
        std::string path;
        uint64_t runToken = 0;
        uint64_t seq = 0; // numbered from 1 as given
        // Its write began at least the bound ago.
        bool overdue = false;
    };

    RunFileWriter();
    // Waits for the files given, within the bound; a write that is still
    // in progress then is left behind, as above.
    ~RunFileWriter();
    RunFileWriter(const RunFileWriter&) = delete;
    RunFileWriter& operator=(const RunFileWriter&) = delete;

    // For tests, before the first file: the write, and the bound.
    void SetWrite(Write write);
    void SetBound(std::chrono::milliseconds bound);
    std::chrono::milliseconds Bound() const;

    // The file written from the next copy, while it is not done: at most
    // one file is still to be written once it is.
    std::optional<File> NextCopyFile() const;
    // Waits up to wait for that file; true when it is done (or none).
    bool WaitNextCopy(std::chrono::milliseconds wait) const;
    // Copies the records (words: their bounds) into the next copy; false,
    // with nothing copied, while the file written from it before is not
    // done. Only one thread calls this and Start, one after the other.
    bool TakeRecords(const std::vector<BOARDRECORD>& records, const RecordWords* words);
    // Writes the records taken last as the file at path, after the files
    // given before; done gets the result before Wait sees the file done.
    // Once a file of a run has failed (or FailRun named the run), the later
    // files given for that run are not written. A caller of Wait on another
    // thread must not be able to run between this call and the one before
    // Wait (the engine gives files under its hardware lock).
    void Start(std::string path, uint32_t run, uint32_t event, uint64_t runToken, Done done);
    // The later files of that run are not written, nor is one of it being
    // written given its name (unless its rename is under way: see above).
    void FailRun(uint64_t runToken);
    // The file, while its write has not returned, fails as by FailRun of
    // its run: true the first time, false once its write has returned or
    // when it was given up on before.
    bool GiveUp(const File& file);
    // Runs action on the writer thread once the files given before are
    // done, as a file of that run named path: Wait waits for it, Writing
    // names it. For removals, which may wait on a file system as a write
    // does. Any thread; a caller giving it after a run's files gives it
    // under the lock those are given under.
    void After(std::string path, uint64_t runToken, std::function<void()> action);
    // Waits until every file given is written or failed and its done has
    // returned: true. False when the bound has passed in this wait or since
    // the write in progress began. Any thread; not from done.
    bool Wait() const;
    // The file being written, or next to be, if any.
    std::optional<File> Writing() const;

private:
    struct Job;
    struct State;
    static void Loop(std::shared_ptr<State> state);
    // Gives the job its number and queues it, the thread started with the
    // first; under the state's lock. The number.
    uint64_t Queue(Job job);

    // Shared with the writer thread, which may outlive this object.
    std::shared_ptr<State> m_state;
    int m_next = 0;
    std::thread m_thread;
};
