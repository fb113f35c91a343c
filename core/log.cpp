#include "core/log.h"

#include "core/log_text.h"
#include "core/utf_convert.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/thread.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

std::atomic<uint32_t> g_LogFlags{0x1E2};
std::atomic<uint8_t> g_ConsoleEcho{0};

namespace {
using Clock = std::chrono::steady_clock;

// Opened only as a regular file at its own name: a link there is not
// followed, and a FIFO or device is not written to (a FIFO whose reader
// never reads would hold every write).
constexpr unsigned kOpenMode = CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite | CFile::modeAppend |
                               CFile::shareDenyWrite | CFile::modeNoFollow | CFile::modePrivate |
                               CFile::modeRegularOnly;
// Lines that come within this of the first go into the file in one write:
// under a stream of requests the writer wakes about once per gathering.
constexpr auto kGather = std::chrono::milliseconds(1);
// A file that could not be opened, or a rotation that failed, is tried
// again after this.
constexpr auto kRetry = std::chrono::seconds(1);

std::string DefaultPath()
{
    // An empty TMP names no folder (nor the root): the current folder then.
    std::optional<std::string> tmp = GetEnvVar("TMP");
    if (!tmp || tmp->empty())
        return "Tovrin.log";
    return *tmp + "/Tovrin.log";
}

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
    }
    return std::strerror(err);
}

} // namespace

struct CLogFile::State : std::enable_shared_from_this<State> {
    struct Line {
        uint64_t time;       // SystemTime100ns when it was given
        uint64_t lostBefore; // lines dropped just before it
        std::string text;    // UTF-8, without the stamp
    };

    State(std::string p, bool process) : path(std::move(p)), rotatedPath(path + ".1"), processLog(process) {}

    // Whether the console is to be told that the file fails, or works
    // again: once for each change. Under lock.
    bool Fails()
    {
        if (failing)
            return false;
        failing = true;
        return true;
    }
    bool Works()
    {
        if (!failing)
            return false;
        failing = false;
        return true;
    }
    // Under lock: a write began at least the bound ago and has not returned.
    bool Stuck() const { return writing && Clock::now() - began >= kWriteBound; }
    // Waits (holding lock) until the line numbered target is done, at most
    // wait and never past the bound of a write in progress.
    bool WaitDone(std::unique_lock<std::mutex>& hold, uint64_t target, std::chrono::milliseconds wait);
    // Under lock: starts the writer thread unless one serves the state.
    void Start();
    static void Loop(std::shared_ptr<State> state);
    // Writes the lines queued, the lock let go meanwhile.
    void WriteQueued(std::unique_lock<std::mutex>& hold);

    // The writer thread's own, without lock.
    void WriteBatch(std::deque<Line>& batch);
    bool Room();
    bool EnsureOpen();
    bool OpenFile();
    void Rotate();
    void Add(const std::string& text, uint64_t lines);
    void WriteChunk();
    std::string Stamp(uint64_t time);
    void SayFails(const std::string& what);
    void SayWorks();

    const std::string path;
    const std::string rotatedPath;
    const bool processLog;

    std::mutex lock;
    std::condition_variable work; // the writer waits for lines
    std::condition_variable done; // waits for the writer
    // Under lock. Lines are numbered from 1 as they are given.
    std::deque<Line> queue;
    size_t queueBytes = 0;
    uint64_t given = 0;
    uint64_t finished = 0; // the last line written or counted
    uint64_t lost = 0;     // dropped since the last line queued
    bool idle = false;     // the writer waits for a line; the next one wakes it
    bool hurry = false;    // someone waits: no gathering
    bool writing = false;  // a batch is being written, since began
    Clock::time_point began;
    bool ending = false;
    bool running = false;     // a writer thread serves this state
    bool tried = false;       // the first open has been tried
    bool open = false;        // as the writer last left the file
    bool failing = false;     // the console has been told the file fails
    bool synchronous = false; // after the end of the program: each line waits for its write
    // A forked child (a test's death test) writes its lines itself: it may
    // not start threads.
    bool callerWrites = false;
    std::function<void()> beforeWrite;
    std::thread thread;
    std::function<void()> hook; // beforeWrite as the batch began

