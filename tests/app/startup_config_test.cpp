/*
 * Checks the steps that turn a command line into a configuration file name, read a folder setting,
 * complete the server settings and look for a folder. Most expectations are tables of input and
 * result, and a refused input must also leave its line in the log. Paths and arguments are written
 * as UTF-8 and converted by Wide, since the functions under test work with wide text. Files and
 * environment variables are set up inside the test that needs them.
 */
#include "app/startup_config.h"

#include "core/json.h"
#include "core/utf_convert.h"

#include "tests/support/log_tail.h"
#include "tests/support/test_files.h"
#include "tests/support/wide_args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Takes UTF-8 without a zero byte, because the text is handed over as a C string and would end
// there.
std::wstring Wide(const std::string& s)
{
    std::wstring w;
    Utf8ToWide(s.c_str(), w);
    return w;
}

// The WideArgs object provides the argument array and so has to live until GetConfigFileName
// returns. An empty list stands for a start without even a program name.
std::wstring ConfigFileName(std::vector<std::wstring> args)
{
    WideArgs wide(std::move(args));
    return GetConfigFileName(wide.argc(), wide.argv());
}

CJson Parsed(const char* text)
{
    CJson doc;
    EXPECT_TRUE(doc.Parse(text)) << doc.error;
    return doc;
}

} // namespace

// The suffix is matched with its case and removed once: with.EXE gives with.EXE.config, and
// with.exe.exe gives with.exe.config.
TEST(GetConfigFileName, ArgumentProgramPathOrNameInTheCurrentFolder)
{
    const std::filesystem::path dir = TestTmpDir() / "prog dir";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "with.config") << "{}";
    std::ofstream(dir / "plain.config") << "{}";
    // A folder by that name counts as found as well, so the full path is returned for it and not
    // just the name.
    std::filesystem::create_directories(dir / "folder.config");
    const std::string d = dir.string();

    // args[0] is the program path; args[1], if there is one, is the answer and further words are
    // ignored. An empty args[1] still counts: {"tovrin", ""} gives an empty name, not
    // tovrin.config.
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        // An argument is taken as it is, whether or not the file exists.
        {{d + "/with.exe", "other.json"}, "other.json"},
        {{d + "/with.exe", "/no/such/file", "more"}, "/no/such/file"},
        {{"tovrin", ""}, ""},
        // .exe becomes .config, a name without it gets .config appended.
        {{d + "/with.exe"}, d + "/with.config"},
        {{d + "/plain"}, d + "/plain.config"},
        {{d + "/folder"}, d + "/folder.config"},
        // No such file: its name alone, in the current folder.
        {{d + "/missing.exe"}, "missing.config"},
        {{d + "/missing"}, "missing.config"},
        {{d + "/with.EXE"}, "with.EXE.config"},
        {{d + "/with.exe.exe"}, "with.exe.config"},
        // A bare name found through PATH.
        {{"tovrin_no_such_program"}, "tovrin_no_such_program.config"},
        // A backslash is part of a file name.
        {{d + "/a\\missing.exe"}, "a\\missing.config"},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> args;
        for (const std::string& a : c.args)
            args.push_back(Wide(a));
        EXPECT_EQ(ConfigFileName(args), Wide(c.expected)) << c.args[0];
    }
    // With no program name nothing stands before the suffix, so the suffix alone remains.
    EXPECT_EQ(ConfigFileName({}), L".config");
}

// The value is taken in its text form, so 12 and false pass as "12" and "false". An unset variable
// is replaced by nothing and a percent sign without a partner stays: "%TOVRIN_TEST_UNSET%/run
// 100%" gives "/run 100%". Keys are matched with their case.
TEST(ReadFolderSetting, TextFormExpandedOrRefused)
{
    setenv("TOVRIN_TEST_FOLDER", "/srv/d\xc3\xa4ta", 1);
    // Removed explicitly, since the environment the tests were started in could hold it.
    unsetenv("TOVRIN_TEST_UNSET");
    // The last two documents are refused for their bytes: 0xFF does not occur in UTF-8, and ED A0
    // 80 would encode a surrogate, which UTF-8 excludes. The parser lets both through, so the
    // check falls to ReadFolderSetting.
    struct Case {
        const char* doc;
        bool ok;
        std::wstring folder;
        const char* logged;
    } cases[] = {
        {R"({"DataFolder": "%TOVRIN_TEST_FOLDER%/run"})", true, L"/srv/d\u00e4ta/run", ""},
        {R"({"DataFolder": "%TOVRIN_TEST_UNSET%/run 100%"})", true, L"/run 100%", ""},
        {R"({"DataFolder": 12})", true, L"12", ""},
        {R"({"DataFolder": false})", true, L"false", ""},
        {R"({"datafolder": "/x"})", false, L"", "DataFolder not found in cfg\n"},
        {R"([1, 2])", false, L"", "DataFolder not found in cfg\n"},
        {R"({"DataFolder": null})", false, L"", "DataFolder in cfg is not a valid text\n"},
        {R"({"DataFolder": {"a": 1}})", false, L"", "DataFolder in cfg is not a valid text\n"},
        {R"({"DataFolder": ["/x"]})", false, L"", "DataFolder in cfg is not a valid text\n"},
        {"{\"DataFolder\": \"/x\xff\"}", false, L"", "DataFolder in cfg is not a valid text\n"},
        {"{\"DataFolder\": \"/x\xed\xa0\x80\"}", false, L"", "DataFolder in cfg is not a valid text\n"},
    };
    for (const Case& c : cases) {
        const CJson doc = Parsed(c.doc);
        LogTail log;
        std::wstring folder;
        EXPECT_EQ(ReadFolderSetting(doc, "DataFolder", folder), c.ok) << c.doc;
        // The folder is compared only after success; what a refusal leaves in it is not fixed
        // here.
        if (c.ok)
            EXPECT_EQ(folder, c.folder) << c.doc;
        else
            EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.doc << ": " << log.Text();
    }
    unsetenv("TOVRIN_TEST_FOLDER");
}

