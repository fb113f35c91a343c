/*
 * Exercises CFile and the remove, rename and replace helpers on real files, links, FIFOs and
 * devices in the test folder. Most tests open by a combination of mode flags, act, and then check
 * the result through a separate reader or the file system, so an error in CFile cannot hide
 * itself. Failures are checked through the return value and, where the reason matters, the last
 * error. Several tests change what a path names while a file is open, since the open file and its
 * name are separate things.
 */
#include "platform/file.h"

#include "platform/lasterror.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

TEST(File, WriteSeekReadLength)
{
    std::string path = (TestTmpDir() / "f.bin").string();
    CFile f;
    ASSERT_TRUE(f.Open(path, CFile::modeCreate | CFile::modeReadWrite));
    EXPECT_TRUE(f.Write("hello world", 11));
    EXPECT_EQ(f.GetLength(), 11);
    EXPECT_EQ(f.Seek(6, CFile::begin), 6);
    char buf[16] = {};
    // From position 6 of 11, five bytes remain although 16 were asked for. The zero-filled buffer
    // ends the string for the comparison below.
    EXPECT_EQ(f.Read(buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(f.Read(buf, sizeof buf), 0);
    // Offsets count from the chosen origin: 11 - 5 = 6, then 6 + 1 = 7.
    EXPECT_EQ(f.Seek(-5, CFile::end), 6);
    EXPECT_EQ(f.Seek(1, CFile::current), 7);
    EXPECT_EQ(f.SeekToEnd(), 11);
    EXPECT_TRUE(f.Flush());
    EXPECT_TRUE(f.Close());
    EXPECT_FALSE(f.IsOpen());
    // Closing a file that is already closed counts as success.
    EXPECT_TRUE(f.Close());
}

TEST(File, CreateTruncatesUnlessNoTruncate)
{
    fs::path path = TestTmpDir() / "t.txt";
    std::ofstream(path) << "abc";
    {
        CFile f;
        // modeCreate alone would empty the existing file, as the second block shows;
        // modeNoTruncate keeps its three bytes.
        ASSERT_TRUE(f.Open(path.string(), CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite));
        EXPECT_EQ(f.GetLength(), 3);
    }
    EXPECT_EQ(ReadFileBytes(path), "abc");
    {
        CFile f;
        ASSERT_TRUE(f.Open(path.string(), CFile::modeCreate | CFile::modeWrite));
        EXPECT_TRUE(f.Write("x", 1));
    }
    EXPECT_EQ(ReadFileBytes(path), "x");
}

TEST(File, PrivateModeAndNoFollow)
{
    fs::path path = TestTmpDir() / "p.txt";
    CFile f;
    ASSERT_TRUE(f.Open(path.string(), CFile::modeCreate | CFile::modeWrite | CFile::modePrivate));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    fs::path link = TestTmpDir() / "p.link";
    fs::create_symlink(path, link);
    CFile g;
    // The same link opens on the next line without the flag, so the refusal is due to modeNoFollow
    // and not to the target.
    EXPECT_FALSE(g.Open(link.string(), CFile::modeWrite | CFile::modeNoFollow));
    EXPECT_TRUE(g.Open(link.string(), CFile::modeWrite));
}

TEST(File, FailuresSetLastError)
{
    CFile f;
    SetLastError(0);
    EXPECT_FALSE(f.Open((TestTmpDir() / "missing" / "x").string(), CFile::modeRead));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(f.Open(TestTmpDir().string(), CFile::modeRead));  // a folder
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(f.Write("x", 1));
    // A closed file gives -1 even for zero bytes, which keeps an error apart from the 0 that means
    // the end of the file.
    EXPECT_EQ(f.Read(nullptr, 0), -1);
    EXPECT_EQ(f.GetLength(), -1);
    EXPECT_EQ(f.Seek(0, CFile::begin), -1);

    // This device opens normally and fails every write with ENOSPC, a full disk without having to
    // fill one.
    ASSERT_TRUE(f.Open("/dev/full", CFile::modeWrite));
    SetLastError(0);
    EXPECT_FALSE(f.Write("x", 1));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

TEST(File, MoveKeepsOneOwner)
{
    fs::path path = TestTmpDir() / "m.txt";
    CFile a;
    ASSERT_TRUE(a.Open(path.string(), CFile::modeCreate | CFile::modeWrite));
    CFile b(std::move(a));
    EXPECT_FALSE(a.IsOpen());
    // The open file travels a to b to c, and its position with it, so the two single-byte writes
    // end up side by side as "mn".
    EXPECT_TRUE(b.Write("m", 1));
    CFile c;
    c = std::move(b);
    EXPECT_TRUE(c.Write("n", 1));
    EXPECT_TRUE(c.Close());
    EXPECT_EQ(ReadFileBytes(path), "mn");
}

TEST(File, RemoveAndRename)
{
    fs::path a = TestTmpDir() / "ra.txt";
    fs::path b = TestTmpDir() / "rb.txt";
    std::ofstream(a) << "a";
    EXPECT_TRUE(RenameFile(a.string(), b.string()));
    EXPECT_EQ(ReadFileBytes(b), "a");
    EXPECT_TRUE(RemoveFile(b.string()));
    EXPECT_TRUE(RemoveFile(b.string()));  // already gone
    EXPECT_FALSE(RenameFile(a.string(), b.string()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(File, NoLongerAtTellsAFileThatLostItsName)
{
    const fs::path path = TestTmpDir() / "named.txt";
    const fs::path aside = TestTmpDir() / "aside.txt";
    // Each change runs while the file is open; lost tells whether the path has stopped naming that
    // very file.
    struct Case {
        const char* name;
        std::function<void()> change;
        // A second hard link takes nothing away from the first name, so the file is still at its
        // path.
        bool lost;
    } cases[] = {
        {"left alone", [] {}, false},
        {"a second name", [&] { fs::create_hard_link(path, aside); }, false},
        {"removed", [&] { fs::remove(path); }, true},
        {"moved away", [&] { fs::rename(path, aside); }, true},
        {"another file over it", [&] {
             std::ofstream(aside) << "other";
             // Renaming over the path unlinks the open file there; the path exists but names a
             // different file.
             fs::rename(aside, path);
         }, true},
        {"a link to it over it", [&] {
             // The path still leads to the open file, but through a link. That counts as lost, so
             // the entry itself is compared and not what it points to.
             fs::rename(path, aside);
             fs::create_symlink(aside, path);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases leave files and links at both names. Removing a link leaves its target alone,
        // and a missing name is no error.
        fs::remove(path);
        fs::remove(aside);
        CFile file;
        ASSERT_TRUE(file.Open(path.string(), CFile::modeCreate | CFile::modeWrite));
        c.change();
        EXPECT_EQ(file.NoLongerAt(path.string()), c.lost);
    }
    CFile closed;
    EXPECT_FALSE(closed.NoLongerAt(path.string())) << "nothing open to tell";
    CFile file;
    ASSERT_TRUE(file.Open(path.string(), CFile::modeCreate | CFile::modeWrite));
    EXPECT_TRUE(file.NoLongerAt((path / "below").string())) << "a path below a file names nothing";
}

TEST(File, ShareDenyWriteRefusesASecondWriter)
{
    std::string path = (TestTmpDir() / "locked.txt").string();
    // Without modeNoTruncate, a second open could empty a file that another writer holds.
    const unsigned mode = CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite | CFile::shareDenyWrite;
    CFile first, second, reader;
    ASSERT_TRUE(first.Open(path, mode));
    EXPECT_FALSE(second.Open(path, mode));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // A plain reader is still let in while the writer holds the file.
    EXPECT_TRUE(reader.Open(path, CFile::modeRead));
    EXPECT_TRUE(first.Close());
    // Closing the first writer released its hold, so the same open now succeeds.
    EXPECT_TRUE(second.Open(path, mode));
}

TEST(File, OpeningAFifoNeverWaitsForAPeer)
{
    std::string path = (TestTmpDir() / "fifo").string();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opens in another thread so that a hang shows as a timeout. The result is -2 for a refused
    // open, otherwise what Read returned.
    auto open = [&](unsigned mode) {
        auto done = std::async(std::launch::async, [&path, mode] {
            CFile f;
            bool opened = f.Open(path, mode);
            char byte;
            return opened ? f.Read(&byte, 1) : int64_t(-2);
        });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Release the blocked open so the test can end.
            CFile peer;
            // Opening the other end frees a thread stuck in open; without it the get() below would
            // never return.
            peer.Open(path, (mode & CFile::modeWrite) ? CFile::modeRead : CFile::modeWrite);
            ADD_FAILURE() << "open waited for a peer";
        }
        return done.get();
    };
    EXPECT_EQ(open(CFile::modeWrite), -2);  // no reader: refused
    EXPECT_EQ(open(CFile::modeRead), 0);    // no writer: at once at the end
}

TEST(File, RegularOnlyRefusesWhatIsNoRegularFile)
{
    const fs::path dir = TestTmpDir() / "regular";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const unsigned mode = CFile::modeCreate | CFile::modeWrite | CFile::modeRegularOnly;
    // A FIFO with a reader that never reads: a write would wait for it.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CFile reader;
    // With a reader present, a FIFO could be opened for writing at once, so the refusal comes from
    // modeRegularOnly and not from a missing peer.
    ASSERT_TRUE(reader.Open(fifo.string(), CFile::modeRead));
    CFile f;
    EXPECT_FALSE(f.Open(fifo.string(), mode));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(GetLastError(), Win32FromErrno(EINVAL));
    // A device, also through a link; a folder.
    EXPECT_FALSE(f.Open("/dev/null", mode));
    fs::create_symlink("/dev/null", dir / "link");
    EXPECT_FALSE(f.Open((dir / "link").string(), mode));
    EXPECT_FALSE(f.Open(dir.string(), mode));
    // Without the flag a device opens as before.
    EXPECT_TRUE(f.Open("/dev/null", CFile::modeWrite));
    // A regular file, new or there already.
    EXPECT_TRUE(f.Open((dir / "file").string(), mode));
    EXPECT_TRUE(f.Write("x", 1));
    EXPECT_TRUE(f.Open((dir / "file").string(), mode));
    // The byte written before is gone: modeCreate still truncates a regular file under this flag.
    EXPECT_EQ(f.GetLength(), 0);
}

TEST(File, ReplacingWritesBesideAndRenamesOver)
{
    const fs::path dir = TestTmpDir() / "replace";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Reads with the standard library, independent of the code under test.
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Counts every entry in the folder, so a temporary file left behind would show up.
    auto count = [&] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); };

    // A new file, then the same one replaced.
    EXPECT_EQ(WriteFileReplacing((dir / "a").string(), "one", 0), ReplaceResult::Replaced);
    std::ofstream(dir / "target") << "old";
    // Mode 0604 differs from what a new file gets under common umasks, so the check below can tell
    // a kept mode from a default one.
    fs::permissions(dir / "target", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_EQ(WriteFileReplacing((dir / "target").string(), "new", replaceKeepMode | replaceSync),
        ReplaceResult::Replaced);
    EXPECT_EQ(read(dir / "target"), "new");
    EXPECT_EQ(fs::status(dir / "target").permissions(),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_EQ(read(dir / "a"), "one");

    // A link: replaced itself, or the file it names.
    fs::create_symlink("target", dir / "link");
    EXPECT_EQ(WriteFileReplacing((dir / "link").string(), "through", replaceFollowLink), ReplaceResult::Replaced);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read(dir / "target"), "through");
    // Without replaceFollowLink the rename lands on the link itself, and the target keeps
    // "through".
    EXPECT_EQ(WriteFileReplacing((dir / "link").string(), "instead", 0), ReplaceResult::Replaced);
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read(dir / "target"), "through");
    // Just a, target and link: no temporary file is left.
    EXPECT_EQ(count(), 3);

    // Failures leave what was there.
    fs::create_directory(dir / "folder");
    // A file cannot be renamed over a folder, so the new content gets written and the last step
    // fails.
    EXPECT_EQ(WriteFileReplacing((dir / "folder").string(), "x", 0), ReplaceResult::RenameFailed);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    // Here a is a regular file, so nothing can be created below it and the failure comes before
    // any rename.
    EXPECT_EQ(WriteFileReplacing((dir / "a" / "below").string(), "x", 0), ReplaceResult::WriteFailed);
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(read(dir / "a"), "one");
    EXPECT_EQ(count(), 4);
}
