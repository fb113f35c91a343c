/*
 * Drives line reading, the stop descriptor, shutdown signals and echo control with real pipes,
 * signals and a forked child. The reading tests build a ConsoleInput over the read end of a Pipe,
 * feed the write end and take one result per Next call. Where a read has to block, it runs in a
 * second thread that publishes its id, and the test waits until that thread sits in poll before it
 * writes the rest or the stop. Tests that change process-wide or thread-wide state either restore
 * it or do so in a child.
 */
#include "platform/console_input.h"
#include "platform/file.h"
#include "platform/thread_id.h"

#include "tests/support/test_files.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <future>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Pipe {
    int r = -1, w = -1;
    Pipe() { EXPECT_EQ(pipe(&r), 0); }
    ~Pipe()
    {
        CloseWrite();
        close(r);
    }
    void Write(const std::string& s) { EXPECT_EQ(write(w, s.data(), s.size()), ssize_t(s.size())); }
    void CloseWrite()
    {
        if (w >= 0)
            close(w);
        w = -1;
    }
};

// One call; "<none>" for no line.
std::string Next(ConsoleInput& in, size_t capacity = 64)
{
    // The capacity passed in must stay within these 256 bytes. A blank line still returns its
    // newline, so a count of zero can stand for no line.
    char buf[256];
    const size_t n = in.ReadLine(buf, capacity);
    return n ? std::string(buf, n) : "<none>";
}

} // namespace

TEST(ConsoleInput, OneLinePerReadFromAPipe)
{
    Pipe input;
    ConsoleInput in(input.r, -1);
    input.Write("Start 5\r\n\nlast");
    input.CloseWrite();
    // Line ends are handed over unchanged, and the unterminated tail still comes out once the
    // writer has closed.
    EXPECT_EQ(Next(in), "Start 5\r\n");
    EXPECT_EQ(Next(in), "\n");
    EXPECT_EQ(Next(in), "last");
    EXPECT_EQ(Next(in), "<none>");
    EXPECT_EQ(Next(in), "<none>");
    // Running out of input is not a stop, though both give no line.
    EXPECT_FALSE(in.Stopped());
}

TEST(ConsoleInput, LongLinesComeInPiecesOfTheCapacity)
{
    Pipe input;
    ConsoleInput in(input.r, -1);
    input.Write(std::string(10, 'a') + "\n" + std::string(4, 'b') + "\n");
    input.CloseWrite();
    // Eleven bytes come as 4 + 4 + 3. The four b's fill the capacity exactly, so their newline
    // needs a call of its own.
    EXPECT_EQ(Next(in, 4), "aaaa");
    EXPECT_EQ(Next(in, 4), "aaaa");
    EXPECT_EQ(Next(in, 4), "aa\n");
    EXPECT_EQ(Next(in, 4), "bbbb");
    EXPECT_EQ(Next(in, 4), "\n");
    EXPECT_EQ(Next(in, 4), "<none>");
}

TEST(ConsoleInput, WaitsForTheRestOfALine)
{
    Pipe input;
    ConsoleInput in(input.r, -1);
    input.Write("par");
    std::atomic<uint32_t> reader{0};
    auto line = std::async(std::launch::async, [&] {
        reader = GetCurrentThreadId();
        return Next(in);
    });
    // Writing before the reader blocks could let it find the whole line at once, and the wait
    // would go untested. The id is 0 until the task has started.
    EXPECT_TRUE(WaitUntil([&] { return BlockedInPoll(reader); })) << "the read waits for the rest";
    input.Write("t\n");
    EXPECT_EQ(line.get(), "part\n");
}

TEST(ConsoleInput, AStopEndsTheReadAndEveryLaterOne)
{
    Pipe input, stop;
    ConsoleInput in(input.r, stop.r);
    input.Write("one\ntwo\n");
    // Both lines are already in the pipe, so "two" is ready to read when the stop arrives.
    EXPECT_EQ(Next(in), "one\n");
    stop.Write("x");
    // A waiting line does not outlast the stop.
    EXPECT_EQ(Next(in), "<none>");
    EXPECT_TRUE(in.Stopped());
    input.Write("three\n");
    EXPECT_EQ(Next(in), "<none>");
}

TEST(ConsoleInput, AStopWakesABlockedRead)
{
    Pipe input, stop;
    ConsoleInput in(input.r, stop.r);
    std::atomic<uint32_t> reader{0};
    auto line = std::async(std::launch::async, [&] {
        reader = GetCurrentThreadId();
        return Next(in);
    });
    EXPECT_TRUE(WaitUntil([&] { return BlockedInPoll(reader); })) << "the read is blocked";
    stop.Write("x");
    EXPECT_EQ(line.get(), "<none>");
}

TEST(ConsoleInput, ABlockedSignalIsAStop)
{
    // Directed at this thread only, with the signal blocked here, so no other
    // thread of the test can take it.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    const int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    ASSERT_GE(sfd, 0);
    Pipe input;
    ConsoleInput in(input.r, sfd);
    input.Write("before\n");
    EXPECT_EQ(Next(in), "before\n");
    // Blocked in this thread, the signal stays pending and makes the signalfd readable, which the
    // reader sees as its stop.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
    EXPECT_EQ(Next(in), "<none>");
    EXPECT_TRUE(in.Stopped());
    // The signal was taken: nothing stays pending once it is unblocked.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGUSR1));
    close(sfd);
    // Restoring the mask comes last: a SIGUSR1 still pending here would be delivered, and its
    // default action ends the process.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ConsoleInput, AnInvalidDescriptorIsTheEnd)
{
    ConsoleInput in(-1, -1);
    EXPECT_EQ(Next(in), "<none>");
    Pipe input;
    const int fd = dup(input.r);
    close(fd); // a closed descriptor: the poll reports it invalid
    ConsoleInput closed(fd, -1);
    EXPECT_EQ(Next(closed), "<none>");
}

TEST(BlockShutdownSignals, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProcess)
{
    const std::filesystem::path path = TestTmpDir() / "past the file size limit";
    constexpr rlim_t kLimit = 4096;
    // The size limit and the signal setup affect a whole process, and an unprivileged process
    // cannot raise a lowered hard limit again, so a child takes them.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BlockShutdownSignals();
        rlimit limit{kLimit, kLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        CFile file;
        if (!file.Open(path.string(), CFile::modeCreate | CFile::modeWrite))
            _exit(3);
        // 8192 bytes against a limit of 4096: the first half fits, and going on raises SIGXFSZ,
        // which ends the process by default. Blocked, it leaves EFBIG as the error.
        const std::string bytes(2 * kLimit, 'x');
        const bool written = file.Write(bytes.data(), bytes.size());
        // The exit status names the step that failed: 2 the limit, 3 the open, 4 the write. _exit
        // keeps the child from running the test program's exit handlers.
        _exit(!written && errno == EFBIG ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::filesystem::file_size(path), kLimit);
    std::filesystem::remove(path);
}

TEST(ConsoleEchoOff, DoesNothingWithoutATerminal)
{
    Pipe input;
    // Standard input becomes a pipe for this test. The inner scope destroys the echo guard before
    // descriptor 0 is put back.
    const int saved = dup(0);
    dup2(input.r, 0);
    {
        ConsoleEchoOff off;
        EXPECT_FALSE(off.Active());
    }
    dup2(saved, 0);
    close(saved);
}
