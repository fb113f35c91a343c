// COrvaneMinicrate::WriteRunFile: the run data file of the current event in
// the data folder.
#include "acquisition/orvane_minicrate.h"

#include "core/log.h"
#include "core/utf_convert.h"

bool COrvaneMinicrate::WriteRunFile()
{
    const uint32_t run = run_number;
    const uint32_t event = eventindex;
    const std::wstring path = datafolder + L"/" + RunFileName(run, event);
    switch (WriteRunDataFile(WideToUtf8Lossy(path), run, event, records)) {
    case RunFileResult::Written:
        return true;
    case RunFileResult::CreateFailed:
        LogPrintf(L"FATAL Create file %s ERROR\n", path);
        return false;
    case RunFileResult::WriteFailed:
        LogPrintf(L"FATAL Write file %s ERROR: file removed\n", path);
        return false;
    }
    return false;
}
