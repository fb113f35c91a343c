// The log's file as its writer thread writes it: stamped lines appended
// whole, the file rotated to the name with ".1" once it passes the limit,
// and kept within its bound whatever is at that name or however little room
// a file-size limit leaves. A file that loses its name (removed, moved away,
// another file put there) is left at the next write for the one at the name,
// made new if need be. Lines it cannot write are counted, and the file says
// how many once it is written again; the console is told when the file
// cannot be opened, written or rotated, and when it is written again.
#pragma once

#include "core/line_queue.h"
#include "platform/file.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// "WARNING: N log lines were not written" and its line feed.
std::string LogLinesNotWritten(uint64_t count);

class LogFileWriter : public LineQueue::Sink {
public:
    static constexpr uint64_t kLimit = 524000;

    explicit LogFileWriter(std::string path);

    void Begin() override;
    void Write(LineQueue::Batch& batch, const LineQueue::Writing& writing) override;
    uint64_t Unnoted() const override { return m_unwritten; }
    void AfterFork(bool wasWriting) override;

    const std::string& Path() const { return m_path; }
    const std::string& RotatedPath() const { return m_rotatedPath; }
    // As the writer last left the file.
    bool IsOpen() const { return m_open.load(); }
    // Tells the console that the file fails ("WARNING: log PATH what"), once
    // until it works again.
    void SayFails(const std::string& what);

private:
    using Clock = std::chrono::steady_clock;

    void SayWorks();
    bool Room(size_t lineBytes);
    bool EnsureOpen();
    bool OpenFile();
    void Rotate();
    void Reopen();
    void Restart();
    void Add(const std::string& text, uint64_t lines);
    void WriteChunk();
    std::string Stamp(uint64_t time);

    const std::string m_path;
    const std::string m_rotatedPath;
    std::atomic<bool> m_open{false};
    // The console has been told the file fails. Changed with its line under
    // the mutex, so the console says the changes in the order they came.
    std::mutex m_sayMutex;
    bool m_failing = false;
    bool m_rotationFailing = false;     // the console has been told the rotation fails

    CFile m_file;
    uint64_t m_length = 0;          // of the open file
    uint64_t m_unwritten = 0;       // lines not written since the last note
    bool m_brokenLine = false;      // the file ends inside a line that could not be cut off
    bool m_openTried = false;
    Clock::time_point m_openedAt;   // the last open tried
    const std::function<void()>* m_before = nullptr;
    std::string m_chunk;            // lines to write at once
    std::vector<size_t> m_ends;     // where each line of the chunk ends
    std::vector<uint64_t> m_counts; // the lines each stands for (a note: those it reports)
    uint64_t m_stampSecond = UINT64_MAX;
    std::string m_stampText;
};
