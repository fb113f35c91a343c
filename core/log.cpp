#include "core/log.h"

#include "core/console_writer.h"
#include "core/line_queue_fork.h"
#include "core/utf_convert.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/lasterror.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

std::atomic<uint32_t> g_LogFlags{0x1E2};
std::atomic<uint8_t> g_ConsoleEcho{0};

namespace {

std::string DefaultPath()
{
    // An empty TMP names no folder (nor the root): the current folder then.
    std::optional<std::string> tmp = GetEnvVar("TMP");
    if (!tmp || tmp->empty())
        return "Tovrin.log";
    return *tmp + "/Tovrin.log";
}

} // namespace

CLogFile::CLogFile() : CLogFile(DefaultPath(), false) {}

CLogFile::CLogFile(std::string path) : CLogFile(std::move(path), false) {}

CLogFile::CLogFile(std::string path, bool process)
{
    auto writer = std::make_unique<LogFileWriter>(std::move(path));
    m_writer = writer.get();
    m_queue = LineQueue::Make(std::move(writer), kQueueBytes, process);
    // The file is tried before the first line is given, so that a log that
    // cannot be opened says so at once; a file system that does not answer
    // holds this only up to the bound.
    m_queue->StartWriter();
}

CLogFile::~CLogFile()
{
    m_queue->End(kEndWait);
}

void CLogFile::WriteMessage(std::wstring_view message)
{
    // The cut keeps a message's closing line feed, so the next stamp starts a
    // line of its own.
    const bool endsLine = !message.empty() && message.back() == L'\n';
    if (endsLine)
        message.remove_suffix(1);
    std::string text = WideToUtf8Lossy(message.substr(0, kMaxMessage));
    if (endsLine)
        text += '\n';
    if (m_queue->Give(std::move(text)).stuck)
        m_writer->SayFails("cannot be written: a write has not returned within " +
                           std::to_string(kWriteBound.count()) + " ms");
}

bool CLogFile::Flush(std::chrono::milliseconds wait) const
{
    return m_queue->Flush(wait);
}

std::string CLogFile::ReadAll() const
{
    Flush();
    CFile file;
    // Only what the log itself would write to.
    if (!file.Open(m_writer->Path(),
                   CFile::modeRead | CFile::modeNoFollow | CFile::modeRegularOnly | CFile::modeSingleLink))
        return "ERROR: File not found";
    std::string all;
    char buf[65536];
    while (all.size() < kMaxFile) {
        const int64_t n = file.Read(buf, std::min<uint64_t>(sizeof buf, kMaxFile - all.size()));
        if (n <= 0)
            break;
        all.append(buf, size_t(n));
    }
    return all;
}

const std::string& CLogFile::Path() const
{
    return m_writer->Path();
}

const std::string& CLogFile::RotatedPath() const
{
    return m_writer->RotatedPath();
}

bool CLogFile::IsOpen() const
{
    m_queue->Flush(kWriteBound);
    return m_writer->IsOpen();
}

void CLogFile::SetBeforeWrite(std::function<void()> hook)
{
    m_queue->SetBeforeWrite(std::move(hook));
}

CLogFile& ProcessLog()
{
    static CLogFile* log = [] {
        // What the log says on the console never holds it.
        UseConsoleWriter();
        static CLogFile* made = new CLogFile(DefaultPath(), true);
        KeepAcrossFork(made->m_queue);
        // The end of the program waits for the lines given, within a bound,
        // and says how many it leaves unwritten; lines given after it (by
        // later exit handlers and destructors) each wait for their write, as
        // the process may end right after them.
        std::atexit([] {
            const uint64_t notWritten = made->m_queue->EndOfProcess(CLogFile::kEndWait);
            if (notWritten > 0)
                ConsoleWrite(LogLinesNotWritten(notWritten));
        });
        return made;
    }();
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
    // Through the console's writer even before the log is made: no caller
    // writes to standard output itself.
    ConsoleOutput(WideToUtf8Lossy(message));
}

}
