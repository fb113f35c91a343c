// The process log: one file (Tovrin.log in $TMP, else in the current
// folder), rotated past 524000 bytes, every line stamped with the local time
// to the microsecond; optionally echoed to the console.
#pragma once

#include "core/line_queue.h"
#include "core/log_file_writer.h"
#include "core/string_format.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

inline constexpr uint32_t TRACE_SOCKET = 0x20;
inline constexpr uint32_t TRACE_WEBSOKET = 0x40;
inline constexpr uint32_t TRACE_HTTPSERVER = 0x80;
inline constexpr uint32_t TRACE_FREETYPE = 0x100;

// Bits 0-3: level (0 errors, 1 warnings, 2 information); bits 5-8: traces.
extern std::atomic<uint32_t> g_LogFlags;
// While non-zero LogPrintf also prints each message on the console.
extern std::atomic<uint8_t> g_ConsoleEcho;

// Lines go to the file through a writer thread of the log's own, so that no
// caller ever waits on the file: its folder may stop answering (a frozen or
// hung file system) or fill up. Each line is stamped when it is given, and
// lines reach the file whole and in the order given. A line that finds the
// queue full, or that cannot be written, is counted, and the file says how
// many once it is written again; the console says when the file cannot be
// opened, written or rotated, and when it is written again.
class CLogFile {
public:
    static constexpr uint64_t kLimit = LogFileWriter::kLimit;
    // Room for a message that names two whole paths deep in a lab's folders,
    // so its closing words (what happened to them) are never cut off.
    static constexpr size_t kMaxMessage = 8192;
    // The longest line: its stamp ("[", a local date and time of at most 255
    // bytes, ".123456] "), the message at up to four UTF-8 bytes a character,
    // and its line feed.
    static constexpr size_t kMaxLine = 1 + 255 + 9 + 4 * kMaxMessage + 1;
    // The most a file of the log holds: the line that takes it past the
    // limit is the last one in it (after the note of lines not written that
    // may come with it).
    static constexpr uint64_t kMaxFile = kLimit + 2 * kMaxLine;
    // Bytes of lines given and not yet written: a line that finds no room
    // is dropped.
    static constexpr size_t kQueueBytes = size_t(1) << 20;
    // A write that has not returned by then is waited for no more.
    static constexpr std::chrono::milliseconds kWriteBound = LineQueue::kWriteBound;
    // How long the end of the program waits for the lines still to be written.
    static constexpr std::chrono::milliseconds kEndWait{3000};

    // The log at $TMP/Tovrin.log (Tovrin.log when TMP is unset).
    CLogFile();
    // A log of its own at the given path.
    explicit CLogFile(std::string path);
    // Writes the lines given, waiting for them at most kEndWait.
    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // One stamped line: the message cut after its kMaxMessage-th character,
    // not counting the line feed it ends with, which stays. Returns at once.
    void WriteMessage(std::wstring_view message);

    template <class... Args>
    void Write(std::wstring_view fmt, const Args&... args)
    {
        WriteMessage(WStringFormat(fmt, args...));
    }

    // Waits until every line given before is written (or counted as not
    // written), at most wait, and no longer than a write may take
    // (kWriteBound). True when they are.
    bool Flush(std::chrono::milliseconds wait = kWriteBound) const;

    // The current file as its bytes, at most kMaxFile of them, or
    // "ERROR: File not found" when no regular file of its own is at its name
    // (a link there is not followed, a file that other names share is not
    // read; a FIFO is not waited on).
    std::string ReadAll() const;

    const std::string& Path() const;
    const std::string& RotatedPath() const;
    // Whether the file is open once the lines given before are written.
    bool IsOpen() const;

    // For tests: called on the writer thread before each write to the file.
    void SetBeforeWrite(std::function<void()> hook);

private:
    friend CLogFile& ProcessLog();
    // process: the writer thread is never joined, and a forked child writes
    // its own lines.
    CLogFile(std::string path, bool process);

    LogFileWriter* m_writer; // the queue's
    std::shared_ptr<LineQueue> m_queue;
};

// The process's log, built on first use and never destroyed, so any thread
// may log before main runs and after it returns.
CLogFile& ProcessLog();

// g_LogFile->ReadAll(): reaches the process log without constructing it at
// static-initialisation time.
struct LogFileRef {
    CLogFile* operator->() const { return &ProcessLog(); }
    CLogFile& operator*() const { return ProcessLog(); }
};
inline constexpr LogFileRef g_LogFile{};

namespace log_detail {
// Saves errno and the last-error code and restores them on destruction.
class ErrorStateGuard {
public:
    ErrorStateGuard();
    ~ErrorStateGuard();
private:
    int m_errno;
    uint32_t m_lastError;
};
void Emit(const std::wstring& message);
void Print(const std::wstring& message);
}

// One line into the log, echoed to the console while g_ConsoleEcho is set.
// The caller's errno and last-error code are kept. Returns 0.
template <class... Args>
int LogPrintf(std::wstring_view fmt, const Args&... args)
{
    log_detail::ErrorStateGuard guard;
    log_detail::Emit(WStringFormat(fmt, args...));
    return 0;
}

// The same print on the console, always, and nothing in the log.
template <class... Args>
void ConsolePrint(std::wstring_view fmt, const Args&... args)
{
    log_detail::ErrorStateGuard guard;
    log_detail::Print(WStringFormat(fmt, args...));
}
