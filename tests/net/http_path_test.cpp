/*
 * Tables of inputs and expected results for the functions that map a request URI to a path below a
 * root, test whether one path lies below another, and cut lookup keys and extensions out of paths.
 * The functions share no state, so the tests can run in any order. Results are compared as exact
 * text, including case and separators.
 */
#include "net/http_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(MapUriToPath, Table)
{
    struct Case {
        std::string uri;
        std::optional<std::string> path;
    };
    // Dot segments are dropped, not resolved: "/a/./b/../c.txt" keeps b and gives "/w/a/b/c.txt".
    // A leading '?' does not start a query, so "?x" names the file x. The explicit string lengths
    // keep the bytes after the '\0' in the input.
    const Case cases[] = {
        {"/", "/w/index.html"},
        {"/?x=1", "/w/index.html"},
        {"?", std::nullopt},
        {"??", std::nullopt},
        {"?x", "/w/x"},
        {"/a/./b/../c.txt", "/w/a/b/c.txt"},
        {"/../../etc/passwd", "/w/etc/passwd"},
        {"//a//b", "/w/a/b"},
        {"/..", "/w"},
        {"/ws.config", "/w/ws.config"},
        {"/%2e%2e/x", "/w/%2e%2e/x"},
        {"/a\\..\\b", std::nullopt},
        {"/c:/x", std::nullopt},
        {"/file.txt:stream", std::nullopt},
        {std::string("/a\0/b", 5), std::nullopt},
        {std::string("/index.html\0.png", 16), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MapUriToPath(c.uri, "/w"), c.path) << c.uri;
}

TEST(MapUriToPath, RootEndingInASeparator)
{
    EXPECT_EQ(MapUriToPath("/ws.config", "/w/"), "/w/ws.config");
    EXPECT_EQ(MapUriToPath("/", "/w/"), "/w/index.html");
}

TEST(IsPathBelow, Table)
{
    struct Case {
        const char* path;
        const char* root;
        bool below;
    };
    // A match must end at a separator, so "/wx" is not below "/w".
    const Case cases[] = {
        {"/w", "/w", true},
        {"/w/a", "/w", true},
        {"/w/a/b", "/w/", true},
        {"/wx", "/w", false},
        {"/wx/a", "/w", false},
        {"/", "/w", false},
        {"/etc/passwd", "/w", false},
        {"/anything", "/", true},
        {"/w/a", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPathBelow(c.path, c.root), c.below) << c.path << " in " << c.root;
}

TEST(InMemoryKey, RemovesTheFirstRootText)
{
    // The root text is removed where it first occurs, even in the middle of the path.
    EXPECT_EQ(InMemoryKey("/w/ws.config", "/w"), "/ws.config");
    EXPECT_EQ(InMemoryKey("/w/ws.config", "/w/"), "ws.config");
    EXPECT_EQ(InMemoryKey("/x/w/a", "/w"), "/x/a");
    EXPECT_EQ(InMemoryKey("/a", "/w"), "/a");
}

TEST(Extensions, KeyAndFilePathRules)
{
    EXPECT_EQ(InMemoryKeyExtension("/ws.config"), ".config");
    EXPECT_EQ(InMemoryKeyExtension("/copyright.txt"), ".txt");
    EXPECT_EQ(InMemoryKeyExtension("/a.b/c"), ".b/c");
    EXPECT_EQ(InMemoryKeyExtension("/noext"), "./noext");
    EXPECT_EQ(FilePathExtension("/w/style.CSS"), ".CSS");
    EXPECT_EQ(FilePathExtension("/w/a.tar.gz"), ".gz");
    EXPECT_EQ(FilePathExtension("/w/.hidden"), "");
    EXPECT_EQ(FilePathExtension("/w/a.b/noext"), "");
    EXPECT_EQ(FilePathExtension("/w/.."), "");
}
