/*
 * Feeds JSON configurations to the functions that read the host list, write the port object for
 * clients, build the browser command and empty the report folder, and compares results and log
 * lines with fixed expectations. A configuration comes either from text through Config or, when a
 * path is known only at run time, from members set through GetAt. Where a log line is expected, a
 * LogTail is opened before the call and searched after it. The folder tests work on real
 * directories below TestTmpDir and remove their own root before and after, so a run that was cut
 * short does not disturb the next.
 */
#include "app/export_folder.h"
#include "app/server_settings.h"

#include "core/json.h"

#include "tests/support/log_tail.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A parse failure is reported with the parser's error text but does not end the test: ASSERT_TRUE
// cannot be used in a function that returns a value. The caller then goes on with whatever the
// failed parse left.
CJson Config(const char* text)
{
    CJson config;
    EXPECT_TRUE(config.Parse(text)) << config.error;
    return config;
}

// The stream is a temporary, so the file is written out and closed at the end of the statement and
// can be listed, read or removed right after. The parent folder must exist already, since opening
// a file does not create it.
void WriteFile(const fs::path& path, const std::string& bytes = "x")
{
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

TEST(AcceptHosts, TextFormsInOrderOthersSkippedWithALogLine)
{
    LogTail log;
    CJson config = Config(R"({"AcceptHosts": ["10.0.0.2", {"host": "a"}, "pc7.lab", 42, [1], null, true]})");
    // Elements 0, 2, 3 and 6 have a text form, so the number and the boolean become "42" and
    // "true". The object, the array and the null have none.
    EXPECT_EQ(AcceptHostsOf(config), (std::vector<std::string>{"10.0.0.2", "pc7.lab", "42", "true"}));
    // The log counts positions in the configured list from 0, not in the result: the object is
    // element 1, the array 4 and the null 5.
    for (int skipped : {1, 4, 5})
        EXPECT_TRUE(log.Contains("WARNING: AcceptHosts element " + std::to_string(skipped)
                                 + " is not a host name: skipped\n"))
            << log.Text();
    EXPECT_FALSE(log.Contains("element 0 "));
}

// A missing key, an empty array and null give an empty vector, which stands for no restriction.
// That differs from the nullopt of a refused list in the next test, so a caller has to tell the
// two apart and not just ask whether there are hosts.
TEST(AcceptHosts, NoListAcceptsEveryHost)
{
    for (const char* text : {R"({})", R"({"AcceptHosts": []})", R"({"AcceptHosts": null})"})
        EXPECT_EQ(AcceptHostsOf(Config(text)), std::vector<std::string>{}) << text;
}

// A list that was meant to restrict the hosts but names none must not open
// the servers to all of them.
TEST(AcceptHosts, AListWithoutAHostNameIsRefused)
{
    // The first three values are of the wrong kind as a whole. The last two are arrays in which
    // each element is skipped, so nothing is left; they get a different log line.
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {R"({"AcceptHosts": "10.0.0.2"})", "AcceptHosts is not a list of host names\n"},
        {R"({"AcceptHosts": {"host": "10.0.0.2"}})", "AcceptHosts is not a list of host names\n"},
        {R"({"AcceptHosts": 7})", "AcceptHosts is not a list of host names\n"},
        {R"({"AcceptHosts": [{"host": "10.0.0.2"}]})", "AcceptHosts holds no host name\n"},
        {R"({"AcceptHosts": [null, ["10.0.0.2"]]})", "AcceptHosts holds no host name\n"},
    };
    for (const auto& c : cases) {
        // Made anew for each case because several cases expect the same line, and an earlier one
        // must not satisfy a later one.
        LogTail log;
        EXPECT_EQ(AcceptHostsOf(Config(c.text)), std::nullopt) << c.text;
        EXPECT_TRUE(log.Contains(c.line)) << c.text << log.Text();
    }
}

// The comparison is exact, so a blank or a line end added to the text fails here. 65535 is the
// highest port and must not come out negative or cut short.
TEST(WsConfig, CompactObjectWithThePort)
{
    EXPECT_EQ(WsConfigText(4444), R"({"wsport":4444})");
    EXPECT_EQ(WsConfigText(65535), R"({"wsport":65535})");
}

