#include "app/export_folder.h"

#include "core/bounded_jobs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"
#include "export/report_folder.h"
#include "platform/open_folder.h"

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

void EmptyReportFolder(const std::string& root, const std::string& data)
{
    const std::string folder = root + "/out/";
    // Held open from the check to the last removal, so the folder checked is
    // the folder emptied, whatever its path comes to name meanwhile.
    COpenFolder out;
    if (out.Open(folder) != COpenFolder::Opened)
        return;
    if (const std::optional<std::string> refusal = ReportFolderRefusal(out, root, data)) {
        LogPrintf(L"WARNING: report folder %s leads to %s, %s: nothing removed\n", LogText(folder),
                  LogText(out.RealPath()), Utf8ToWideLossy(*refusal));
        return;
    }
    std::vector<std::string> names;
    if (!out.List(names)) {
        LogPrintf(L"WARNING: report folder %s not emptied: its entries cannot be read\n", LogText(folder));
        return;
    }
    for (const std::string& name : names)
        if (const std::error_code ec = out.Remove(name))
            LogPrintf(L"WARNING: %s not removed: %s\n", LogText(folder + name), LogText(ec.message()));
}

} // namespace

void CleanExportFolder(const CJson& config)
{
    std::string root;
    try {
        root = WideToUtf8Lossy(ExpandEnvVars(std::wstring(config.GetAt("WebRootDir"))));
    } catch (const std::exception& e) {
        LogPrintf(L"WARNING: report folder not emptied: %s\n", LogText(e.what()));
        return;
    }
    // The run files are kept whatever "out" leads to; a data folder that is
    // not set names none.
    std::string data;
    if (const CJson& setting = config.GetAt("DataFolder"); setting.type == CJson::JSON_STRING)
        data = WideToUtf8Lossy(ExpandEnvVars(std::wstring(setting)));
    // A web root that stops answering holds the removals, not the end of
    // the program: they go on alone past the bound.
    BoundedJobs removals;
    try {
        if (!removals.Run([root, data](const BoundedJobs::Commit&) { EmptyReportFolder(root, data); }))
            LogPrintf(L"WARNING: report folder %s not emptied within %g s\n", LogText(root + "/out/"),
                      double(removals.Bound().count()) / 1000.0);
    } catch (const std::exception& e) {
        LogPrintf(L"WARNING: report folder not emptied: %s\n", LogText(e.what()));
    }
}
