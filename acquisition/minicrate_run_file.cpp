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
    m_fileWriter.TakeRecords(records, recordwords);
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

void COrvaneMinicrate::WaitRunFileBeforeLast()
{
    m_fileWriter.WaitForNextCopy();
}

void COrvaneMinicrate::WaitRunFiles()
{
    m_fileWriter.Wait();
}
