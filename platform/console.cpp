#include "platform/console.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

void ConsoleWrite(std::string_view utf8)
{
    // One call's bytes stay together even when the write is split. Never
    // destroyed: the log may echo after main returns.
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
