/*
 * Pins the per-thread last error, the translation from errno, and the numeric values of the
 * Windows constants, which callers may compare or print as numbers.
 */
#include "platform/lasterror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_TIMEOUT);
    uint32_t other = 1;
    // Starting from 1, other becomes 0 only if the new thread really reads an empty value of its
    // own. What it sets afterwards must not reach the main thread.
    std::thread t([&] { other = GetLastError(); SetLastError(WSAECONNRESET); });
    t.join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 1460u);
}

TEST(LastError, ErrnoMapsToWindowsNumbers)
{
    struct Case { int err; uint32_t code; };
    const Case cases[] = {
        {ECONNRESET, 10054}, {EPIPE, 10054}, {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},
        {EADDRINUSE, 10048}, {EWOULDBLOCK, 10035}, {EAGAIN, 10035}, {0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Win32FromErrno(c.err), c.code) << c.err;
}

TEST(LastError, ErrnoIsNeverPassedThroughRaw)
{
    // Covers 1 to 133, the errno range on Linux, so an unmapped value cannot pass for an unrelated
    // Windows code.
    for (int e = 1; e < 134; ++e) {
        if (e == ENOENT)  // 2 is ERROR_FILE_NOT_FOUND on both sides
            continue;
        EXPECT_NE(Win32FromErrno(e), uint32_t(e)) << e;
    }
}

TEST(LastError, NamedConstants)
{
    EXPECT_EQ(ERROR_INVALID_HANDLE, 6u);
    EXPECT_EQ(ERROR_INVALID_DATA, 13u);
    EXPECT_EQ(ERROR_MORE_DATA, 234u);
    EXPECT_EQ(ERROR_ABANDONED_WAIT_0, 735u);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, 995u);
    EXPECT_EQ(ERROR_IO_PENDING, 997u);
    EXPECT_EQ(ERROR_DS_NOT_SUPPORTED, 8256u);
    EXPECT_EQ(ERROR_DS_USER_BUFFER_TO_SMALL, 8309u);
    EXPECT_EQ(WSANOTINITIALISED, 10093u);
    EXPECT_EQ(WSAEDISCON, 10101u);
    EXPECT_EQ(WSAHOST_NOT_FOUND, 11001u);
}
