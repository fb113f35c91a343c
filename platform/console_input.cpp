/*
 * Turns a byte stream into lines while watching a second descriptor that tells the reader to stop.
 * ReadLine serves lines out of m_pending and calls Fill for more bytes only when no line is ready;
 * both ask StopPending, which latches m_stopped. For standard input the stop descriptor is a
 * signalfd, so BlockShutdownSignals has to run before the first ConsoleReadLine. The echo switch
 * works on the terminal alone and shares no state with the reader.
 */
#include "platform/console_input.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t kReadChunk = 4096;

sigset_t ShutdownSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

} // namespace

void BlockShutdownSignals()
{
    sigset_t set = ShutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

ConsoleInput::ConsoleInput(int inputFd, int stopFd) : m_input(inputFd), m_stop(stopFd) {}

bool ConsoleInput::Stopped() const
{
    // ReadLine holds this lock even while it waits for input, so a call from another thread waits
    // for that read to return.
    std::lock_guard guard(m_lock);
    return m_stopped;
}

bool ConsoleInput::StopPending(int timeoutMs)
{
    if (m_stop < 0)
        return false;
    pollfd p{m_stop, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, timeoutMs);
    while (n < 0 && errno == EINTR);
    // A time-out or a failed poll is not a stop.
    if (n <= 0 || !(p.revents & POLLIN))
        return false;
    char info[sizeof(signalfd_siginfo)];
    ssize_t r;
    do
        r = read(m_stop, info, sizeof info);
    while (r < 0 && errno == EINTR);
    // Reading takes the signal off the descriptor, so the flag is what keeps later reads stopped.
    // ReadLine holds m_lock here.
    m_stopped = true;
    return true;
}

bool ConsoleInput::Fill()
{
    if (m_input < 0)
        return false;
    for (;;) {
        pollfd fds[2] = {{m_input, POLLIN, 0}, {m_stop, POLLIN, 0}};
        int n = poll(fds, m_stop >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // The stop is looked at before the input, so it wins when both are ready.
        if (m_stop >= 0 && (fds[1].revents & POLLIN) && StopPending(0))
            return false;
        if (fds[0].revents & POLLNVAL)
            return false;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        // Moves the unread bytes to the front once at least half the buffer is used up: with
        // m_begin 3000 of 5000, 2000 bytes move. This bounds the growth without a move for every
        // line.
        if (m_begin > 0 && m_begin * 2 >= m_pending.size()) {
            m_pending.erase(m_pending.begin(), m_pending.begin() + ptrdiff_t(m_begin));
            m_begin = 0;
        }
        const size_t old = m_pending.size();
        m_pending.resize(old + kReadChunk);
        ssize_t got = read(m_input, m_pending.data() + old, kReadChunk);
        m_pending.resize(old + size_t(std::max<ssize_t>(got, 0)));
        if (got > 0)
            return true;
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return false;
    }
}

size_t ConsoleInput::ReadLine(char* buffer, size_t capacity)
{
    std::lock_guard guard(m_lock);
    if (m_stopped || capacity == 0)
        return 0;
    for (;;) {
        // Taken anew each round, since Fill may move or reallocate the buffer.
        const char* begin = m_pending.data() + m_begin;
        const size_t pending = m_pending.size() - m_begin;
        const size_t window = std::min(pending, capacity);
        const char* lf = window ? static_cast<const char*>(std::memchr(begin, '\n', window)) : nullptr;
        // A full window counts as a line too: "ab\ncd" with capacity 2 gives "ab", then "\n".
        if (lf || pending >= capacity || (m_ended && pending > 0)) {
            // A signal that came while lines were waiting still wins.
            if (StopPending(0))
                return 0;
            const size_t n = lf ? size_t(lf - begin) + 1 : window;
            std::memcpy(buffer, begin, n);
            m_begin += n;
            return n;
        }
        if (m_ended) {
            // The end is reported once; the next call tries the descriptor again.
            m_ended = false;
            return 0;
        }
        if (!Fill()) {
            if (m_stopped)
                return 0;
            // Only noted here: the next round first hands out a last line that has no LF.
            m_ended = true;
        }
    }
}

size_t ConsoleReadLine(char* buffer, size_t capacity)
{
    // Never destroyed: the console may be read until the process ends.
    static ConsoleInput& input = *[] {
        // A signalfd receives only signals that are blocked; otherwise their normal action is
        // taken. If it cannot be made, the -1 means reading without a stop.
        sigset_t set = ShutdownSignals();
        return new ConsoleInput(STDIN_FILENO, signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    }();
    return input.ReadLine(buffer, capacity);
}

ConsoleEchoOff::ConsoleEchoOff()
{
    termios mode;
    // With echo already off m_changed stays false, so the destructor does not switch on what was
    // not switched off here.
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &mode) != 0 || !(mode.c_lflag & ECHO))
        return;
    mode.c_lflag &= ~tcflag_t(ECHO);
    m_changed = tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}

ConsoleEchoOff::~ConsoleEchoOff()
{
    // The mode is read again, so other terminal settings changed in the meantime survive.
    termios mode;
    if (!m_changed || tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    mode.c_lflag |= ECHO;
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}
