// Reads what the process log received since a mark: tests check logged texts
// without depending on the log's own reading interface. The lines given
// before are in the file when it is read.
#pragma once

#include "core/log.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

class LogTail {
public:
    LogTail() : m_start(ReadLog().size()) {}

    // Everything written to the log since construction.
    std::string Text() const
    {
        std::string all = ReadLog();
        return all.size() > m_start ? all.substr(m_start) : std::string();
    }

    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

    static std::string Path()
    {
        const char* tmp = std::getenv("TMP");
        return tmp ? std::string(tmp) + "/Tovrin.log" : std::string("Tovrin.log");
    }

private:
    static std::string ReadLog()
    {
        g_LogFile->Flush(CLogFile::kEndWait);
        std::ifstream in(Path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    size_t m_start;
};
