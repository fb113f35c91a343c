// The one rule for the report folder, on resolved paths: strictly inside the
// web root, neither the template folder nor the data folder nor the log's
// folder nor a folder that holds any of them.
#include "export/report_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ReportFolderRefusal, Table)
{
    const std::string outside = "not inside the web root";
    const std::string templates = "the template folder";
    const std::string holding = "a folder holding the template folder";
    const std::string data = "the data folder";
    const std::string holdingData = "a folder holding the data folder";
    const std::string log = "the log folder";
    const std::string holdingLog = "a folder holding the log folder";
    struct Case {
        const char* folder;
        const char* root;
        const char* templates;
        std::optional<std::string> refusal;
        const char* data = "/w/data";
        const char* log = "/w/tmp";
    } cases[] = {
        {"/w/root/out", "/w/root", "/w/root/template", std::nullopt},
        {"/w/root/a/b", "/w/root", "/w/root/template", std::nullopt},
        {"/w/root/templates", "/w/root", "/w/root/template", std::nullopt},
        // Below the template folder: no template goes with its reports.
        {"/w/root/template/reports", "/w/root", "/w/root/template", std::nullopt},
        {"/w/root", "/w/root", "/w/root/template", outside},
        {"/w/rootx/out", "/w/root", "/w/root/template", outside},
        {"/w", "/w/root", "/w/root/template", outside},
        {"/", "/w/root", "/w/root/template", outside},
        {"/elsewhere", "/w/root", "/w/root/template", outside},
        {"", "/w/root", "/w/root/template", outside},
        // The web root could not be resolved.
        {"/w/root/out", "", "/w/root/template", outside},
        {"/w/root/template", "/w/root", "/w/root/template", templates},
        // The template folder a link: judged where it leads.
        {"/w/root/out", "/w/root", "/w/root/out/kept", holding},
        {"/w/root/out", "/w/root", "/w/root/out", templates},
        {"/w/root/out", "/w/root", "/t", std::nullopt},
        {"/w/root/out", "/w/root", "/w/root/outer", std::nullopt},
        // No template folder.
        {"/w/root/out", "/w/root", "", std::nullopt},
        {"/w/root", "/w/root", "", outside},
        // The file system's root as the web root.
        {"/out", "/", "/template", std::nullopt},
        {"/", "/", "/template", outside},
        {"/template", "/", "/template", templates},
        // The run files are never among the reports.
        {"/w/root/runs", "/w/root", "/w/root/template", data, "/w/root/runs"},
        {"/w/root/out", "/w/root", "/w/root/template", holdingData, "/w/root/out/runs"},
        {"/w/root/out", "/w/root", "/w/root/template", std::nullopt, "/w/root/outruns"},
        {"/w/root/out", "/w/root", "/w/root/template", std::nullopt, ""},
        // Both kept folders: the templates are named first.
        {"/w/root/out", "/w/root", "/w/root/out", templates, "/w/root/out"},
        // The log is never among the reports.
        {"/w/root/logs", "/w/root", "/w/root/template", log, "/w/data", "/w/root/logs"},
        {"/w/root/out", "/w/root", "/w/root/template", holdingLog, "/w/data", "/w/root/out/tmp"},
        {"/w/root/out", "/w/root", "/w/root/template", std::nullopt, "/w/data", "/w/root/outlog"},
        {"/w/root/out", "/w/root", "/w/root/template", std::nullopt, "/w/data", ""},
        // The data and the log in one folder: the data folder is named.
        {"/w/root/out", "/w/root", "/w/root/template", data, "/w/root/out", "/w/root/out"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReportFolderRefusal(c.folder, c.root, c.templates, c.data, c.log), c.refusal)
            << c.folder << " in " << c.root << ", templates " << c.templates << ", data " << c.data << ", log "
            << c.log;
}

} // namespace