TEST(OpenBrowser, OnlyWhenTrueAndADisplayIsThere)
{
    struct Case {
        const char* config;
        bool display;
        std::optional<std::wstring> command;
    } cases[] = {
        {R"({"OpenBrowser": true, "httpport": 8080})", true, L"xdg-open http://localhost:8080"},
        {R"({"OpenBrowser": true, "httpport": 80})", true, L"xdg-open http://localhost"},
        {R"({"OpenBrowser": true, "httpport": 65535})", true, L"xdg-open http://localhost:65535"},
        {R"({"OpenBrowser": true, "httpport": 8080})", false, std::nullopt},
        {R"({"OpenBrowser": false, "httpport": 8080})", true, std::nullopt},
        {R"({"OpenBrowser": "yes", "httpport": 8080})", true, std::nullopt},
        {R"({"OpenBrowser": 1, "httpport": 8080})", true, std::nullopt},
        {R"({"httpport": 8080})", true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BrowserCommandLine(Config(c.config), c.display), c.command) << c.config << " " << c.display;
}

// Cleaning covers the direct entries of "out", hidden files and empty folders included, but does
// not descend: "full" keeps its file and therefore stays.
TEST(CleanExportFolder, EmptiesTheReportFolderAndKeepsIt)
{
    const fs::path root = TestTmpDir() / "clean export";
    // Leftovers would add entries to the final list, and create_symlink fails when the link is
    // already there.
    fs::remove_all(root);
    const fs::path out = root / "webroot" / "out";
    fs::create_directories(out / "empty");
    fs::create_directories(out / "full");
    WriteFile(out / "full" / "kept.txt");
    WriteFile(out / "rms_0.xlsx");
    WriteFile(out / ".hidden");
    // A link goes, what it points to stays.
    WriteFile(root / "outside.txt", "outside");
    fs::create_symlink(root / "outside.txt", out / "link.txt");
    // This link leads back to the parent of the web root. Following it would reach outside.txt and
    // the tree being cleaned, so it must be removed as a link, like a file.
    fs::create_directory_symlink(root, out / "dirlink");

    LogTail log;
    CJson config;
    config.GetAt("WebRootDir") = (root / "webroot").string();
    CleanExportFolder(config);

    std::vector<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(out))
        left.push_back(e.path().filename().string());
    // A folder that is not empty cannot be removed: it stays, logged, and
    // the rest is removed all the same.
    EXPECT_EQ(left, std::vector<std::string>{"full"});
    EXPECT_TRUE(fs::exists(out / "full" / "kept.txt"));
    EXPECT_EQ(ReadFileBytes(root / "outside.txt"), "outside");
    // The comparison stops at the colon; the wording of the reason after it is left open.
    EXPECT_TRUE(log.Contains("WARNING: " + (out / "full").string() + " not removed: ")) << log.Text();
    fs::remove_all(root);
}

// Three configurations give no folder to clean: no WebRootDir, one that is an array and so no
// path, and a web root without "out". The last must neither create "out" nor touch files that lie
// in the web root itself.
TEST(CleanExportFolder, NothingToDoWithoutTheFolder)
{
    const fs::path root = TestTmpDir() / "clean export missing";
    fs::remove_all(root);
    fs::create_directories(root);
    WriteFile(root / "keep.txt");
    LogTail log;
    for (const char* text : {R"({})", R"({"WebRootDir": [1]})"}) {
        CJson config = Config(text);
        CleanExportFolder(config);
    }
    CJson config;
    config.GetAt("WebRootDir") = root.string();
    CleanExportFolder(config);
    EXPECT_TRUE(fs::exists(root / "keep.txt"));
    EXPECT_FALSE(fs::exists(root / "out"));
    fs::remove_all(root);
}

TEST(CleanExportFolder, WebRootThroughAVariable)
{
    const fs::path root = TestTmpDir() / "clean export variable";
    fs::remove_all(root);
    fs::create_directories(root / "out");
    WriteFile(root / "out" / "wave_3.xlsx");
    // The %NAME% in WebRootDir is replaced from the environment during the call, so the variable
    // has to be set before it. It is unset afterwards because the environment is shared by the
    // tests of this process.
    setenv("TOVRIN_CLEAN_TEST_ROOT", root.c_str(), 1);
    CJson config;
    config.GetAt("WebRootDir") = "%TOVRIN_CLEAN_TEST_ROOT%";
    CleanExportFolder(config);
    // is_empty throws for a path that does not exist, so this also shows that "out" itself was
    // kept.
    EXPECT_TRUE(fs::is_empty(root / "out"));
    unsetenv("TOVRIN_CLEAN_TEST_ROOT");
    fs::remove_all(root);
}

