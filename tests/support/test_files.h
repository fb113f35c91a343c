// File helpers for tests: the process's own TMP folder and whole-file reads.
#pragma once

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
