#include "platform/regular_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
class RegularFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMP");
        m_dir = fs::path(tmp ? tmp : "/tmp") / "regular_file";
        fs::create_directories(m_dir / "sub");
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
    EXPECT_EQ(std::string(buf, 8), std::string("abc\0xxxx", 8));
    ASSERT_TRUE(file.ReadPrefix(buf, 7)); // from the start again
    EXPECT_EQ(std::string(buf, 7), std::string("abc\0def", 7));
    EXPECT_FALSE(file.ReadPrefix(buf, 8));
    std::string data;
    ASSERT_TRUE(file.ReadAll(data));
    EXPECT_EQ(data.size(), 7u);

    fs::create_symlink("/dev/zero", m_dir / "zero");
    ASSERT_EQ(file.Open(Path("zero")), CRegularFile::Opened);
    EXPECT_FALSE(file.ReadPrefix(buf, 4));
}

TEST_F(RegularFileTest, MissingPathsAreNotFound)
{
    CRegularFile file;
    EXPECT_EQ(file.Open(Path("missing.txt")), CRegularFile::NotFound);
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
    fs::create_symlink("..", m_dir / "sub" / "up");
    CRegularFile file;
    ASSERT_EQ(file.Open(Path("sub/link")), CRegularFile::Opened);
    EXPECT_EQ(file.RealPath(), ResolvePath(Path("a.txt")));
    ASSERT_EQ(file.Open(Path("sub/up/a.txt")), CRegularFile::Opened);
    EXPECT_EQ(file.RealPath(), ResolvePath(Path("a.txt")));
    EXPECT_EQ(ResolvePath(Path("missing")), "");
}