    // The writer thread's own.
    CFile file;
    uint64_t length = 0;        // of the open file
    uint64_t unwritten = 0;     // lines not written since the last note
    bool brokenLine = false;    // the file ends inside a line that could not be cut off
    bool openTried = false;
    Clock::time_point openedAt; // the last open tried
    bool rotateFailed = false;
    Clock::time_point rotateFailedAt;
    std::string chunk;          // lines to write at once
    std::vector<size_t> ends;   // where each line of the chunk ends
    std::vector<uint64_t> counts; // the lines each stands for (a note: those it reports)
    uint64_t stampSecond = UINT64_MAX;
    std::string stampText;
};

bool CLogFile::State::WaitDone(std::unique_lock<std::mutex>& hold, uint64_t target, std::chrono::milliseconds wait)
{
    if (finished >= target || callerWrites)
        return true;
    Start();
    hurry = true;
    idle = false;
    work.notify_one();
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        if (finished >= target)
            return true;
        Clock::time_point until = deadline;
        if (writing)
            until = std::min(until, began + kWriteBound);
        if (Clock::now() >= until)
            return false;
        done.wait_until(hold, until);
    }
}

// "[17/12/2026 09:21:52.123456] ": the date and time change once a second.
std::string CLogFile::State::Stamp(uint64_t time)
{
    const uint64_t seconds = time / 10000000u;
    if (seconds != stampSecond) {
        stampText = "[" + FormatLocalTime(int64_t(seconds), "%d/%m/%Y %H:%M:%S", 255);
        stampSecond = seconds;
    }
    char micro[16];
    const int n = std::snprintf(micro, sizeof micro, ".%06u] ", unsigned(time % 10000000u / 10u));
    std::string stamp;
    stamp.reserve(stampText.size() + size_t(n));
    stamp += stampText;
    stamp.append(micro, size_t(n));
    return stamp;
}

void CLogFile::State::SayFails(const std::string& what)
{
    bool say;
    {
        std::lock_guard hold(lock);
        say = Fails();
    }
    if (say)
        ConsoleWrite("WARNING: log " + WideToUtf8Lossy(LogText(path)) + " " + what + "\n");
}

void CLogFile::State::SayWorks()
{
    bool say;
    {
        std::lock_guard hold(lock);
        say = Works();
    }
    if (say)
        ConsoleWrite("Log " + WideToUtf8Lossy(LogText(path)) + " is written again\n");
}

bool CLogFile::State::OpenFile()
{
    openTried = true;
    openedAt = Clock::now();
    if (!file.Open(path, kOpenMode)) {
        const int err = errno;
        SayFails("cannot be opened: " + OpenFailure(path, err));
        return false;
    }
    const int64_t size = file.GetLength();
    length = size > 0 ? uint64_t(size) : 0;
    // Whatever another writer left unfinished is not run on into.
    brokenLine = false;
    return true;
}

bool CLogFile::State::EnsureOpen()
{
    if (file.IsOpen())
        return true;
    if (openTried && Clock::now() - openedAt < kRetry)
        return false;
    return OpenFile();
}

void CLogFile::State::Rotate()
{
    file.Close();
    // Neither name is followed: a link at the rotated name is replaced, not
    // what it names. Should the old file stay where it is (a folder at the
    // rotated name), the lines go on after it and the rotation is tried
    // again later.
    RemoveFile(rotatedPath);
    rotateFailed = !RenameFile(path, rotatedPath);
    if (rotateFailed)
        rotateFailedAt = Clock::now();
    OpenFile();
}

void CLogFile::State::Add(const std::string& text, uint64_t lines)
{
    if (chunk.empty() && brokenLine)
        chunk = "\n";
    chunk += text;
    ends.push_back(chunk.size());
    counts.push_back(lines);
}

// One write: the lines of the chunk go in whole or not at all. Under a
// file-size limit only the lines that fit are written, so that the file
// never holds a line in part, not even until the failed write is undone.
void CLogFile::State::WriteChunk()
{
    if (chunk.empty())
        return;
    if (hook)
        hook();
    const uint64_t before = length;
    const uint64_t limit = ProcessFileSizeLimit();
    size_t fit = chunk.size();
    if (limit < before + fit) {
        fit = 0;
        for (size_t end : ends) {
            if (limit < before + end)
                break;
            fit = end;
        }
    }
    int err = EFBIG;
    if (fit > 0 && file.Write(chunk.data(), fit)) {
        length += fit;
        brokenLine = false;
        if (fit == chunk.size())
            SayWorks();
    } else if (fit > 0) {
        err = errno;
        // Only this log writes the file (it holds it locked): what it grew
        // by is what this write put in. The lines it holds whole stay.
        const int64_t now = file.GetLength();
        const uint64_t wrote = now > 0 && uint64_t(now) > before ? uint64_t(now) - before : 0;
        size_t keep = 0;
        for (size_t end : ends) {
            if (end > wrote)
                break;
            keep = end;
        }
        length = before + keep;
        if (keep > 0)
            brokenLine = false;
        if (wrote > keep && !file.SetLength(length)) {
            length = before + wrote;
            brokenLine = true;
        }
        fit = keep;
    }
    if (fit < chunk.size()) {
        for (size_t i = 0; i < ends.size(); ++i)
            if (ends[i] > fit)
                unwritten += counts[i];
        SayFails(std::string("cannot be written: ") + std::strerror(err));
    }
    chunk.clear();
    ends.clear();
    counts.clear();
}