// A null member is filled where it stands and a missing one is added at the end. So httpport stays
// ahead of localhostonly in the first document, although its value is a default.
TEST(CompleteServerSettings, DefaultsWhereMissingOrNull)
{
    CJson doc = Parsed(R"({"DataFolder": "/d", "httpport": null})");
    ASSERT_TRUE(CompleteServerSettings(doc));
    EXPECT_EQ(doc.tostring(), R"({"DataFolder":"/d","httpport":80,"localhostonly":true,"wsport":4444})");

    // An empty object or array reads as null.
    CJson empty = Parsed(R"({"localhostonly": {}, "wsport": []})");
    ASSERT_TRUE(CompleteServerSettings(empty));
    EXPECT_EQ(empty.tostring(), R"({"localhostonly":true,"wsport":4444,"httpport":80})");

    // Given values are kept, and false must not be mistaken for a missing setting. 1 and 65535 are
    // the ends of the port range; 65535.0 is a whole number and is written without its fraction.
    CJson set = Parsed(R"({"localhostonly": false, "httpport": 1, "wsport": 65535.0})");
    ASSERT_TRUE(CompleteServerSettings(set));
    EXPECT_EQ(set.tostring(), R"({"localhostonly":false,"httpport":1,"wsport":65535})");
}

// Each document holds one wrong value and leaves the other settings out. 1e999 exceeds the range
// of a double yet passes the parser, so it has to be turned down here, as does 80.5, which is in
// range but not whole.
TEST(CompleteServerSettings, WrongKindsAreRefused)
{
    const char* kBool = "localhostonly in cfg must be true or false\n";
    const char* kHttp = "httpport in cfg must be an integer from 1 to 65535\n";
    const char* kWs = "wsport in cfg must be an integer from 1 to 65535\n";
    struct Case {
        const char* doc;
        const char* logged;
    } cases[] = {
        // A text "true" would read as false and open the servers to everyone.
        {R"({"localhostonly": "true"})", kBool},
        {R"({"localhostonly": 1})", kBool},
        {R"({"localhostonly": {"on": true}})", kBool},
        {R"({"localhostonly": [true]})", kBool},
        {R"({"httpport": 0})", kHttp},
        {R"({"httpport": 65536})", kHttp},
        {R"({"httpport": -80})", kHttp},
        {R"({"httpport": 80.5})", kHttp},
        {R"({"httpport": 1e999})", kHttp},
        {R"({"httpport": "8080"})", kHttp},
        {R"({"httpport": true})", kHttp},
        {R"({"httpport": [8080]})", kHttp},
        {R"({"httpport": {"port": 8080}})", kHttp},
        {R"({"wsport": 0})", kWs},
        {R"({"wsport": "4444"})", kWs},
        {R"({"wsport": {"port": 4444}})", kWs},
    };
    for (const Case& c : cases) {
        // Not const, because CompleteServerSettings writes the defaults into the document it is
        // given.
        CJson doc = Parsed(c.doc);
        LogTail log;
        EXPECT_FALSE(CompleteServerSettings(doc)) << c.doc;
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.doc << ": " << log.Text();
    }
}

TEST(FolderExists, OnlyAFolder)
{
    // The name holds a letter of two bytes in UTF-8, so the wide path must turn back into the same
    // bytes for the folder to be found.
    const std::filesystem::path dir = TestTmpDir() / "d\xc3\xa4ta folder";
    std::filesystem::create_directories(dir);
    std::ofstream(TestTmpDir() / "file") << "x";
    EXPECT_TRUE(FolderExists(Wide(dir.string())));
    EXPECT_FALSE(FolderExists(Wide((TestTmpDir() / "file").string())));
    EXPECT_FALSE(FolderExists(Wide((TestTmpDir() / "file" / "below").string())));
    EXPECT_FALSE(FolderExists(Wide((TestTmpDir() / "missing").string())));
    EXPECT_FALSE(FolderExists(L""));
}
