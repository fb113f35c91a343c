#include "core/log.h"

#include "core/utf_convert.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/lasterror.h"

#include <cerrno>
#include <cstdio>

std::atomic<uint32_t> g_LogFlags{0x1E2};
std::atomic<uint8_t> g_ConsoleEcho{0};

namespace {
constexpr unsigned kOpenMode =
    CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite | CFile::modeAppend |
    CFile::shareDenyWrite | CFile::modeNoFollow | CFile::modePrivate;

std::string DefaultPath()
{
    // An empty TMP names no folder (nor the root): the current folder then.
    std::optional<std::string> tmp = GetEnvVar("TMP");
    if (!tmp || tmp->empty())
        return "Tovrin.log";
    return *tmp + "/Tovrin.log";
}

// "[17/12/2026 09:21:52.123456] ". The date and time change once a second:
// each thread formats them once for every second it logs in. The cache has
// no destructor, so a thread may log while its own storage is destroyed.
std::string Stamp()
{
    struct SecondText {
        uint64_t second;
        size_t length;
        char text[258]; // "[" and the local date and time (at most 255 bytes)
    };
    thread_local SecondText cached{UINT64_MAX, 0, {}};
    const uint64_t now = SystemTime100ns();
    const uint64_t seconds = now / 10000000u;
    if (seconds != cached.second) {
        const std::string local = FormatLocalTime(int64_t(seconds), "%d/%m/%Y %H:%M:%S", 255);
        cached.text[0] = '[';
        cached.length = 1 + local.copy(cached.text + 1, sizeof cached.text - 1);
        cached.second = seconds;
    }
    char micro[16];
    const int n = std::snprintf(micro, sizeof micro, ".%06u] ", unsigned(now % 10000000u / 10u));
    std::string stamp;
    stamp.reserve(cached.length + size_t(n));
    stamp.append(cached.text, cached.length);
    stamp.append(micro, size_t(n));
    return stamp;
}
}

CLogFile::CLogFile() : CLogFile(DefaultPath()) {}

CLogFile::CLogFile(std::string path)
    : m_path(std::move(path)), m_rotatedPath(m_path + ".1"), m_file(std::make_unique<CFile>())
{
    OpenFile();
}

CLogFile::~CLogFile() = default;

bool CLogFile::OpenFile()
{
    if (!m_file->Open(m_path, kOpenMode))
        return false;
    int64_t length = m_file->GetLength();
    m_length = length > 0 ? uint64_t(length) : 0;
    return true;
}

bool CLogFile::IsOpen() const
{
    std::lock_guard lock(m_lock);
    return m_file->IsOpen();
}

void CLogFile::Rotate()
{
    m_file->Close();
    // Should the old file stay where it is, the new line goes on after it.
    RemoveFile(m_rotatedPath);
    RenameFile(m_path, m_rotatedPath);
    OpenFile();
}

void CLogFile::WriteMessage(std::wstring_view message)
{
    // The cut keeps a message's closing line feed, so the next stamp starts a
    // line of its own.
    const bool endsLine = !message.empty() && message.back() == L'\n';
    if (endsLine)
        message.remove_suffix(1);
    std::string line = Stamp();
    line += WideToUtf8Lossy(message.substr(0, kMaxMessage));
    if (endsLine)
        line += '\n';

    std::lock_guard lock(m_lock);
    // Only this log writes the file (it holds it locked), so the length is
    // counted rather than asked for.
    if (m_file->IsOpen() && m_length > kLimit)
        Rotate();
    if (!m_file->IsOpen())
        return;
    if (m_file->Write(line.data(), line.size())) {
        m_length += line.size();
    } else {
        int64_t length = m_file->GetLength();
        if (length >= 0)
            m_length = uint64_t(length);
    }
}

std::string CLogFile::ReadAll() const
{
    CFile file;
    if (!file.Open(m_path, CFile::modeRead))
        return "ERROR: File not found";
    std::string all;
    char buf[65536];
    for (;;) {
        int64_t n = file.Read(buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, size_t(n));
    }
    return all;
}

CLogFile& ProcessLog()
{
    static CLogFile* log = new CLogFile();
    return *log;
}

namespace log_detail {

ErrorStateGuard::ErrorStateGuard() : m_errno(errno), m_lastError(GetLastError()) {}

ErrorStateGuard::~ErrorStateGuard()
{
    SetLastError(m_lastError);
    errno = m_errno;
}

void Emit(const std::wstring& message)
{
    ProcessLog().WriteMessage(message);
    if (g_ConsoleEcho.load(std::memory_order_relaxed))
        Print(message);
}

void Print(const std::wstring& message)
{
    ConsoleWrite(WideToUtf8Lossy(message));
}

}
