#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace {
std::atomic<void (*)(std::string_view)> g_writer{nullptr};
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

void WriteStandardOutput(std::string_view utf8)
{
    // Never destroyed: the console may be written after main returns.
    static std::mutex& lock = *new std::mutex;
    std::lock_guard guard(lock);
    int saved = errno;
    const char* p = utf8.data();
    size_t left = utf8.size();
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    errno = saved;
}
