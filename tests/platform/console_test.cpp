#include "platform/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>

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