// Where links lead the report folder: only a folder strictly inside the web
// root, once both are resolved, that is not the template folder is emptied;
// anything else is logged and left.
TEST(CleanExportFolder, ThroughLinksOnlyAFolderInsideTheWebRoot)
{
    const fs::path base = TestTmpDir() / "clean export links";
    // A web root below base whose "out" is a link with that text to the
    // folder made.
    auto outLinked = [&](const fs::path& text, const fs::path& made) {
        fs::create_directories(base / "webroot");
        fs::create_directories(made);
        // The link stores the text unchanged, and a relative one counts from the folder the link
        // lies in: "../elsewhere" starts at webroot and reaches base/elsewhere. That is why the
        // real path is passed separately.
        fs::create_directory_symlink(text, base / "webroot" / "out");
        return base / "webroot";
    };
    // The lambdas capture base by reference and run later, in the loop, after base has been wiped.
    // Both reports and data are relative to base; the default data folder is not created and lies
    // beside webroot, so it plays no part in the cases that do not name another.
    struct Case {
        const char* name;
        // Makes the runtime below base; the configured web root.
        std::function<fs::path()> make;
        // The folder that "out" leads to.
        const char* reports;
        // Why it is left; nullptr: emptied.
        const char* refusal;
        // The data folder, below base.
        const char* data = "data";
    } cases[] = {
        {"out a link out of the web root", [&] { return outLinked(base / "elsewhere", base / "elsewhere"); },
         "elsewhere", "not inside the web root"},
        {"out a relative link out of the web root", [&] { return outLinked("../elsewhere", base / "elsewhere"); },
         "elsewhere", "not inside the web root"},
        {"out a link to the web root itself", [&] { return outLinked(".", base / "webroot"); }, "webroot",
         "not inside the web root"},
        {"out a link to the template folder", [&] { return outLinked("template", base / "webroot" / "template"); },
         "webroot/template", "the template folder"},
        {"the template folder a link into out",
         [&] {
             // "kept" is an empty folder, which cleaning would remove, and the template link would
             // then lead nowhere. The template folder therefore has to be resolved too, not just
             // "out".
             fs::create_directories(base / "webroot" / "out" / "kept");
             fs::create_directory_symlink("out/kept", base / "webroot" / "template");
             return base / "webroot";
         },
         "webroot/out", "a folder holding the template folder"},
        {"out a link to the data folder", [&] { return outLinked("data", base / "webroot" / "data"); },
         "webroot/data", "the data folder", "webroot/data"},
        {"the data folder below out",
         [&] {
             // "runs" is empty and would go like other empty folders; this case names it as the
             // data folder, so "out" has to be left.
             fs::create_directories(base / "webroot" / "out" / "runs");
             return base / "webroot";
         },
         "webroot/out", "a folder holding the data folder", "webroot/out/runs"},
        {"out a link to a folder inside the web root",
         [&] { return outLinked(base / "webroot" / "reports", base / "webroot" / "reports"); }, "webroot/reports",
         nullptr},
        {"the web root reached through a link",
         [&] {
             // Here webroot itself is the link. "out" resolves to base/real/out, which lies inside
             // the web root only when webroot is resolved to base/real as well.
             fs::create_directories(base / "real" / "out");
             fs::create_directory_symlink(base / "real", base / "webroot");
             return base / "webroot";
         },
         "real/out", nullptr},
        {"the web root through a link, out a link into it",
         [&] {
             // Two links follow each other: webroot leads to real, and "out" in it leads to its
             // neighbour reports, so real/reports is the folder to empty.
             fs::create_directories(base / "real" / "reports");
             fs::create_directory_symlink(base / "real", base / "webroot");
             fs::create_directory_symlink("reports", base / "real" / "out");
             return base / "webroot";
         },
         "real/reports", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        // Has to run before the files below are written, since it creates the folder they go into.
        const fs::path root = c.make();
        const fs::path reports = base / c.reports;
        WriteFile(reports / "rms_0.xlsx", "report");
        WriteFile(base / "outside.txt", "outside");
        fs::create_symlink(base / "outside.txt", reports / "link.txt");
        // Besides the two entries just made, the list holds what make left there, such as the
        // "out" link itself when the reports folder is the web root.
        std::vector<std::string> before;
        for (const fs::directory_entry& e : fs::directory_iterator(reports))
            before.push_back(e.path().filename().string());
        // Directory iteration has no specified order, so both lists are sorted before they are
        // compared.
        std::sort(before.begin(), before.end());

        LogTail log;
        CJson config;
        config.GetAt("WebRootDir") = root.string();
        config.GetAt("DataFolder") = (base / c.data).string();
        CleanExportFolder(config);

        std::vector<std::string> left;
        for (const fs::directory_entry& e : fs::directory_iterator(reports))
            left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        // A refusal is all or nothing: the entries are the same as before. Otherwise the folder is
        // empty but still there, as directory_iterator would have thrown on a missing one.
        EXPECT_EQ(left, c.refusal ? before : std::vector<std::string>{});
        EXPECT_EQ(ReadFileBytes(base / "outside.txt"), "outside");
        // The line names both ends: the web root as configured, with /out/ added, and the folder
        // reached. The latter goes through canonical because the temporary folder may itself lie
        // below a link.
        if (c.refusal)
            EXPECT_TRUE(log.Contains("WARNING: report folder " + root.string() + "/out/ leads to " +
                                     fs::canonical(reports).string() + ", " + c.refusal + ": nothing removed\n"))
                << log.Text();
        else
            EXPECT_FALSE(log.Contains("WARNING")) << log.Text();
    }
    fs::remove_all(base);
}
