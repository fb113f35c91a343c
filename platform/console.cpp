#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace {
std::atomic<void (*)(std::string_view)> g_writer{nullptr};

// What a pipe takes at once when it has room at all.
constexpr size_t kPiece = PIPE_BUF;

// Until the descriptor takes more, or says why it cannot.
void WaitForRoom()
{
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    while (poll(&out, 1, -1) < 0 && errno == EINTR) {
    }
}
} // namespace

void SetConsoleWriter(void (*writer)(std::string_view utf8))
{
    g_writer.store(writer);
}

void ConsoleWrite(std::string_view utf8)
{
    if (void (*writer)(std::string_view) = g_writer.load())
        writer(utf8);
    else
        WriteStandardOutput(utf8);
}

OutputWritten WriteStandardOutput(std::string_view utf8, const std::function<void(size_t taken)>& moved)
{
    // Never destroyed: the console may be written after main returns.
    static std::mutex& lock = *new std::mutex;
    std::lock_guard guard(lock);
    const int saved = errno;
    OutputWritten written{0, 0};
    while (written.bytes < utf8.size()) {
        const ssize_t n =
            write(STDOUT_FILENO, utf8.data() + written.bytes, std::min(kPiece, utf8.size() - written.bytes));
        if (n > 0) {
            written.bytes += size_t(n);
            if (moved)
                moved(written.bytes);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor set non-blocking (by whoever shares it) is full:
            // as with a slow reader, the rest waits for room.
            WaitForRoom();
        } else if (n == 0 || errno != EINTR) {
            // Nothing taken and no reason given is no way on either.
            written.error = n == 0 ? EIO : errno;
            break;
        }
    }
    errno = saved;
    return written;
}
