#include "acquisition/run_file_writer.h"

#include "platform/clock.h"
#include "platform/file.h"

RunFileWriter::RunFileWriter()
{
    for (Copy& c : m_copies)
        c.records.resize(kCrateSlots);
}

RunFileWriter::~RunFileWriter()
{
    Wait();
}

void RunFileWriter::WaitForNextCopy()
{
    const Copy& copy = m_copies[m_next];
    if (copy.written.valid())
        copy.written.wait();
}

void RunFileWriter::TakeRecords(const std::vector<BOARDRECORD>& records, const RecordWords* words)
{
    WaitForNextCopy();
    Copy& copy = m_copies[m_next];
    for (uint32_t s = 0; s < kCrateSlots && s < records.size(); ++s)
        CopyRecordForFile(copy.records[s], copy.words[s], records[s], words[s]);
}

void RunFileWriter::Start(std::string path, uint32_t run, uint32_t event, uint64_t runToken, Done done)
{
    Copy& copy = m_copies[m_next];
    m_next = 1 - m_next;
    auto write = [this, &copy, path = std::move(path), run, event, runToken, done = std::move(done)] {
        if (m_failedRun == runToken)
            return false;
        const uint64_t start = MonotonicNs();
        RunFileResult result = RunFileResult::WriteFailed;
        try {
            result = WriteRunRecords(path, run, event, copy.records);
        } catch (...) {
            // Nobody reads this job's future: a failure, as a failed write.
            RemoveFile(path);
        }
        if (result != RunFileResult::Written)
            m_failedRun = runToken;
        done(result, start);
        return result == RunFileResult::Written;
    };
    copy.written = m_thread.Run(WorkerThread::Job(std::move(write))).share();
    std::lock_guard hold(m_lastLock);
    m_last = copy.written;
}

void RunFileWriter::Wait()
{
    std::shared_future<bool> last;
    {
        std::lock_guard hold(m_lastLock);
        last = m_last;
    }
    if (last.valid())
        last.wait();
}
