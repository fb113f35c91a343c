/*
 * Checks the registry of threads made by ThreadCreate and the request/response handshake between
 * two threads. A created thread can be looked up by its id until pthread_join returns its exit
 * code and drops the entry. In the handshake the requester raises one event and waits for the
 * other, and the worker does the reverse; either wait can also end on an extra event.
 */
#include "net/thread_registry.h"

#include "net/request_response.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/thread_id.h"
#include "tests/support/log_tail.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

uint32_t Returns42(void*)
{
    return 42;
}

uint32_t Worker(void* arg)
{
    auto* pair = static_cast<ReqRespPair*>(arg);
    // The error travels as the exit code, so the test reads it through the join.
    return WaitReqSetResp(*pair, 5000) ? 0 : GetLastError();
}

} // namespace

TEST(ThreadRegistry, CreateRecordsJoinForgets)
{
    // The count is compared with this baseline, so entries that exist already do not matter.
    size_t before = ThreadRegistrySize();
    uint32_t id = ThreadCreate(Returns42, nullptr);
    ASSERT_NE(id, THREAD_ID_NONE);
    auto h = ThreadGetHandle(id);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Id(), id);
    EXPECT_EQ(ThreadRegistrySize(), before + 1);
    uint32_t code = 0;
    EXPECT_EQ(lib::pthread_join(id, &code), 0);
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(ThreadGetHandle(id), nullptr);
    EXPECT_EQ(ThreadRegistrySize(), before);
}

TEST(ThreadRegistry, JoinOfUnknownIdIsLoggedAndChangesNothing)
{
    uint32_t id = ThreadCreate(Returns42, nullptr);
    lib::pthread_join(id, nullptr);
    LogTail log;
    // A value the thread never returns, so a write by the second join would show.
    uint32_t code = 5;
    EXPECT_EQ(lib::pthread_join(id, &code), 0);
    EXPECT_EQ(code, 5u);
    EXPECT_TRUE(log.Contains("pthread_join INVALID_HANDLE_VALUE\n")) << log.Text();
}

TEST(RequestResponse, HandshakeBothSides)
{
    ReqRespPair pair;
    uint32_t id = ThreadCreate(Worker, &pair);
    // Success is expected to reset the last error to 0, which only shows if it was something else
    // before.
    SetLastError(99);
    EXPECT_TRUE(SetReqWtRsp(pair));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_FALSE(pair.response.IsSet()) << "the requester takes the response";
    EXPECT_FALSE(pair.request.IsSet()) << "the worker takes the request";
    uint32_t code = 1;
    lib::pthread_join(id, &code);
    EXPECT_EQ(code, 0u);
}

TEST(RequestResponse, WorkerTimesOutOrStops)
{
    ReqRespPair pair;
    EXPECT_FALSE(WaitReqSetResp(pair, 0));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    Event stop;
    stop.Set();
    // The wait has no time limit and no request was raised, so only the stop event can end it.
    EXPECT_FALSE(WaitReqSetResp(pair, INFINITE, {&stop}));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST(RequestResponse, RequesterEndsOnAnotherEventAndWarnsOfStaleState)
{
    ReqRespPair pair;
    pair.response.Set();
    pair.request.Set();
    Event ended;
    const uint32_t requester = GetCurrentThreadId();
    std::thread t([&] {
        // Waits until the requester really sleeps. This shows that the response left over from
        // before did not satisfy its wait, and that the extra event is what ends it.
        WaitUntil([&] { return BlockedInFutex(requester); });
        ended.Set();
    });
    LogTail log;
    EXPECT_FALSE(SetReqWtRsp(pair, {&ended}));
    t.join();
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(log.Contains("WARNING: SetReqWtRsp: Responce was active before\n"));
    EXPECT_TRUE(log.Contains("WARNING: SetReqWtRsp: Request was active before\n"));
    EXPECT_TRUE(pair.request.IsSet()) << "the request stays raised";
}

TEST(RequestResponse, FailedWaitIsLogged)
{
    ReqRespPair pair;
    LogTail log;
    // A null entry among the extra events makes the wait itself fail, which is logged apart from a
    // time-out or a stop.
    EXPECT_FALSE(WaitReqSetResp(pair, 0, {nullptr}));
    EXPECT_TRUE(log.Contains("ERROR: WaitReqSetResp WAIT_FAILED 6\n")) << log.Text();
}
