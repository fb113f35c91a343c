#include "export/report_folder.h"

#include "net/http_path.h"
#include "platform/open_folder.h"
#include "platform/regular_file.h"

std::optional<std::string> ReportFolderRefusal(const std::string& realFolder, const std::string& realRoot,
                                               const std::string& realTemplates)
{
    if (realFolder.empty() || realFolder == realRoot || !IsPathBelow(realFolder, realRoot))
        return "not inside the web root";
    if (realTemplates.empty())
        return std::nullopt;
    if (realFolder == realTemplates)
        return "the template folder";
    if (IsPathBelow(realTemplates, realFolder))
        return "a folder holding the template folder";
    return std::nullopt;
}

std::optional<std::string> ReportFolderRefusal(const COpenFolder& folder, const std::string& root)
{
    return ReportFolderRefusal(folder.RealPath(), ResolvePath(root),
                               ResolvePath(root + "/" + kTemplateFolder));
}
