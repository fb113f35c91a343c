#include "core/log_file_writer.h"

#include "core/log_text.h"
#include "core/utf_convert.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/lasterror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

namespace {

// Opened only as a regular file at its own name that no other name shares:
// a link there is not followed, a FIFO or device is not written to (a FIFO
// whose reader never reads would hold every write), and another file is not
// appended to through a hard link.
constexpr unsigned kOpenMode = CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite | CFile::modeAppend |
                               CFile::shareDenyWrite | CFile::modeNoFollow | CFile::modePrivate |
                               CFile::modeRegularOnly | CFile::modeSingleLink;
// A file that could not be opened is tried again after this.
constexpr auto kRetry = std::chrono::seconds(1);
// The most a note of lines not written adds to a line, its stamp included.
constexpr size_t kNoteBytes = 1 + 255 + 9 + 64;

// Why the path could not be opened, errno (and the last error) as the open
// left them.
std::string OpenFailure(const std::string& path, int err)
{
    if (GetLastError() == ERROR_SHARING_VIOLATION)
        return "another process holds it";
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
    if (!ec) {
        if (std::filesystem::is_symlink(st))
            return "it is a symbolic link";
        if (std::filesystem::is_directory(st))
            return "it is a folder";
        if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
            return "it is not a regular file";
        if (err == EMLINK)
            return "other names link to it";
    }
    return std::strerror(err);
}

} // namespace

std::string LogLinesNotWritten(uint64_t count)
{
    char note[96];
    std::snprintf(note, sizeof note, "WARNING: %llu log lines were not written\n", static_cast<unsigned long long>(count));
    return note;
}

LogFileWriter::LogFileWriter(std::string path) : m_path(std::move(path)), m_rotatedPath(m_path + ".1") {}

void LogFileWriter::SayFails(const std::string& what)
{
    std::lock_guard lock(m_sayMutex);
    if (!std::exchange(m_failing, true))
        ConsoleWrite("WARNING: log " + WideToUtf8Lossy(LogText(m_path)) + " " + what + "\n");
}

void LogFileWriter::SayWorks()
{
    std::lock_guard lock(m_sayMutex);
    if (std::exchange(m_failing, false))
        ConsoleWrite("Log " + WideToUtf8Lossy(LogText(m_path)) + " is written again\n");
}

// "[17/12/2026 09:21:52.123456] ": the date and time change once a second.
std::string LogFileWriter::Stamp(uint64_t time)
{
    const uint64_t seconds = time / 10000000u;
    if (seconds != m_stampSecond) {
        m_stampText = "[" + FormatLocalTime(int64_t(seconds), "%d/%m/%Y %H:%M:%S", 255);
        m_stampSecond = seconds;
    }
    char micro[16];
    const int n = std::snprintf(micro, sizeof micro, ".%06u] ", unsigned(time % 10000000u / 10u));
    std::string stamp;
    stamp.reserve(m_stampText.size() + size_t(n));
    stamp += m_stampText;
    stamp.append(micro, size_t(n));
    return stamp;
}

bool LogFileWriter::OpenFile()
{
    m_openTried = true;
    m_openedAt = Clock::now();
    if (!m_file.Open(m_path, kOpenMode)) {
        const int err = errno;
        SayFails("cannot be opened: " + OpenFailure(m_path, err));
        return false;
    }
    const int64_t size = m_file.GetLength();
    m_length = size > 0 ? uint64_t(size) : 0;
    // Whatever another writer left unfinished is not run on into.
    m_brokenLine = false;
    return true;
}

bool LogFileWriter::EnsureOpen()
{
    if (m_file.IsOpen())
        return true;
    if (m_openTried && Clock::now() - m_openedAt < kRetry)
        return false;
    return OpenFile();
}

void LogFileWriter::Begin()
{
    EnsureOpen();
    m_open = m_file.IsOpen();
}

// Neither name is followed: a link at the rotated name is replaced, not
// what it names. When the file cannot be moved there (a folder at the
// rotated name), it starts again empty rather than grow without end.
void LogFileWriter::Rotate()
{
    RemoveFile(m_rotatedPath);
    if (!RenameFile(m_path, m_rotatedPath)) {
        const int err = errno;
        if (err == ENOENT) {
            Reopen();
            return;
        }
        if (!m_rotationFailing) {
            m_rotationFailing = true;
            ConsoleWrite("WARNING: log " + WideToUtf8Lossy(LogText(m_path)) + " cannot be rotated to " +
                         WideToUtf8Lossy(LogText(m_rotatedPath)) + ": " + OpenFailure(m_rotatedPath, err) +
                         "; it starts again empty\n");
        }
        Restart();
        return;
    }
    m_rotationFailing = false;
    Reopen();
}

// The file at the name from now on: after a rotation, or when the file lost
// its name.
void LogFileWriter::Reopen()
{
    m_file.Close();
    OpenFile();
}

void LogFileWriter::Restart()
{
    if (m_file.SetLength(0)) {
        m_length = 0;
        m_brokenLine = false;
        return;
    }
    const int err = errno;
    // Left as it is, it would only grow: it is tried again later.
    m_file.Close();
    SayFails(std::string("cannot be written: ") + std::strerror(err));
}

// The length is measured before each line, the lines of the chunk counted
// in: the line that takes the file past the limit is its last. A line that
// the file-size limit would refuse starts the next file instead.
bool LogFileWriter::Room(size_t lineBytes)
{
    if (!EnsureOpen())
        return false;
    const uint64_t pending = m_length + m_chunk.size();
    const bool refused = pending > 0 && pending + lineBytes > ProcessFileSizeLimit();
    if (pending <= kLimit && !refused)
        return true;
    WriteChunk();
    Rotate();
    return m_file.IsOpen();
}

void LogFileWriter::Write(LineQueue::Batch& batch, const LineQueue::Writing& writing)
{
    m_before = &writing.before;
    // Lines written into a file that was removed or moved away would be seen
    // by nobody, and Log would find nothing at the name.
    if (m_file.IsOpen() && m_file.NoLongerAt(m_path))
        Reopen();
    for (LineQueue::Line& line : batch) {
        m_unwritten += line.lostBefore;
        const std::string stamp = Stamp(line.time);
        if (!Room(stamp.size() + line.text.size() + (m_unwritten > 0 ? kNoteBytes : 0))) {
            ++m_unwritten;
            continue;
        }
        std::string text;
        // The count of the lines not written goes in with the next line
        // that is, and only with it.
        if (m_unwritten > 0)
            text = stamp + LogLinesNotWritten(m_unwritten);
        text += stamp;
        text += line.text;
        Add(text, m_unwritten + 1);
        m_unwritten = 0;
    }
    WriteChunk();
    m_before = nullptr;
    m_open = m_file.IsOpen();
}

void LogFileWriter::AfterFork(bool wasWriting)
{
    // A thread of the parent may have held it as it forked.
    new (&m_sayMutex) std::mutex;
    if (wasWriting) {
        // What the parent's writer held is not used here.
        new (&m_chunk) std::string;
        new (&m_ends) std::vector<size_t>;
        new (&m_counts) std::vector<uint64_t>;
        new (&m_stampText) std::string;
        m_stampSecond = UINT64_MAX;
        m_before = nullptr;
    }
    if (m_file.IsOpen()) {
        const int64_t size = m_file.GetLength();
        m_length = size > 0 ? uint64_t(size) : 0;
    }
}
