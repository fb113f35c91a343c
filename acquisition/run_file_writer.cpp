#include "acquisition/run_file_writer.h"

#include "core/log.h"
#include "core/log_text.h"
#include "platform/clock.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;
}

struct RunFileWriter::Job {
    uint64_t seq = 0;
    std::string path;
    uint32_t run = 0;
    uint32_t event = 0;
    uint64_t runToken = 0;
    Done done;
    int copy = 0;
    // Run in place of a write, when set.
    std::function<void()> action;
};

struct RunFileWriter::State {
    struct Copy {
        std::vector<BOARDRECORD> records;
        RecordWords words[kCrateSlots] = {};
        uint64_t lastSeq = 0; // the last file written from it
    };

    State()
    {
        for (Copy& c : copies)
            c.records.resize(kCrateSlots);
    }

    bool Free(int copy) const { return copies[copy].lastSeq <= done; }
    bool Overdue() const { return writing && Clock::now() - began >= bound; }
    File FrontFile() const { return File{jobs.front().path, jobs.front().runToken, jobs.front().seq, Overdue()}; }
    // Whether the file of that number may take its name; under lock.
    bool MayCommit(uint64_t seq) const { return !abandoned && givenUp != seq; }

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    // Under lock. The front job is being written once writing is set;
    // files are numbered from 1 as they are given.
    std::deque<Job> jobs;
    bool writing = false;
    Clock::time_point began;
    uint64_t given = 0;
    // The last file whose commit let it take its name, the last one whose
    // write has returned, and the last one done.
    uint64_t committed = 0;
    uint64_t finished = 0;
    uint64_t done = 0;
    bool ending = false;
    std::optional<uint64_t> failedRun;
    // The file given up on last, and when; every file once the owner has
    // gone.
    uint64_t givenUp = 0;
    Clock::time_point givenUpAt;
    bool abandoned = false;
    Write write = WriteRunRecords;
    std::chrono::milliseconds bound = kBound;
    // A copy's records are filled only while it is free, and read by the
    // writer thread only while a file from it is written.
    Copy copies[2];
    // Held while a done runs; cleared once the writer's owner is going.
    std::mutex doneLock;
    bool callbacks = true;
};

RunFileWriter::RunFileWriter() : m_state(std::make_shared<State>()) {}

RunFileWriter::~RunFileWriter()
{
    const bool done = Wait();
    {
        std::lock_guard hold(m_state->lock);
        m_state->ending = true;
    }
    m_state->changed.notify_all();
    if (!m_thread.joinable())
        return;
    if (done) {
        m_thread.join();
        return;
    }
    // A write that has not returned (a FIFO that nobody reads, a network
    // share that stopped answering) cannot be waited for: the thread goes
    // on alone, with the state its job uses kept for good, and no done
    // reaches an owner that is gone.
    {
        std::lock_guard calling(m_state->doneLock);
        m_state->callbacks = false;
    }
    std::optional<std::string> underWay;
    {
        std::lock_guard hold(m_state->lock);
        m_state->abandoned = true;
        const State& s = *m_state;
        if (!s.jobs.empty() && s.committed == s.jobs.front().seq && s.finished < s.committed)
            underWay = s.jobs.front().path;
    }
    // Past its commit: the file may still take its name, unseen.
    if (underWay)
        LogPrintf(L"WARNING Run file %s still being written at the end: it may yet land\n", LogText(*underWay));
    m_thread.detach();
    static std::mutex keptLock;
    static auto* kept = new std::vector<std::shared_ptr<State>>;
    std::lock_guard hold(keptLock);
    kept->push_back(std::move(m_state));
}

void RunFileWriter::SetWrite(Write write)
{
    std::lock_guard hold(m_state->lock);
    m_state->write = std::move(write);
}

void RunFileWriter::SetBound(std::chrono::milliseconds bound)
{
    std::lock_guard hold(m_state->lock);
    m_state->bound = bound;
}

std::chrono::milliseconds RunFileWriter::Bound() const
{
    std::lock_guard hold(m_state->lock);
    return m_state->bound;
}

std::optional<RunFileWriter::File> RunFileWriter::NextCopyFile() const
{
    std::lock_guard hold(m_state->lock);
    if (m_state->Free(m_next))
        return std::nullopt;
    // Files are written in order: the first one not done holds the copy.
    return m_state->FrontFile();
}

bool RunFileWriter::WaitNextCopy(std::chrono::milliseconds wait) const
{
    std::unique_lock hold(m_state->lock);
    return m_state->changed.wait_for(hold, wait, [this] { return m_state->Free(m_next); });
}

