// COrvaneMinicrate's run data files: the file of the current event in the
// data folder, written at once or, by the acquisition thread, on the writer
// thread while the next event is read.
#include "acquisition/orvane_minicrate.h"

#include "core/log.h"
#include "core/log_text.h"
#include "core/utf_convert.h"
#include "platform/open_folder.h"

#include <limits>
#include <system_error>
#include <vector>

namespace {
// The removal of unfinished files is of no run.
constexpr uint64_t kNoRun = std::numeric_limits<uint64_t>::max();
}

void COrvaneMinicrate::LogRunFileFailure(RunFileResult result, const std::wstring& path)
{
    switch (result) {
    case RunFileResult::Written:
    case RunFileResult::GivenUp: // logged as it was given up on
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
    // After what the writer was given: the removal of unfinished files
    // would take this one's temporary file for one of them.
    WaitRunFiles();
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
        [this, path = std::move(path), runOn](RunFileResult result, uint64_t startNs, RunFileWriter::Late late) {
            NotePhase(DaqPhaseTimes::FileWrite, startNs);
            // Its data, kept: told after the line that gave it up, which is
            // written under the hardware lock.
            if (late) {
                std::lock_guard hold(hwlock);
                LogPrintf(L"WARNING Run file %s written after all, %g s late\n", LogText(path),
                    double(late->count()) / 1000.0);
                return;
            }
            // A file given up on has ended its run as it was.
            if (result == RunFileResult::Written || result == RunFileResult::GivenUp)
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
    // Given up on and its run ended in one step: a Stop that looks at the
    // run finds it either on with the file still open, or ended by it.
    std::lock_guard hold(hwlock);
    if (!m_fileWriter.GiveUp(file))
        return;
    LogPrintf(L"FATAL Write file %s ERROR: still being written after %g s\n", LogText(file.path),
        double(m_fileWriter.Bound().count()) / 1000.0);
    EndRunAfterFileFailure(file.runToken);
}

void COrvaneMinicrate::GiveUpOverdueRunFile()
{
    if (const std::optional<RunFileWriter::File> file = m_fileWriter.Writing())
        if (file->overdue && RunOn() == file->runToken)
            GiveUpRunFile(*file);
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

void COrvaneMinicrate::RemoveUnfinishedRunFiles()
{
    // On the writer thread, before any file: it may wait on the file
    // system as a write does.
    const std::wstring folder = datafolder;
    m_fileWriter.After(WideToUtf8Lossy(folder), kNoRun, [folder] {
        COpenFolder open;
        std::vector<std::string> names;
        if (open.Open(WideToUtf8Lossy(folder)) != COpenFolder::Opened || !open.List(names))
            return;
        for (const std::string& name : names) {
            if (!IsRunFileTemporaryName(name))
                continue;
            const std::optional<COpenFolder::EntryKind> kind = open.Kind(name);
            if (!kind || *kind == COpenFolder::NoEntry)
                continue;
            const std::wstring path = folder + L"/" + Utf8ToWideLossy(name);
            // A link, a folder or a FIFO is no file a write left: not ours to remove.
            if (*kind != COpenFolder::RegularEntry)
                LogPrintf(L"WARNING Unfinished run file %s kept: not a regular file\n", LogText(path));
            else if (const std::error_code ec = open.Remove(name))
                LogPrintf(L"WARNING Unfinished run file %s not removed: %s\n", LogText(path), LogText(ec.message()));
            else
                LogPrintf(L"WARNING Unfinished run file %s removed\n", LogText(path));
        }
    });
}

void COrvaneMinicrate::SetRunFileWrite(RunFileWriter::Write write)
{
    m_fileWriter.SetWrite(std::move(write));
}

void COrvaneMinicrate::SetRunFileBound(std::chrono::milliseconds bound)
{
    m_fileWriter.SetBound(bound);
}