// The length is measured before each line, the lines of the chunk counted
// in: the line that takes the file past the limit is its last.
bool CLogFile::State::Room()
{
    if (!EnsureOpen())
        return false;
    if (length + chunk.size() <= kLimit || (rotateFailed && Clock::now() - rotateFailedAt < kRetry))
        return true;
    WriteChunk();
    Rotate();
    return file.IsOpen();
}

void CLogFile::State::WriteBatch(std::deque<Line>& batch)
{
    for (Line& line : batch) {
        unwritten += line.lostBefore;
        if (!Room()) {
            ++unwritten;
            continue;
        }
        const std::string stamp = Stamp(line.time);
        std::string text;
        // The count of the lines not written goes in with the next line
        // that is, and only with it.
        if (unwritten > 0) {
            char note[96];
            std::snprintf(note, sizeof note, "WARNING: %llu log lines were not written\n",
                          static_cast<unsigned long long>(unwritten));
            text = stamp + note;
        }
        text += stamp;
        text += line.text;
        Add(text, unwritten + 1);
        unwritten = 0;
    }
    WriteChunk();
}

void CLogFile::State::Start()
{
    if (running || callerWrites)
        return;
    running = true;
    try {
        // No signal reaches the writer: a shutdown signal goes to the thread
        // that waits for it, and a write past a file-size limit fails there.
        thread = StartSignalFreeThread([self = shared_from_this()] { Loop(self); });
        if (processLog)
            thread.detach();
    } catch (const std::system_error&) {
        running = false;
    }
}

CLogFile::CLogFile() : CLogFile(DefaultPath(), false) {}

CLogFile::CLogFile(std::string path) : CLogFile(std::move(path), false) {}

CLogFile::CLogFile(std::string path, bool process) : m_state(std::make_shared<State>(std::move(path), process))
{
    State& s = *m_state;
    std::unique_lock hold(s.lock);
    s.Start();
    // The file is tried before the first line is given, so that a log that
    // cannot be opened says so at once; a file system that does not answer
    // holds this only up to the bound.
    s.done.wait_for(hold, kWriteBound, [&s] { return s.tried || !s.running; });
}

CLogFile::~CLogFile()
{
    State& s = *m_state;
    std::unique_lock hold(s.lock);
    const bool done = s.WaitDone(hold, s.given, kEndWait);
    s.ending = true;
    s.work.notify_one();
    hold.unlock();
    if (!s.thread.joinable())
        return;
    // A write that has not returned cannot be waited for: the thread goes
    // on alone with the state, which it holds itself.
    if (done)
        s.thread.join();
    else
        s.thread.detach();
}

void CLogFile::State::Loop(std::shared_ptr<State> state)
{
    State& s = *state;
    s.EnsureOpen();
    std::unique_lock hold(s.lock);
    s.tried = true;
    s.open = s.file.IsOpen();
    s.done.notify_all();
    for (;;) {
        while (s.queue.empty() && !s.ending) {
            s.idle = true;
            s.work.wait(hold);
        }
        s.idle = false;
        if (s.queue.empty())
            break;
        if (!s.hurry && !s.ending && s.queueBytes < kQueueBytes / 2)
            s.work.wait_for(hold, kGather, [&s] { return s.hurry || s.ending || s.queueBytes >= kQueueBytes / 2; });
        s.WriteQueued(hold);
    }
    s.running = false;
}