bool RunFileWriter::TakeRecords(const std::vector<BOARDRECORD>& records, const RecordWords* words)
{
    {
        std::lock_guard hold(m_state->lock);
        if (!m_state->Free(m_next))
            return false;
    }
    State::Copy& copy = m_state->copies[m_next];
    for (uint32_t s = 0; s < kCrateSlots && s < records.size(); ++s)
        CopyRecordForFile(copy.records[s], copy.words[s], records[s], words[s]);
    return true;
}

uint64_t RunFileWriter::Queue(Job job)
{
    if (!m_thread.joinable())
        m_thread = std::thread(&RunFileWriter::Loop, m_state);
    job.seq = ++m_state->given;
    m_state->jobs.push_back(std::move(job));
    return m_state->jobs.back().seq;
}

void RunFileWriter::Start(std::string path, uint32_t run, uint32_t event, uint64_t runToken, Done done)
{
    {
        std::lock_guard hold(m_state->lock);
        m_state->copies[m_next].lastSeq =
            Queue(Job{0, std::move(path), run, event, runToken, std::move(done), m_next, {}});
    }
    m_next = 1 - m_next;
    m_state->changed.notify_all();
}

void RunFileWriter::FailRun(uint64_t runToken)
{
    std::lock_guard hold(m_state->lock);
    m_state->failedRun = runToken;
    // Only the front file can be on its way; the later ones are skipped.
    if (!m_state->jobs.empty() && !m_state->jobs.front().action && m_state->jobs.front().runToken == runToken
        && m_state->finished < m_state->jobs.front().seq) {
        m_state->givenUp = m_state->jobs.front().seq;
        m_state->givenUpAt = Clock::now();
    }
}

bool RunFileWriter::GiveUp(const File& file)
{
    std::lock_guard hold(m_state->lock);
    State& s = *m_state;
    if (s.givenUp == file.seq || s.finished >= file.seq)
        return false;
    s.givenUp = file.seq;
    s.givenUpAt = Clock::now();
    s.failedRun = file.runToken;
    return true;
}

void RunFileWriter::After(std::string path, uint64_t runToken, std::function<void()> action)
{
    {
        std::lock_guard hold(m_state->lock);
        Queue(Job{0, std::move(path), 0, 0, runToken, nullptr, -1, std::move(action)});
    }
    m_state->changed.notify_all();
}

bool RunFileWriter::Wait() const
{
    State& s = *m_state;
    std::unique_lock hold(s.lock);
    const uint64_t target = s.given;
    const Clock::time_point end = Clock::now() + s.bound;
    for (;;) {
        if (s.done >= target)
            return true;
        Clock::time_point until = end;
        if (s.writing)
            until = std::min(until, s.began + s.bound);
        if (Clock::now() >= until)
            return false;
        s.changed.wait_until(hold, until);
    }
}

std::optional<RunFileWriter::File> RunFileWriter::Writing() const
{
    std::lock_guard hold(m_state->lock);
    if (m_state->jobs.empty())
        return std::nullopt;
    return m_state->FrontFile();
}

void RunFileWriter::Loop(std::shared_ptr<State> state)
{
    State& s = *state;
    std::unique_lock hold(s.lock);
    for (;;) {
        s.changed.wait(hold, [&] { return !s.jobs.empty() || s.ending; });
        if (s.ending)
            return;
        // Only this thread removes jobs: the front stays where it is.
        const Job& job = s.jobs.front();
        const bool skip = !job.action && s.failedRun == job.runToken;
        const Write write = s.write;
        s.writing = true;
        s.began = Clock::now();
        hold.unlock();

        if (job.action) {
            try {
                job.action();
            } catch (...) {
                // Nothing waits for its result.
            }
        } else if (!skip) {
            const uint64_t start = MonotonicNs();
            RunFileResult result = RunFileResult::WriteFailed;
            const RunFileCommit commit = [&s, seq = job.seq] {
                std::lock_guard may(s.lock);
                if (!s.MayCommit(seq))
                    return false;
                s.committed = seq;
                return true;
            };
            try {
                result = write(job.path, job.run, job.event, s.copies[job.copy].records, commit);
            } catch (...) {
                // Under its temporary name, if anywhere: never under its own.
            }
            // From here on the file is no longer given up on: its result
            // is known, and a file that took its name after all is late.
            Late late;
            {
                std::lock_guard finished(s.lock);
                s.finished = job.seq;
                if (result != RunFileResult::Written)
                    s.failedRun = job.runToken;
                else if (s.givenUp == job.seq && !s.abandoned)
                    late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.givenUpAt);
            }
            std::lock_guard calling(s.doneLock);
            if (s.callbacks) {
                try {
                    job.done(result, start, late);
                } catch (...) {
                    // The file's result is known; the next files go on.
                }
            }
        }

        hold.lock();
        s.finished = job.seq;
        s.done = job.seq;
        s.writing = false;
        s.jobs.pop_front();
        s.changed.notify_all();
    }
}
