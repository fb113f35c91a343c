// The folder that reports are written into and that the shutdown empties:
// one rule for both.
#pragma once

#include <optional>
#include <string>

class COpenFolder;

// Below the web root, where the report templates are.
inline constexpr char kTemplateFolder[] = "template";

// Why a folder cannot take reports, judged on resolved paths; nothing when
// it can. It must lie strictly inside the web root (the HTTP server hands
// out nothing else, and the root itself would take the page along when the
// shutdown empties it) and be neither the template folder nor the data
// folder nor the log's folder nor one that holds any of them (the reports
// would sit among the templates, the run files or the log, and the shutdown
// would take them along). An empty realTemplates, realData or realLog:
// there is no such folder.
std::optional<std::string> ReportFolderRefusal(const std::string& realFolder, const std::string& realRoot,
                                               const std::string& realTemplates, const std::string& realData,
                                               const std::string& realLog);

// The same for a folder held open, the web root, its template folder, the
// data folder (a path as configured) and the process log's folder resolved
// now. The open folder is what is then written or emptied, so the folder
// judged is the one used.
std::optional<std::string> ReportFolderRefusal(const COpenFolder& folder, const std::string& root,
                                               const std::string& dataFolder);
