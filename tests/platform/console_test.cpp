#include "platform/console.h"

#include "platform/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

TEST(Console, WritesBytesThroughAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(1);
    dup2(fds[1], 1);
    errno = EPIPE;
    ConsoleWrite("caf\xc3\xa9\n");
    ConsoleWrite("");
    ConsoleWrite(std::string("a\0b", 3));
    EXPECT_EQ(errno, EPIPE);
    dup2(saved, 1);
    close(saved);
    close(fds[1]);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    close(fds[0]);
    EXPECT_EQ(got, std::string("caf\xc3\xa9\na\0b", 9));
}

namespace {

// Runs fn with standard output on the descriptor, on a thread that no
// signal reaches (as the console's writer), so a broken pipe is an error.
template <class Fn>
void WithStdout(int fd, Fn fn)
{
    const int saved = dup(1);
    dup2(fd, 1);
    StartSignalFreeThread(fn).join();
    dup2(saved, 1);
    close(saved);
}

} // namespace

// A descriptor set non-blocking by whoever shares it: the write waits for
// the reader to take more, and tells each piece it took.
TEST(Console, ANonBlockingOutputIsWaitedFor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "line " + std::to_string(i) + "\n";
    std::string got;
    std::thread reader([&] {
        // Not before the pipe is full: the writer has met it full.
        const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
        int queued = 0;
        while (ioctl(fds[0], FIONREAD, &queued) == 0 && queued < capacity)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
    });
    OutputWritten written{};
    std::vector<size_t> moves;
    WithStdout(fds[1], [&] { written = WriteStandardOutput(text, [&](size_t taken) { moves.push_back(taken); }); });
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(written.bytes, text.size());
    EXPECT_EQ(written.error, 0);
    EXPECT_EQ(got, text);
    ASSERT_GT(moves.size(), 1u);
    EXPECT_TRUE(std::is_sorted(moves.begin(), moves.end()));
    EXPECT_EQ(moves.back(), text.size());
}

// An output that fails says why and how far it got.
TEST(Console, AFailedOutputSaysWhy)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    for (const auto& [fd, error] : {std::pair{fds[1], EPIPE}, std::pair{full, ENOSPC}}) {
        OutputWritten written{};
        errno = 0;
        WithStdout(fd, [&] { written = WriteStandardOutput("lost\n"); });
        EXPECT_EQ(written.bytes, 0u);
        EXPECT_EQ(written.error, error);
        close(fd);
    }
}
