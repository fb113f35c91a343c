// Console input: lines from standard input (a terminal or a pipe) read
// beside the shutdown signals, and the echo switch of the password prompt.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

// SIGINT, SIGTERM, SIGHUP and SIGQUIT blocked in the calling thread, and so in
// every thread it starts afterwards: they only reach the console read. SIGPIPE
// and SIGXFSZ are ignored: a send to a closed peer, and a write past a
// file-size limit, fail with an error (EPIPE, EFBIG) that the caller handles.
// Call before any thread exists.
void BlockShutdownSignals();

// Lines from one descriptor, read with a stop descriptor beside it (a
// signalfd, or any descriptor a test makes readable).
class ConsoleInput
{
public:
    ConsoleInput(int inputFd, int stopFd);
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // The next line with its LF, or its first capacity bytes when it is
    // longer (the rest comes as the next lines); the last bytes before the
    // end of input without a LF count as a line. 0 is "no line": the input
    // ended (a hang-up, an error or an invalid descriptor included), or the
    // stop descriptor became readable. A stop ends every later read at once;
    // after an end a terminal may be read again.
    size_t ReadLine(char* buffer, size_t capacity);

    bool Stopped() const;

private:
    bool StopPending(int timeoutMs);
    // One read into the pending bytes; false at the end of input.
    bool Fill();

    const int m_input;
    const int m_stop;
    mutable std::mutex m_lock;
    std::vector<char> m_pending;
    size_t m_begin = 0;
    bool m_ended = false;   // the end was seen behind the pending bytes
    bool m_stopped = false;
};

// ReadLine of standard input with the shutdown signals as its stop.
size_t ConsoleReadLine(char* buffer, size_t capacity);

// Typed input is not echoed while this lives, when standard input is a
// terminal; the echo comes back when it goes.
class ConsoleEchoOff
{
public:
    ConsoleEchoOff();
    ~ConsoleEchoOff();
    ConsoleEchoOff(const ConsoleEchoOff&) = delete;
    ConsoleEchoOff& operator=(const ConsoleEchoOff&) = delete;

    bool Active() const { return m_changed; }

private:
    bool m_changed = false;
};
