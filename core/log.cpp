#include "core/log.h"

#include "core/utf_convert.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/lasterror.h"

#include <cerrno>

std::atomic<uint32_t> g_LogFlags{0x1E2};
std::atomic<uint8_t> g_ConsoleEcho{0};

namespace {
constexpr unsigned kOpenMode =
    CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite | CFile::shareDenyWrite |
    CFile::modeNoFollow | CFile::modePrivate;

std::string DefaultPath()
{
    // An empty TMP names no folder (nor the root): the current folder then.
    std::optional<std::string> tmp = GetEnvVar("TMP");
    if (!tmp || tmp->empty())
        return "Tovrin.log";
    return *tmp + "/Tovrin.log";
}

std::wstring Stamp()
{
    uint64_t now = SystemTime100ns();
    uint64_t seconds = now / 10000000u;
    unsigned long micro = (unsigned long)(now % 10000000u / 10u);
    std::string local = FormatLocalTime(int64_t(seconds), "%d/%m/%Y %H:%M:%S", 255);
    return WStringFormat(L"[%s.%06lu] ", Utf8ToWideLossy(local), micro);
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
    return m_file->Open(m_path, kOpenMode);
}

bool CLogFile::IsOpen() const
{
    std::lock_guard lock(m_lock);
    return m_file->IsOpen();
}

void CLogFile::WriteMessage(std::wstring_view message)
{
    std::lock_guard lock(m_lock);
    if (!m_file->IsOpen())
        return;
    int64_t length = m_file->SeekToEnd();
    if (length > int64_t(kLimit)) {
        m_file->Close();
        // Should the old file stay where it is, the new line goes on after it.
        RemoveFile(m_rotatedPath);
        RenameFile(m_path, m_rotatedPath);
        if (!OpenFile())
            return;
        m_file->SeekToEnd();
    }
    std::wstring line = Stamp();
    line.append(message.substr(0, kMaxMessage));
    std::string bytes = WideToUtf8Lossy(line);
    m_file->Write(bytes.data(), bytes.size());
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
