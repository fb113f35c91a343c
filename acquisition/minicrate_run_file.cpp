// COrvaneMinicrate::WriteRunFile: the run data file of the current event in
// the data folder.
#include "acquisition/orvane_minicrate.h"

#include "core/log.h"
#include "core/utf_convert.h"

bool COrvaneMinicrate::WriteRunFile()
{
    const std::wstring path = datafolder + L"/" + RunFileName(run_number, eventindex);
    switch (WriteRunDataFile(WideToUtf8Lossy(path), run_number, eventindex, records)) {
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
