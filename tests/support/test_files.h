// File helpers for tests: the process's own TMP folder, whole-file reads and
// paths for command lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::filesystem::path TestTmpDir()
{
    const char* t = std::getenv("TMP");
    return t && *t ? std::filesystem::path(t) : std::filesystem::temp_directory_path();
}

inline std::string ReadFileBytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The path as a command names it. Commands are split at blanks, and TMP lies
// below the build folder, whose own path may hold some: relative to the
// current folder the path climbs with ".." past those folders instead.
inline std::string CommandPath(const std::filesystem::path& p)
{
    const std::string relative = std::filesystem::relative(p).string();
    if (!relative.empty() && relative.find(' ') == std::string::npos)
        return relative;
    const std::string absolute = std::filesystem::absolute(p).string();
    if (absolute.find(' ') != std::string::npos)
        ADD_FAILURE() << "no path without blanks from " << std::filesystem::current_path() << " to " << p;
    return absolute;
}
