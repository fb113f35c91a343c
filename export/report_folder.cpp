/*
 * Decides whether a folder may take reports by comparing resolved paths as text. The overload for
 * an open folder resolves the configured paths and the log's folder, then hands them to the one
 * that judges. That one first asks for a place inside the web root, then passes each kept folder
 * to Holds, and the first refusal found is the answer.
 */
#include "export/report_folder.h"

#include "core/log.h"
#include "net/http_path.h"
#include "platform/open_folder.h"
#include "platform/regular_file.h"

namespace {

// Why the folder is, or holds, the kept one; nothing when neither.
std::optional<std::string> Holds(const std::string& realFolder, const std::string& realKept, const char* kept)
{
    if (realKept.empty())
        return std::nullopt;
    if (realFolder == realKept)
        return std::string("the ") + kept;
    // Only this direction refuses: with /w/a/data kept, /w/a is refused, but /w/a/data/out is not.
    if (IsPathBelow(realKept, realFolder))
        return std::string("a folder holding the ") + kept;
    return std::nullopt;
}

} // namespace

std::optional<std::string> ReportFolderRefusal(const std::string& realFolder, const std::string& realRoot,
                                               const std::string& realTemplates, const std::string& realData,
                                               const std::string& realLog)
{
    // An empty realFolder counts as outside the root, so a folder without a resolved path is
    // refused.
    if (realFolder.empty() || realFolder == realRoot || !IsPathBelow(realFolder, realRoot))
        return "not inside the web root";
    if (std::optional<std::string> refusal = Holds(realFolder, realTemplates, "template folder"))
        return refusal;
    if (std::optional<std::string> refusal = Holds(realFolder, realData, "data folder"))
        return refusal;
    return Holds(realFolder, realLog, "log folder");
}

std::optional<std::string> ReportFolderRefusal(const COpenFolder& folder, const std::string& root,
                                               const std::string& dataFolder)
{
    // "Tovrin.log" alone: the log is in the current folder.
    const std::string& log = g_LogFile->Path();
    const size_t slash = log.rfind('/');
    // The slash is kept so that a log directly in "/" gives "/" and not an empty path, which would
    // mean there is no log folder.
    const std::string logFolder = slash == std::string::npos ? std::string(".") : log.substr(0, slash + 1);
    return ReportFolderRefusal(folder.RealPath(), ResolvePath(root), ResolvePath(root + "/" + kTemplateFolder),
                               dataFolder.empty() ? std::string() : ResolvePath(dataFolder), ResolvePath(logFolder));
}
