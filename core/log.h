// The process log: one file (Tovrin.log in $TMP, else in the current
// folder), rotated past 524000 bytes, every line stamped with the local time
// to the microsecond; optionally echoed to the console.
#pragma once

#include "core/string_format.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class CFile;

inline constexpr uint32_t TRACE_SOCKET = 0x20;
inline constexpr uint32_t TRACE_WEBSOKET = 0x40;
inline constexpr uint32_t TRACE_HTTPSERVER = 0x80;
inline constexpr uint32_t TRACE_FREETYPE = 0x100;

// Bits 0-3: level (0 errors, 1 warnings, 2 information); bits 5-8: traces.
extern std::atomic<uint32_t> g_LogFlags;
// While non-zero LogPrintf also prints each message on the console.
extern std::atomic<uint8_t> g_ConsoleEcho;

class CLogFile {
public:
    static constexpr uint64_t kLimit = 524000;
    // Room for a message that names two whole paths deep in a lab's folders,
    // so its closing words (what happened to them) are never cut off.
    static constexpr size_t kMaxMessage = 8192;

    // The log at $TMP/Tovrin.log (Tovrin.log when TMP is unset).
    CLogFile();
    // A log of its own at the given path.
    explicit CLogFile(std::string path);
    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // One stamped line: the message cut after its kMaxMessage-th character,
    // not counting the line feed it ends with, which stays.
    void WriteMessage(std::wstring_view message);

    template <class... Args>
    void Write(std::wstring_view fmt, const Args&... args)
    {
        WriteMessage(WStringFormat(fmt, args...));
    }

    // The whole current file as its bytes, or "ERROR: File not found".
    std::string ReadAll() const;

    const std::string& Path() const { return m_path; }
    const std::string& RotatedPath() const { return m_rotatedPath; }
    bool IsOpen() const;

private:
    bool OpenFile();

    // Moves the file to the rotated path and opens a new one; under the lock.
    void Rotate();

    std::string m_path;
    std::string m_rotatedPath;
    // Held to measure, rotate and write one line, so each line goes into the
    // file whose length it was measured against and lines never interleave.
    // Recursive, so a thread that logs while it holds it cannot block itself.
    mutable std::recursive_mutex m_lock;
    std::unique_ptr<CFile> m_file;
    uint64_t m_length = 0; // of the open file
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
