#include "app/export_folder.h"

#include "core/json.h"
#include "core/log.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

void CleanExportFolder(const CJson& config)
{
    std::string folder;
    std::vector<std::string> names;
    try {
        folder = WideToUtf8Lossy(ExpandEnvVars(std::wstring(config.GetAt("WebRootDir")))) + "/out/";
        if (ListFolderFilesA(folder.c_str(), names) < 0)
            return;
    } catch (const std::exception& e) {
        LogPrintf(L"WARNING: report folder not emptied: %s\n", Utf8ToWideLossy(e.what()));
        return;
    }
    for (const std::string& name : names) {
        // A link is removed itself, never what it points to.
        std::error_code ec;
        std::filesystem::remove(folder + name, ec);
        if (ec)
            LogPrintf(L"WARNING: %s not removed: %s\n", Utf8ToWideLossy(folder + name), Utf8ToWideLossy(ec.message()));
    }
}