void CLogFile::State::WriteQueued(std::unique_lock<std::mutex>& hold)
{
    std::deque<Line> batch;
    batch.swap(queue);
    queueBytes = 0;
    const uint64_t last = given;
    hurry = false;
    writing = true;
    began = Clock::now();
    hook = beforeWrite;
    // Waiters bound their wait by this write from now on.
    done.notify_all();
    hold.unlock();

    WriteBatch(batch);
    batch.clear();

    hold.lock();
    writing = false;
    finished = last;
    open = file.IsOpen();
    done.notify_all();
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

    State& s = *m_state;
    std::unique_lock hold(s.lock);
    s.Start();
    uint64_t number = 0;
    if (s.queueBytes + text.size() > kQueueBytes) {
        ++s.lost;
    } else {
        s.queueBytes += text.size();
        // Stamped under the lock: the stamps of the file follow its order.
        s.queue.push_back(State::Line{SystemTime100ns(), std::exchange(s.lost, 0), std::move(text)});
        number = ++s.given;
    }
    const bool wake = s.idle;
    s.idle = false;
    const bool stuck = s.Stuck() && s.Fails();
    if (s.callerWrites && !s.writing)
        s.WriteQueued(hold);
    else if (s.synchronous && number > 0)
        s.WaitDone(hold, number, kWriteBound);
    hold.unlock();
    if (wake)
        s.work.notify_one();
    if (stuck)
        ConsoleWrite("WARNING: log " + WideToUtf8Lossy(LogText(s.path)) + " cannot be written: a write has not returned within " +
                     std::to_string(kWriteBound.count()) + " ms\n");
}

bool CLogFile::Flush(std::chrono::milliseconds wait) const
{
    State& s = *m_state;
    std::unique_lock hold(s.lock);
    return s.WaitDone(hold, s.given, wait);
}

std::string CLogFile::ReadAll() const
{
    Flush();
    CFile file;
    if (!file.Open(m_state->path, CFile::modeRead | CFile::modeNoFollow | CFile::modeRegularOnly))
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
    return m_state->path;
}

const std::string& CLogFile::RotatedPath() const
{
    return m_state->rotatedPath;
}

bool CLogFile::IsOpen() const
{
    State& s = *m_state;
    std::unique_lock hold(s.lock);
    s.WaitDone(hold, s.given, kWriteBound);
    return s.open;
}

void CLogFile::SetBeforeWrite(std::function<void()> hook)
{
    State& s = *m_state;
    std::unique_lock hold(s.lock);
    s.WaitDone(hold, s.given, kWriteBound);
    s.beforeWrite = std::move(hook);
}

CLogFile& ProcessLog()
{
    static CLogFile* log = [] {
        static CLogFile* made = new CLogFile(DefaultPath(), true);
        // The end of the program waits for the lines given, within a bound;
        // lines given after it (by later exit handlers and destructors) each
        // wait for their write, as the process may end right after them.
        std::atexit([] {
            CLogFile::State& s = *made->m_state;
            std::unique_lock hold(s.lock);
            s.WaitDone(hold, s.given, CLogFile::kEndWait);
            s.synchronous = true;
        });
        // A forked child (a test's death test) has no writer thread: its
        // state is taken between two writes, with the lines the parent
        // writes left to the parent, and the child writes its own lines.
        RegisterForkHandlers(
            [] {
                CLogFile::State& s = *made->m_state;
                std::unique_lock hold(s.lock);
                if (s.writing)
                    s.done.wait_until(hold, s.began + CLogFile::kWriteBound, [&s] { return !s.writing; });
                hold.release();
            },
            [] { made->m_state->lock.unlock(); },
            [] {
                CLogFile::State& s = *made->m_state;
                if (s.writing) {
                    // The parent's writer was inside a write: what it held
                    // is not used here.
                    new (&s.chunk) std::string;
                    new (&s.ends) std::vector<size_t>;
                    new (&s.counts) std::vector<uint64_t>;
                    new (&s.stampText) std::string;
                    s.stampSecond = UINT64_MAX;
                }
                s.queue.clear();
                s.queueBytes = 0;
                s.finished = s.given;
                s.idle = false;
                s.hurry = false;
                s.writing = false;
                s.running = false;
                s.callerWrites = true;
                if (s.file.IsOpen()) {
                    const int64_t size = s.file.GetLength();
                    s.length = size > 0 ? uint64_t(size) : 0;
                }
                // Waiters of the parent's threads are not in this process.
                new (&s.work) std::condition_variable;
                new (&s.done) std::condition_variable;
                s.lock.unlock();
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
    ConsoleWrite(WideToUtf8Lossy(message));
}

}
