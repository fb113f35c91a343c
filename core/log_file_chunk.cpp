// The log's writes: the lines gathered go into the file in one write, whole
// or not at all, and under a file-size limit only those that fit.
#include "core/log_file_writer.h"

#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <string>

void LogFileWriter::Add(const std::string& text, uint64_t lines)
{
    if (m_chunk.empty() && m_brokenLine)
        m_chunk = "\n";
    m_chunk += text;
    m_ends.push_back(m_chunk.size());
    m_counts.push_back(lines);
}

// One write: the lines of the chunk go in whole or not at all. Under a
// file-size limit only the lines that fit are written, so that the file
// never holds a line in part, not even until the failed write is undone.
void LogFileWriter::WriteChunk()
{
    if (m_chunk.empty())
        return;
    if (m_before && *m_before)
        (*m_before)();
    const uint64_t before = m_length;
    const uint64_t limit = ProcessFileSizeLimit();
    size_t fit = m_chunk.size();
    if (limit < before + fit) {
        fit = 0;
        for (size_t end : m_ends) {
            if (limit < before + end)
                break;
            fit = end;
        }
    }
    int err = EFBIG;
    if (fit > 0 && m_file.Write(m_chunk.data(), fit)) {
        m_length += fit;
        m_brokenLine = false;
        if (fit == m_chunk.size())
            SayWorks();
    } else if (fit > 0) {
        err = errno;
        // Only this log writes the file (it holds it locked): what it grew
        // by is what this write put in. The lines it holds whole stay.
        const int64_t now = m_file.GetLength();
        const uint64_t wrote = now > 0 && uint64_t(now) > before ? uint64_t(now) - before : 0;
        size_t keep = 0;
        for (size_t end : m_ends) {
            if (end > wrote)
                break;
            keep = end;
        }
        m_length = before + keep;
        if (keep > 0)
            m_brokenLine = false;
        if (wrote > keep && !m_file.SetLength(m_length)) {
            m_length = before + wrote;
            m_brokenLine = true;
        }
        fit = keep;
    }
    if (fit < m_chunk.size()) {
        for (size_t i = 0; i < m_ends.size(); ++i)
            if (m_ends[i] > fit)
                m_unwritten += m_counts[i];
        SayFails(std::string("cannot be written: ") + std::strerror(err));
    }
    m_chunk.clear();
    m_ends.clear();
    m_counts.clear();
}
