// COrvaneMinicrate's run data files: the file of the current event in the
// data folder, written at once or, by the acquisition thread, on the writer
// thread while the next event is read.
#include "acquisition/orvane_minicrate.h"

#include "core/log.h"
#include "core/log_text.h"
#include "core/utf_convert.h"

void COrvaneMinicrate::LogRunFileFailure(RunFileResult result, const std::wstring& path)
{
    switch (result) {
    case RunFileResult::Written:
        break;
    case RunFileResult::CreateFailed:
        LogPrintf(L"FATAL Create file %s ERROR\n", LogText(path));
        break;
    case RunFileResult::WriteFailed:
        LogPrintf(L"FATAL Write file %s ERROR: file removed\n", LogText(path));
        break;
    }
}

bool COrvaneMinicrate::WriteRunFile()
{
    const uint32_t run = run_number;
    const uint32_t event = eventindex;
    const std::wstring path = datafolder + L"/" + RunFileName(run, event);
    const RunFileResult result = WriteRunDataFile(WideToUtf8Lossy(path), run, event, records);
    LogRunFileFailure(result, path);
    return result == RunFileResult::Written;
}

void COrvaneMinicrate::QueueRunFile(uint64_t runOn)
{
    // The turn reads an event only once the copy is free or its file was
    // given up on, which ended that run: an event of a run on always finds
    // the copy free, else it would have no file.
    if (!m_fileWriter.TakeRecords(records, recordwords)) {
        if (const std::optional<RunFileWriter::File> file = m_fileWriter.NextCopyFile())
            GiveUpRunFile(*file);
        EndRunAfterFileFailure(runOn);
        return;
    }
    // Under the hardware lock, so that once EndRun has returned no file of
    // that run is started and WaitRunFiles waits for the last one.
    std::lock_guard hold(hwlock);
    if (!running || runs_ended != runOn)
        return;
    const uint32_t run = run_number;
    const uint32_t event = eventindex;
    std::wstring path = datafolder + L"/" + RunFileName(run, event);
    std::string file = WideToUtf8Lossy(path);
    m_fileWriter.Start(std::move(file), run, event, runOn,
        [this, path = std::move(path), runOn](RunFileResult result, uint64_t startNs) {
            NotePhase(DaqPhaseTimes::FileWrite, startNs);
            if (result == RunFileResult::Written)
                return;
            LogRunFileFailure(result, path);
            EndRunAfterFileFailure(runOn);
        });
}

bool COrvaneMinicrate::RunFileBeforeLastDone()
{
    std::optional<RunFileWriter::File> file = m_fileWriter.NextCopyFile();
    // Nothing waits on a file whose run is over: no file is written for
    // the events read now.
    if (!file || RunOn() != file->runToken)
        return true;
    // Woken as the file ends, so that a busy run reads on at once.
    if (m_fileWriter.WaitNextCopy(kRunFileSlice))
        return true;
    file = m_fileWriter.NextCopyFile();
    if (!file)
        return true;
    if (!file->overdue)
        return false;
    GiveUpRunFile(*file);
    return true;
}

void COrvaneMinicrate::GiveUpRunFile(const RunFileWriter::File& file)
{
    LogPrintf(L"FATAL Write file %s ERROR: still being written after %g s\n", LogText(file.path),
        double(m_fileWriter.Bound().count()) / 1000.0);
    m_fileWriter.FailRun(file.runToken);
    EndRunAfterFileFailure(file.runToken);
}

bool COrvaneMinicrate::WaitRunFiles(const wchar_t* who)
{
    if (m_fileWriter.Wait())
        return true;
    if (who)
        if (const std::optional<RunFileWriter::File> file = m_fileWriter.Writing())
            LogPrintf(L"WARNING %s: run file %s is still being written\n", who, LogText(file->path));
    return false;
}

std::optional<std::string> COrvaneMinicrate::RunFileStillWritten()
{
    if (WaitRunFiles())
        return std::nullopt;
    const std::optional<RunFileWriter::File> file = m_fileWriter.Writing();
    if (!file)
        return std::nullopt;
    return file->path;
}

void COrvaneMinicrate::SetRunFileWrite(RunFileWriter::Write write)
{
    m_fileWriter.SetWrite(std::move(write));
}

void COrvaneMinicrate::SetRunFileBound(std::chrono::milliseconds bound)
{
    m_fileWriter.SetBound(bound);
}
