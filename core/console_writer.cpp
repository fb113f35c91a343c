#include "core/console_writer.h"

#include "core/line_queue.h"
#include "core/line_queue_fork.h"
#include "platform/console.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// How long the end of the program waits for the texts still to be written.
constexpr std::chrono::milliseconds kEndWait{3000};

class StandardOutput : public LineQueue::Sink {
public:
    void Write(LineQueue::Batch& batch, const std::function<void()>& before) override
    {
        std::string out;
        for (const LineQueue::Line& line : batch) {
            if (line.lostBefore > 0) {
                char note[80];
                std::snprintf(note, sizeof note, "WARNING: %llu console lines were not written\n",
                              static_cast<unsigned long long>(line.lostBefore));
                out += note;
            }
            out += line.text;
        }
        if (before)
            before();
        WriteStandardOutput(out);
    }
};

void Queue(std::string_view utf8);

LineQueue& Console()
{
    // Never destroyed: the program may print after main returns.
    static LineQueue* const queue = [] {
        std::shared_ptr<LineQueue> made = LineQueue::Make(std::make_unique<StandardOutput>(), kConsoleQueueBytes, true);
        KeepAcrossFork(made);
        std::atexit([] { Console().EndOfProcess(kEndWait); });
        // From now on nothing writes beside the queue, which would put its
        // bytes before those queued earlier.
        SetConsoleWriter(Queue);
        return made.get();
    }();
    return *queue;
}

void Queue(std::string_view utf8)
{
    if (!utf8.empty())
        Console().Give(std::string(utf8));
}

} // namespace

void UseConsoleWriter()
{
    SetConsoleWriter(Queue);
}

void ConsoleReply(std::string_view utf8)
{
    if (!utf8.empty())
        Console().Give(std::string(utf8), kConsoleReplyWait);
}

bool ConsoleFlush(std::chrono::milliseconds wait)
{
    return Console().Flush(wait);
}
