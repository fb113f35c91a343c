/*
 * Opens files, folders, devices and links in a small tree that is built and removed around each
 * test. Opened says only that the path could be opened, so IsRegular has to be asked next, and
 * reads are refused for other kinds. OpenBelow resolves a path inside an already open root folder
 * and answers Undecided where the caller has to go through Open instead. One object may be opened
 * again and again; each open replaces the last.
 */
#include "platform/regular_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
class RegularFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMP");
        m_dir = fs::path(tmp ? tmp : "/tmp") / "regular_file";
        fs::create_directories(m_dir / "sub");
        // The explicit length keeps the zero byte; a plain literal would end after "abc".
        std::ofstream(m_dir / "a.txt", std::ios::binary) << std::string("abc\0def", 7);
        std::ofstream(m_dir / "empty.txt", std::ios::binary);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path(const char* name) const { return (m_dir / name).string(); }
    fs::path m_dir;
};
}

TEST_F(RegularFileTest, ReadsARegularFileWhole)
{
    CRegularFile file;
    ASSERT_EQ(file.Open(Path("a.txt")), CRegularFile::Opened);
    EXPECT_TRUE(file.IsRegular());
    // Both sides are resolved, since the temporary folder may itself lie behind a link.
    EXPECT_EQ(file.RealPath(), ResolvePath(Path("a.txt")));
    std::string data;
    ASSERT_TRUE(file.ReadAll(data));
    EXPECT_EQ(data, std::string("abc\0def", 7));

    ASSERT_EQ(file.Open(Path("empty.txt")), CRegularFile::Opened);
    ASSERT_TRUE(file.ReadAll(data));
    EXPECT_EQ(data, "");
}

TEST_F(RegularFileTest, ReadsAPrefixOfExactlyTheCountAsked)
{
    CRegularFile file;
    ASSERT_EQ(file.Open(Path("a.txt")), CRegularFile::Opened);
    char buf[9] = "xxxxxxxx";
    ASSERT_TRUE(file.ReadPrefix(buf, 4));
    // The x's behind the fourth byte show that no more than the count was stored.
    EXPECT_EQ(std::string(buf, 8), std::string("abc\0xxxx", 8));
    ASSERT_TRUE(file.ReadPrefix(buf, 7)); // from the start again
    EXPECT_EQ(std::string(buf, 7), std::string("abc\0def", 7));
    // The file has 7 bytes, and a prefix is given whole or not at all.
    EXPECT_FALSE(file.ReadPrefix(buf, 8));
    std::string data;
    // All 7 bytes come back, although the prefix reads ran on the same open file before.
    ASSERT_TRUE(file.ReadAll(data));
    EXPECT_EQ(data.size(), 7u);

    // The device could deliver any number of bytes, so the refusal comes from its kind, not from a
    // lack of data.
    fs::create_symlink("/dev/zero", m_dir / "zero");
    ASSERT_EQ(file.Open(Path("zero")), CRegularFile::Opened);
    EXPECT_FALSE(file.ReadPrefix(buf, 4));
}

TEST_F(RegularFileTest, MissingPathsAreNotFound)
{
    CRegularFile file;
    EXPECT_EQ(file.Open(Path("missing.txt")), CRegularFile::NotFound);
    // Here a folder on the way is missing; next a file stands where a folder is needed. The system
    // reports two different errors, and both count as NotFound.
    EXPECT_EQ(file.Open(Path("missing/x")), CRegularFile::NotFound);
    // A path below a regular file.
    EXPECT_EQ(file.Open(Path("a.txt/x")), CRegularFile::NotFound);
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(RegularFileTest, FoldersAndDevicesAreNotRegular)
{
    fs::create_symlink("/dev/zero", m_dir / "zero");
    for (const char* name : {"sub", "zero"}) {
        CRegularFile file;
        ASSERT_EQ(file.Open(Path(name)), CRegularFile::Opened) << name;
        EXPECT_FALSE(file.IsRegular()) << name;
        std::string data;
        EXPECT_FALSE(file.ReadAll(data)) << name;
    }
}

TEST_F(RegularFileTest, RealPathFollowsLinks)
{
    fs::create_symlink(m_dir / "a.txt", m_dir / "sub" / "link");
    // Relative to the folder of the link, so "sub/up" is the root of the tree.
    fs::create_symlink("..", m_dir / "sub" / "up");
    CRegularFile file;
    ASSERT_EQ(file.Open(Path("sub/link")), CRegularFile::Opened);
    EXPECT_EQ(file.RealPath(), ResolvePath(Path("a.txt")));
    ASSERT_EQ(file.Open(Path("sub/up/a.txt")), CRegularFile::Opened);
    EXPECT_EQ(file.RealPath(), ResolvePath(Path("a.txt")));
    EXPECT_EQ(ResolvePath(Path("missing")), "");
}

TEST_F(RegularFileTest, OpensBelowARootFolderAndNeverOutsideIt)
{
    CRootFolder root;
    ASSERT_TRUE(root.Open(m_dir.string()));
    CRegularFile file;
    // A plain name inside the root gives no other cause for Undecided, so the kernel is the reason
    // and the rest would prove nothing.
    if (file.OpenBelow(root, "a.txt") == CRegularFile::Undecided)
        GTEST_SKIP() << "this kernel cannot open below a folder";
    ASSERT_TRUE(file.IsRegular());
    EXPECT_EQ(file.Size(), 7u);
    EXPECT_EQ(file.RealPath(), "");
    char buf[4] = {};
    // Offset 4 plus 3 bytes ends exactly at size 7; from offset 5 one byte is missing and the read
    // fails.
    ASSERT_TRUE(file.ReadAt(4, buf, 3));
    EXPECT_EQ(std::string(buf, 3), "def");
    EXPECT_FALSE(file.ReadAt(5, buf, 3));

    EXPECT_EQ(file.OpenBelow(root, "missing.txt"), CRegularFile::NotFound);
    EXPECT_EQ(file.OpenBelow(root, "a.txt/x"), CRegularFile::NotFound);
    ASSERT_EQ(file.OpenBelow(root, "sub"), CRegularFile::Opened);
    EXPECT_FALSE(file.IsRegular());
    // Opening a fifo for reading normally waits for a writer, so a mistake here would show as a
    // hanging test.
    ASSERT_EQ(mkfifo((m_dir / "sub" / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(file.OpenBelow(root, "sub/fifo"), CRegularFile::Opened) << "opened without waiting for a writer";
    EXPECT_FALSE(file.IsRegular());

    // Links that stay inside are followed; a way out, an absolute link (even
    // one back inside) and a link of /proc are left to Open.
    fs::create_symlink("../a.txt", m_dir / "sub" / "up");
    EXPECT_EQ(file.OpenBelow(root, "sub/up"), CRegularFile::Opened);
    fs::create_symlink("/etc/hostname", m_dir / "out");
    fs::create_symlink(m_dir / "a.txt", m_dir / "absolute");
    fs::create_symlink("/proc/self/cwd", m_dir / "proc");
    // The first path ends inside the root again, but leaves it on the way.
    for (const char* way : {"../regular_file/a.txt", "out", "absolute", "proc/a.txt", "/etc/hostname"})
        EXPECT_EQ(file.OpenBelow(root, way), CRegularFile::Undecided) << way;
    // The file opened through "sub/up" is gone too: an undecided open does not keep the previous
    // one.
    EXPECT_FALSE(file.IsOpen());

    CRootFolder notAFolder;
    EXPECT_FALSE(notAFolder.Open(Path("a.txt")));
    EXPECT_EQ(file.OpenBelow(notAFolder, "a.txt"), CRegularFile::Undecided);
}
