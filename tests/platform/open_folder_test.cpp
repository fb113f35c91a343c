/*
 * Tests a folder held open and worked on by entry name: listing, removing, replacing, writing and
 * telling the kind of an entry. Each test builds a small tree with Fresh and Write, opens it, acts
 * through the COpenFolder and then reads the tree by path to see what really changed. Two rules
 * run through the tests: operations stay in the folder that was opened, even when its path later
 * names another one, and links are handled as entries, without touching what they point to. Failed
 * writes must leave the old entry and no temporary file.
 */
#include "platform/open_folder.h"

#include "platform/lasterror.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Clears what an earlier run may have left under the name, so the listings below start from a
// known state.
fs::path Fresh(const char* name)
{
    const fs::path dir = TestTmpDir() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void Write(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(COpenFolder, OpensAFolderThroughLinksAndNothingElse)
{
    const fs::path dir = Fresh("open folder open");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    Write(dir / "file", "x");

    COpenFolder folder;
    ASSERT_EQ(folder.Open((dir / "link").string()), COpenFolder::Opened);
    EXPECT_TRUE(folder.IsOpen());
    // Opened through the link, the folder still reports the path of the real one.
    EXPECT_EQ(folder.RealPath(), fs::canonical(dir / "real").string());

    // A failed Open also gives up the folder held before: nothing is open afterwards and the real
    // path is empty.
    EXPECT_EQ(folder.Open((dir / "missing").string()), COpenFolder::NotFound);
    EXPECT_FALSE(folder.IsOpen());
    EXPECT_EQ(folder.RealPath(), "");
    EXPECT_EQ(folder.Open((dir / "file").string()), COpenFolder::OpenFailed);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    fs::remove_all(dir);
}

TEST(COpenFolder, RemovesFilesLinksAndEmptyFoldersNeverWhatALinkNames)
{
    const fs::path dir = Fresh("open folder remove");
    const fs::path out = dir / "out";
    fs::create_directories(out / "empty");
    fs::create_directories(out / "full");
    Write(out / "full" / "kept", "kept");
    Write(out / "report.xlsx", "report");
    Write(out / ".hidden", "hidden");
    Write(dir / "outside", "outside");
    fs::create_directories(dir / "outside folder");
    Write(dir / "outside folder" / "inner", "inner");
    fs::create_symlink(dir / "outside", out / "file link");
    fs::create_directory_symlink(dir / "outside folder", out / "folder link");
    // The target does not exist, so listing and removing must work on the link itself and not on
    // what it names.
    fs::create_symlink(dir / "nothing", out / "dangling");

    COpenFolder folder;
    ASSERT_EQ(folder.Open(out.string()), COpenFolder::Opened);
    std::vector<std::string> names;
    ASSERT_TRUE(folder.List(names));
    EXPECT_EQ(Sorted(names), (std::vector<std::string>{".hidden", "dangling", "empty", "file link", "folder link",
                                                       "full", "report.xlsx"}));
    for (const std::string& name : names) {
        const std::error_code ec = folder.Remove(name);
        // Of the seven entries just "full" is refused, since it holds a file. The links to a file,
        // a folder and nothing go like plain files.
        EXPECT_EQ(bool(ec), name == "full") << name << ": " << ec.message();
        if (name == "full") {
            EXPECT_EQ(ec, std::errc::directory_not_empty);
        }
    }
    // Listed again from the start.
    ASSERT_TRUE(folder.List(names));
    // The vector still held seven names, so List replaces its content instead of adding to it.
    EXPECT_EQ(names, std::vector<std::string>{"full"});
    EXPECT_EQ(ReadFileBytes(out / "full" / "kept"), "kept");
    EXPECT_EQ(ReadFileBytes(dir / "outside"), "outside");
    EXPECT_EQ(ReadFileBytes(dir / "outside folder" / "inner"), "inner");

    EXPECT_EQ(folder.Remove("missing"), std::errc::no_such_file_or_directory);
    // Names must be a single plain component. "../outside" and "full/kept" exist, so these are
    // refused for their form and not because nothing is there.
    for (const char* name : {"", ".", "..", "../outside", "full/kept", "/"})
        EXPECT_EQ(folder.Remove(name), std::errc::invalid_argument) << name;
    EXPECT_EQ(ReadFileBytes(dir / "outside"), "outside");
    EXPECT_EQ(ReadFileBytes(out / "full" / "kept"), "kept");
    fs::remove_all(dir);
}

// The folder is swapped for a link to another one after it was opened: the
// removals stay in the folder that was opened.
TEST(COpenFolder, RemovalsStayInTheOpenedFolder)
{
    const fs::path dir = Fresh("open folder swapped");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "other");
    Write(dir / "out" / "report", "opened");
    Write(dir / "other" / "report", "other");

    COpenFolder folder;
    ASSERT_EQ(folder.Open((dir / "out").string()), COpenFolder::Opened);
    // The order matters: the folder is opened first, then moved aside, and a link to "other" takes
    // its old path. Work by path would now hit the wrong folder.
    fs::rename(dir / "out", dir / "moved");
    fs::create_directory_symlink(dir / "other", dir / "out");

    // The error code is false on success: the report in the moved folder is gone, while its
    // namesake in "other" stays.
    EXPECT_FALSE(folder.Remove("report"));
    EXPECT_FALSE(fs::exists(dir / "moved" / "report"));
    EXPECT_EQ(ReadFileBytes(dir / "other" / "report"), "other");
    fs::remove_all(dir);
}

TEST(COpenFolder, ReplacesAnEntryWithAWholeFile)
{
    const fs::path dir = Fresh("open folder replace");
    const fs::path out = dir / "out";
    fs::create_directories(out / "folder" / "inner");
    Write(dir / "outside", "outside");
    fs::create_symlink(dir / "outside", out / "link");

    COpenFolder folder;
    ASSERT_EQ(folder.Open(out.string()), COpenFolder::Opened);
    EXPECT_EQ(folder.Replace("report", "one"), ReplaceResult::Replaced);
    EXPECT_EQ(folder.Replace("report", "two"), ReplaceResult::Replaced);
    EXPECT_EQ(ReadFileBytes(out / "report"), "two");
    // The link is replaced, what it named stays.
    EXPECT_EQ(folder.Replace("link", "instead"), ReplaceResult::Replaced);
    EXPECT_FALSE(fs::is_symlink(out / "link"));
    EXPECT_EQ(ReadFileBytes(out / "link"), "instead");
    EXPECT_EQ(ReadFileBytes(dir / "outside"), "outside");

    // Failures leave what was there and no temporary file.
    EXPECT_EQ(folder.Replace("folder", "x"), ReplaceResult::RenameFailed);
    // Neither the folder nor what it holds is disturbed when the final rename fails.
    EXPECT_TRUE(fs::is_directory(out / "folder" / "inner"));
    for (const char* name : {"", ".", "..", "../outside", "folder/inner", "/"}) {
        EXPECT_EQ(folder.Replace(name, "x"), ReplaceResult::WriteFailed) << name;
        // errno is read straight after the call, before anything else can overwrite it.
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(ReadFileBytes(dir / "outside"), "outside");
    std::vector<std::string> names;
    ASSERT_TRUE(folder.List(names));
    // Exactly the three known names: neither the failed rename nor the refused names left anything
    // behind.
    EXPECT_EQ(Sorted(names), (std::vector<std::string>{"folder", "link", "report"}));

    COpenFolder closed;
    EXPECT_EQ(closed.Replace("report", "x"), ReplaceResult::WriteFailed);
    EXPECT_EQ(errno, EBADF);
    fs::remove_all(dir);
}

// A new file goes under its temporary name, made new (never through what is
// there), and takes its own name only once whole and committed; whatever
// fails leaves the name as it was and no temporary file.
TEST(COpenFolder, WritesANewFileThatTakesItsNameOnlyWhenWhole)
{
    const fs::path dir = Fresh("open folder write");
    Write(dir / "outside", "outside");
    Write(dir / "report", "old");
    fs::permissions(dir / "report", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    COpenFolder folder;
    ASSERT_EQ(folder.Open(dir.string()), COpenFolder::Opened);
    // Filled by the writer callback, so it shows the folder as it is while the temporary file
    // exists.
    std::vector<std::string> during;
    const auto writer = [&](const std::string& bytes) {
        // The bytes are copied into the callback because the argument may be a temporary that is
        // gone by the time the callback runs.
        return [&, bytes](CFile& file) {
            EXPECT_TRUE(folder.List(during));
            return file.Write(bytes.data(), bytes.size());
        };
    };
    auto names = [&] {
        std::vector<std::string> n;
        EXPECT_TRUE(folder.List(n));
        return Sorted(n);
    };

    // The bytes are written, but the last callback returns false, so the file never takes its
    // name. The listing taken during the write shows "report" and "report.new" side by side.
    EXPECT_EQ(folder.Write("report", "report.new", writer("refused"), 0, [] { return false; }), ReplaceResult::Abandoned);
    EXPECT_EQ(Sorted(during), (std::vector<std::string>{"outside", "report", "report.new"}));
    EXPECT_EQ(ReadFileBytes(dir / "report"), "old");
    // A writer that returns false is reported as WriteFailed, unlike the refused commit above,
    // which gives Abandoned.
    EXPECT_EQ(folder.Write("report", "report.new", [](CFile&) { return false; }), ReplaceResult::WriteFailed);
    EXPECT_EQ(names(), (std::vector<std::string>{"outside", "report"}));

    // Something at the temporary name is never opened: a file, a link.
    Write(dir / "taken", "taken");
    fs::create_symlink(dir / "outside", dir / "link");
    for (const char* temporary : {"taken", "link"}) {
        // An existing temporary name fails with EEXIST, even when it is a link; otherwise the
        // bytes would go through it into "outside".
        EXPECT_EQ(folder.Write("report", temporary, writer("x")), ReplaceResult::WriteFailed) << temporary;
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(ReadFileBytes(dir / "taken"), "taken");
    EXPECT_EQ(ReadFileBytes(dir / "outside"), "outside");
    fs::remove(dir / "taken");

    // The same call as the abandoned one, except that the commit agrees. replaceKeepMode carries
    // over the old file's mode, 0640.
    EXPECT_EQ(folder.Write("report", "report.new", writer("new"), replaceKeepMode | replaceSync, [] { return true; }),
              ReplaceResult::Replaced);
    EXPECT_EQ(ReadFileBytes(dir / "report"), "new");
    EXPECT_EQ(fs::status(dir / "report").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The link stays because the failed write did not clean up an entry it had not made; "taken"
    // was removed by the test itself.
    EXPECT_EQ(names(), (std::vector<std::string>{"link", "outside", "report"}));
    // The temporary name obeys the single-component rule too: empty or with a slash, it is
    // refused.
    EXPECT_EQ(folder.Write("report", "", writer("x")), ReplaceResult::WriteFailed);
    EXPECT_EQ(folder.Write("report", "a/b", writer("x")), ReplaceResult::WriteFailed);
    fs::remove_all(dir);
}

TEST(COpenFolder, TellsWhatAnEntryIsWithoutFollowingALink)
{
    const fs::path dir = Fresh("open folder kind");
    Write(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    COpenFolder folder;
    // With nothing open the answer converts to false, as it does below for names with a slash. A
    // name that is merely absent gives NoEntry.
    EXPECT_FALSE(folder.Kind("file"));
    ASSERT_EQ(folder.Open(dir.string()), COpenFolder::Opened);
    EXPECT_EQ(folder.Kind("file"), COpenFolder::RegularEntry);
    EXPECT_EQ(folder.Kind("missing"), COpenFolder::NoEntry);
    EXPECT_EQ(folder.Kind("folder"), COpenFolder::OtherEntry);
    // The link points to a regular file and still counts as OtherEntry, so the entry itself is
    // looked at.
    EXPECT_EQ(folder.Kind("link"), COpenFolder::OtherEntry);
    EXPECT_FALSE(folder.Kind("../file"));
    EXPECT_FALSE(folder.Kind("file/below"));
    std::string name;
    // Opens the folder that holds the file and hands back the last component, ready for calls that
    // take an entry name. RealPath stays empty after this way of opening.
    ASSERT_EQ(folder.OpenParent((dir / "file").string(), name), COpenFolder::Opened);
    EXPECT_EQ(name, "file");
    EXPECT_EQ(folder.Kind(name), COpenFolder::RegularEntry);
    EXPECT_EQ(folder.RealPath(), "");
    fs::remove_all(dir);
}

// As for removals: the file is written into the folder that was opened,
// whatever its path names by then.
TEST(COpenFolder, WritesStayInTheOpenedFolder)
{
    const fs::path dir = Fresh("open folder swapped write");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "other");

    COpenFolder folder;
    ASSERT_EQ(folder.Open((dir / "out").string()), COpenFolder::Opened);
    fs::rename(dir / "out", dir / "moved");
    fs::create_directory_symlink(dir / "other", dir / "out");

    // Both the temporary file and the rename must go through the opened folder, now called
    // "moved"; the old path leads to "other", which has to stay empty.
    EXPECT_EQ(folder.Replace("report", "opened"), ReplaceResult::Replaced);
    EXPECT_EQ(ReadFileBytes(dir / "moved" / "report"), "opened");
    EXPECT_TRUE(fs::is_empty(dir / "other"));
    fs::remove_all(dir);
}

TEST(COpenFolder, NothingOpen)
{
    COpenFolder folder;
    // A failing List must still clear the vector, so a caller that overlooks the result does not
    // act on old names.
    std::vector<std::string> names{"stale"};
    EXPECT_FALSE(folder.List(names));
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(folder.Remove("x"), std::errc::bad_file_descriptor);
}
