#include "core/console_writer.h"

#include "core/line_queue.h"
#include "core/line_queue_fork.h"
#include "core/log.h"
#include "core/utf_convert.h"
#include "platform/console.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

class StandardOutput : public LineQueue::Sink {
public:
    uint64_t Count(std::string_view text) const override { return ConsoleLines(text); }
    uint64_t Unnoted() const override { return m_unwritten; }
    void Write(LineQueue::Batch& batch, const LineQueue::Writing& writing) override;

private:
    struct Piece {
        size_t end;     // in the batch's bytes
        uint64_t count; // the lines it stands for (a note: those it says)
        bool text;      // a text, whose whole lines count as written
    };
    class Taken;

    uint64_t m_unwritten = 0; // lines not written that no note has said
    bool m_failing = false;   // the log has been told the output fails
};

// The lines of a batch written once the output has taken so many bytes.
class StandardOutput::Taken {
public:
    Taken(const std::string& out, const std::vector<Piece>& pieces) : m_out(out), m_pieces(pieces) {}

    uint64_t Done(size_t taken)
    {
        for (; m_piece < m_pieces.size() && m_pieces[m_piece].end <= taken; ++m_piece) {
            m_done += m_pieces[m_piece].count;
            m_scanned = m_pieces[m_piece].end;
            m_lineFeeds = 0;
        }
        if (m_piece == m_pieces.size() || !m_pieces[m_piece].text)
            return m_done;
        m_lineFeeds += uint64_t(std::count(m_out.begin() + long(m_scanned), m_out.begin() + long(taken), '\n'));
        m_scanned = taken;
        return m_done + std::min(m_lineFeeds, m_pieces[m_piece].count - 1);
    }

private:
    const std::string& m_out;
    const std::vector<Piece>& m_pieces;
    size_t m_piece = 0;
    size_t m_scanned = 0;
    uint64_t m_done = 0;
    uint64_t m_lineFeeds = 0; // in the piece being written, up to m_scanned
};

void StandardOutput::Write(LineQueue::Batch& batch, const LineQueue::Writing& writing)
{
    std::string out;
    std::vector<Piece> pieces;
    uint64_t total = 0;
    uint64_t unnoted = std::exchange(m_unwritten, 0);
    for (const LineQueue::Line& line : batch) {
        if (const uint64_t lost = line.lostBefore + std::exchange(unnoted, 0)) {
            out += ConsoleLinesNotWritten(lost);
            pieces.push_back(Piece{out.size(), lost, false});
            total += lost;
        }
        out += line.text;
        pieces.push_back(Piece{out.size(), line.count, true});
        total += line.count;
    }
    Taken taken(out, pieces);
    uint64_t done = 0;
    if (writing.before)
        writing.before();
    const OutputWritten written = WriteStandardOutput(out, [&](size_t bytes) {
        done = taken.Done(bytes);
        if (writing.moved)
            writing.moved(done);
    });
    if (written.error == 0) {
        m_failing = false;
        return;
    }
    // Said on the console with the next text it takes, and counted in the
    // log at the end.
    m_unwritten += total - done;
    if (!m_failing) {
        m_failing = true;
        ProcessLog().WriteMessage(L"WARNING: console output cannot be written: " +
                                  Utf8ToWideLossy(std::strerror(written.error)) + L"\n");
    }
}

LineQueue& Console()
{
    // Never destroyed: the program may print after main returns.
    static LineQueue* const queue = [] {
        std::shared_ptr<LineQueue> made =
            LineQueue::Make(std::make_unique<StandardOutput>(), kConsoleQueueBytes, true, kConsoleStall);
        KeepAcrossFork(made);
        std::atexit([] {
            if (const uint64_t notWritten = Console().EndOfProcess(LineQueue::kWhileMoving))
                ProcessLog().WriteMessage(Utf8ToWideLossy(ConsoleLinesNotWritten(notWritten)));
        });
        // From now on nothing writes beside the queue, which would put its
        // bytes before those queued earlier.
        SetConsoleWriter(ConsoleOutput);
        return made.get();
    }();
    return *queue;
}

} // namespace

void UseConsoleWriter()
{
    SetConsoleWriter(ConsoleOutput);
}

void ConsoleOutput(std::string_view utf8)
{
    if (!utf8.empty())
        Console().Give(std::string(utf8));
}

void ConsoleReply(std::string_view utf8)
{
    if (!utf8.empty())
        Console().Give(std::string(utf8), LineQueue::Room::WaitWhileMoving);
}

bool ConsoleFlush(std::chrono::milliseconds wait)
{
    return Console().Flush(wait);
}

uint64_t ConsoleLines(std::string_view utf8)
{
    return std::max<uint64_t>(1, uint64_t(std::count(utf8.begin(), utf8.end(), '\n')));
}

std::string ConsoleLinesNotWritten(uint64_t count)
{
    char note[80];
    std::snprintf(note, sizeof note, "WARNING: %llu console lines were not written\n",
                  static_cast<unsigned long long>(count));
    return note;
}
