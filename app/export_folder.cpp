#include "app/export_folder.h"

#include "core/json.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"
#include "net/http_path.h"
#include "platform/open_folder.h"
#include "platform/regular_file.h"

#include <exception>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Strictly below the web root: the HTTP server hands out nothing else, and
// a link that makes "out" the root itself would take the page and the
// templates with the reports.
bool InsideWebRoot(const std::string& realFolder, const std::string& realRoot)
{
    return realFolder != realRoot && IsPathBelow(realFolder, realRoot);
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
    const std::string folder = root + "/out/";
    // Held open from the check to the last removal, so the folder checked is
    // the folder emptied, whatever its path comes to name meanwhile.
    COpenFolder out;
    if (out.Open(folder) != COpenFolder::Opened)
        return;
    if (!InsideWebRoot(out.RealPath(), ResolvePath(root))) {
        LogPrintf(L"WARNING: report folder %s leads to %s, not inside the web root: nothing removed\n",
                  LogText(folder), LogText(out.RealPath()));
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
