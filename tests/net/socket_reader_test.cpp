/*
 * Exercises the background reader a socket port gets from SetAsyncRead: when its callback runs,
 * how it is paused and resumed, and how it ends. Most tests build a connected loopback pair,
 * install a callback on the client side, send from the server side and poll with WaitUntil,
 * because the callback runs on another thread. Pause and resume go through the same SetAsyncRead
 * call as special callback values, and pauses are counted. Thread ids, registry handles and exit
 * codes show whether a reader is running, ended or joined. The last tests cover a listener whose
 * reader accepts connections, opens that finish in the background, and leaks over many cycles.
 */
#include "net/socket_port.h"

#include "core/string_format.h"
#include "net/thread_registry.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/thread_id.h"
#include "tests/support/log_tail.h"
#include "tests/support/socket_test_util.h"
#include "tests/support/thread_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <list>
#include <mutex>
#include <string>
#include <thread>

using namespace socket_test;

namespace {

// Reads what is waiting and counts the calls.
struct Sink
{
    // Atomic because the reader thread increments it while the test thread polls it without taking
    // the lock.
    std::atomic<int> calls{0};
    std::mutex lock;
    std::string data;

    // Does one read of at most 256 bytes per call, so longer input takes several calls. A call is
    // counted even when the read yields nothing, and it is counted after the append, so a test may
    // see the new data a moment before the new count.
    static void OnData(CPortIO* port, void* ctx)
    {
        auto* self = static_cast<Sink*>(ctx);
        char buf[256];
        int n = port->Read(buf, sizeof buf);
        if (n > 0) {
            std::lock_guard<std::mutex> l(self->lock);
            self->data.append(buf, static_cast<size_t>(n));
        }
        ++self->calls;
    }

    // Returns a copy made under the lock, so the caller can compare it while the reader goes on
    // appending.
    std::string Data()
    {
        std::lock_guard<std::mutex> l(lock);
        return data;
    }
};

// A client port and the server side accepted from it.
struct Connected
{
    CPortIO_Socket listener;
    CPortIO_Socket client;
    std::unique_ptr<CPortIO_Socket> server = std::make_unique<CPortIO_Socket>();

    // The order matters: the listener must be open before the client connects, and the wait makes
    // sure a connection is pending before Accept. The checks are EXPECT because ASSERT returns
    // from the function, which a constructor does not allow; a failed setup therefore carries on
    // into the test body.
    Connected()
    {
        uint16_t port = OpenLoopbackListener(listener);
        EXPECT_NE(port, 0);
        EXPECT_TRUE(client.OpenSpec(WStringFormat(L"127.0.0.1:%u", unsigned(port)).c_str()));
        EXPECT_TRUE(listener.WaitForData(5000));
        EXPECT_TRUE(listener.Accept(server.get()));
    }

    // Sends the text without its terminating null, so "abc" arrives as exactly 3 bytes.
    bool Send(const char* text) { return server->Write(text, static_cast<unsigned>(std::strlen(text))); }
};

// Gives the pause request the callback type, since SetAsyncRead takes requests in the callback's
// place. The context is unused, so callers pass nullptr.
CPortIO::ReadCallback Pause()
{
    return ASYNC_READ_PAUSE;
}

CPortIO::ReadCallback Resume()
{
    return ASYNC_READ_RESUME;
}

} // namespace

// The second send shows that the reader goes back to waiting after a callback. The sink
// accumulates, so the expected text is "abcdef" and not just "def".
TEST(SocketReader, CallsTheCallbackWhenDataWaits)
{
    Connected c;
    Sink sink;
    ASSERT_TRUE(c.client.SetAsyncRead(Sink::OnData, &sink));
    EXPECT_NE(c.client.ReaderThreadId(), THREAD_ID_NONE);
    ASSERT_TRUE(c.Send("abc"));
    ASSERT_TRUE(WaitUntil([&] { return sink.Data() == "abc"; }));
    ASSERT_TRUE(c.Send("def"));
    ASSERT_TRUE(WaitUntil([&] { return sink.Data() == "abcdef"; }));
}


TEST(SocketReader, WaitsInsideTheCallbackSeeOnlyUnreadData)
{
    // The callback's first wait finds the data the reader saw; once it is
    // read, the next wait times out instead of reporting it again.
    struct Probe
    {
        // Raised as the last step of the callback. Once the test sees it above zero, the plain
        // fields below are complete and can be read without a lock.
        std::atomic<int> calls{0};
        // Both start as the opposite of what the test expects, so a callback that never fills them
        // in makes the test fail.
        bool before = false, after = true;
        uint32_t afterError = 0;
        std::string data;
        static void OnData(CPortIO* port, void* ctx)
        {
            auto* self = static_cast<Probe*>(ctx);
            if (self->calls == 0) {
                self->before = port->WaitForData(1000);
                char buf[16];
                int n = port->Read(buf, sizeof buf);
                if (n > 0)
                    self->data.assign(buf, size_t(n));
                self->after = port->WaitForData(50);
                // Stored inside the callback because the last error belongs to the thread that
                // made the call; the test thread would read its own value.
                self->afterError = GetLastError();
            }
            ++self->calls;
        }
    } probe;
    Connected c;
    ASSERT_TRUE(c.Send("abc"));
    // Makes sure the bytes have arrived before the reader is installed, so its very first wait
    // already has something to report.
    ASSERT_TRUE(c.client.WaitForData(5000));
    ASSERT_TRUE(c.client.SetAsyncRead(Probe::OnData, &probe));
    ASSERT_TRUE(WaitUntil([&] { return probe.calls > 0; }));
    EXPECT_TRUE(probe.before);
    EXPECT_EQ(probe.data, "abc");
    EXPECT_FALSE(probe.after);
    EXPECT_EQ(probe.afterError, ERROR_TIMEOUT);
}
// On a port that was never opened, the install must fail with an error and leave no reader thread
// behind.
TEST(SocketReader, ClosedPortInstallsNothing)
{
    CPortIO_Socket port;
    Sink sink;
    EXPECT_FALSE(port.SetAsyncRead(Sink::OnData, &sink));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.ReaderThreadId(), THREAD_ID_NONE);
}

// Two pauses need two resumes: the count goes 2, 1, 0, and only at 0 may the callback run. The
// byte sent meanwhile stays in the socket and is delivered after the last resume.
TEST(SocketReader, NestedPausesNeedAsManyResumes)
{
    Connected c;
    Sink sink;
    ASSERT_TRUE(c.client.SetAsyncRead(Sink::OnData, &sink));
    ASSERT_TRUE(c.client.SetAsyncRead(Pause(), nullptr));
    ASSERT_TRUE(c.client.SetAsyncRead(Pause(), nullptr));
    ASSERT_TRUE(c.Send("x"));
    // That something does not happen cannot be polled for, so the test gives a wrongly running
    // reader 300 ms to show itself.
    Sleep(300);
    EXPECT_EQ(sink.calls.load(), 0) << "parked";
    ASSERT_TRUE(c.client.SetAsyncRead(Resume(), nullptr));
    Sleep(300);
    EXPECT_EQ(sink.calls.load(), 0) << "still parked after one resume";
    ASSERT_TRUE(c.client.SetAsyncRead(Resume(), nullptr));
    ASSERT_TRUE(WaitUntil([&] { return sink.Data() == "x"; }));
}

// While the reader is parked, the owner can do a plain request and answer on the same port without
// racing the callback for the bytes.
TEST(SocketReader, PausedWhileParkedTheOwnerReadsItself)
{
    Connected c;
    Sink sink;
    ASSERT_TRUE(c.client.SetAsyncRead(Sink::OnData, &sink));
    ASSERT_TRUE(c.client.SetAsyncRead(Pause(), nullptr));
    ASSERT_TRUE(c.Send("answer"));
    char buf[6];
    ASSERT_TRUE(c.client.ReadExact(buf, 6, 2000));
    EXPECT_EQ(std::string(buf, 6), "answer");
    ASSERT_TRUE(c.client.SetAsyncRead(Resume(), nullptr));
    ASSERT_TRUE(c.Send("more"));
    // The sink must hold exactly "more". If the callback had taken any part of "answer", the text
    // would be longer and never match.
    ASSERT_TRUE(WaitUntil([&] { return sink.Data() == "more"; }));
}

// A pause normally waits until the reader is parked. Asked for on the reader's own thread, that
// wait could never end, so the call must return at once and the parking follows when the callback
// is done.
TEST(SocketReader, PauseFromInsideTheCallbackTakesEffectWhenItReturns)
{
    struct Ctx
    {
        std::atomic<int> calls{0};
        std::atomic<bool> asked{false};
        std::atomic<bool> paused{false};
    } ctx;
    Connected c;
    ASSERT_TRUE(c.client.SetAsyncRead(
        [](CPortIO* port, void* p) {
            auto* x = static_cast<Ctx*>(p);
            char b[16];
            port->Read(b, sizeof b);
            // Only the first call asks for a pause; the call made after the resume just reads and
            // counts.
            if (x->calls++ == 0) {
                x->paused = port->SetAsyncRead(ASYNC_READ_PAUSE, nullptr);
                // Set after the result is stored, so a test thread that sees this flag can rely on
                // the other one.
                x->asked = true;
            }
        },
        &ctx));
    ASSERT_TRUE(c.Send("first"));
    ASSERT_TRUE(WaitUntil([&] { return ctx.asked.load(); })) << "the pause waited for its own thread";
    EXPECT_TRUE(ctx.paused);
    // Parked once the callback returned: what comes next is the owner's.
    ASSERT_TRUE(c.Send("owner"));
    char buf[5];
    ASSERT_TRUE(c.client.ReadExact(buf, 5, 2000));
    EXPECT_EQ(std::string(buf, 5), "owner");
    // Still 1: "first" went through the callback, while "owner" was taken by the ReadExact above.
    EXPECT_EQ(ctx.calls.load(), 1);
    ASSERT_TRUE(c.client.SetAsyncRead(Resume(), nullptr));
    ASSERT_TRUE(c.Send("again"));
    ASSERT_TRUE(WaitUntil([&] { return ctx.calls == 2; }));
}

// The pause is taken back before the callback returns, so the reader must not park. The second
// send proves that it still listens.
TEST(SocketReader, PauseAndResumeInsideOneCallbackLeaveTheReaderRunning)
{
    std::atomic<int> calls{0};
    Connected c;
    ASSERT_TRUE(c.client.SetAsyncRead(
        [](CPortIO* port, void* p) {
            char b[16];
            port->Read(b, sizeof b);
            port->SetAsyncRead(ASYNC_READ_PAUSE, nullptr);
            port->SetAsyncRead(ASYNC_READ_RESUME, nullptr);
            // Counted last, so when the test sees 2, the pause and resume of the second call are
            // both over and the pause count can be checked.
            ++*static_cast<std::atomic<int>*>(p);
        },
        &calls));
    ASSERT_TRUE(c.Send("a"));
    ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
    ASSERT_TRUE(c.Send("b"));
    ASSERT_TRUE(WaitUntil([&] { return calls == 2; }));
    EXPECT_EQ(c.client.PauseCount(), 0);
}

TEST(SocketReader, EveryPauserWaitsUntilTheReaderIsParked)
{
    // Data keeps coming, so the reader is always about to run its callback;
    // two threads pause it at once. When a pause returns, the reader is
    // parked: no callback runs, none runs afterwards until the resumes.
    struct Ctx
    {
        std::atomic<int> calls{0};
        std::atomic<bool> running{false};
    } ctx;
    Connected c;
    ASSERT_TRUE(c.client.SetAsyncRead(
        [](CPortIO* port, void* p) {
            auto* x = static_cast<Ctx*>(p);
            x->running = true;
            ++x->calls;
            // A buffer of four bytes empties the socket slowly, which keeps data waiting and the
            // reader busy.
            char b[4];
            port->Read(b, sizeof b);
            x->running = false;
        },
        &ctx));
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop && c.Send("feed")) {
        }
    });
    struct Seen
    {
        // The starting values are all failing ones, so a pausing thread that records nothing
        // cannot pass the checks.
        bool paused = false;
        bool running = true;
        int calls = -1;
    };
    for (int cycle = 0; cycle < 200 && !HasFailure(); ++cycle) {
        Seen seen[2];
        auto pause = [&](Seen& s) {
            // The snapshot is taken straight after the pause returns, on the pausing thread, to
            // catch a callback that is still running at that moment.
            s.paused = c.client.SetAsyncRead(Pause(), nullptr);
            s.running = ctx.running;
            s.calls = ctx.calls;
        };
        std::thread a(pause, std::ref(seen[0]));
        std::thread b(pause, std::ref(seen[1]));
        a.join();
        b.join();
        // Read while both pauses are still in force. If one thread came back having seen 7 calls
        // and another callback then ran, this would be 8 and the comparison would fail.
        const int held = ctx.calls;
        for (const Seen& s : seen) {
            EXPECT_TRUE(s.paused) << cycle;
            EXPECT_FALSE(s.running) << cycle << ": back while a callback ran";
            EXPECT_EQ(s.calls, held) << cycle << ": a callback ran after the pause returned";
        }
        // Each cycle made two pauses, so two resumes are needed to bring the count back to 0
        // before the next one.
        ASSERT_TRUE(c.client.SetAsyncRead(Resume(), nullptr));
        ASSERT_TRUE(c.client.SetAsyncRead(Resume(), nullptr));
    }
    stop = true;
    c.client.Close(); // the feeder's peer goes
    feeder.join();
}

// A pause counts even with no reader installed. The install then remembers the callback but
// returns false and starts no thread; the resume that brings the count to 0 starts it, and data
// that arrived in between is delivered.
TEST(SocketReader, PauseBeforeInstallStartsReaderOnlyAtResume)
{
    Connected c;
    Sink sink;
    ASSERT_FALSE(c.client.SetAsyncRead(Pause(), nullptr)) << "no reader yet";
    ASSERT_FALSE(c.client.SetAsyncRead(Sink::OnData, &sink));
    EXPECT_EQ(c.client.ReaderThreadId(), THREAD_ID_NONE);
    ASSERT_TRUE(c.Send("late"));
    ASSERT_TRUE(c.client.SetAsyncRead(Resume(), nullptr));
    EXPECT_NE(c.client.ReaderThreadId(), THREAD_ID_NONE);
    ASSERT_TRUE(WaitUntil([&] { return sink.Data() == "late"; }));
}

TEST(SocketReader, ResumeWhileNotPausedReturnsAtOnce)
{
    Connected c;
    Sink sink;
    ASSERT_TRUE(c.client.SetAsyncRead(Sink::OnData, &sink));
    uint32_t start = GetTickCount();
    EXPECT_TRUE(c.client.SetAsyncRead(Resume(), nullptr));
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32.
    EXPECT_LT(GetTickCount() - start, 10000u) << "no wait for a pause that never came";
    ASSERT_TRUE(c.Send("ok"));
    ASSERT_TRUE(WaitUntil([&] { return sink.Data() == "ok"; }));
}

// The reader delivers what is still buffered, then ends with the disconnect error as its exit
// code. Its id and registry entry stay until the owner calls Close, which is why the handle can be
// looked up after the peer has gone.
TEST(SocketReader, PeerCloseEndsTheReader)
{
    Connected c;
    Sink sink;
    ASSERT_TRUE(c.client.SetAsyncRead(Sink::OnData, &sink));
    uint32_t reader = c.client.ReaderThreadId();
    ASSERT_TRUE(c.Send("bye"));
    c.server->Close();
    auto handle = ThreadGetHandle(reader);
    ASSERT_TRUE(handle);
    ASSERT_EQ(WaitForEvent(handle->Ended(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(handle->ExitCode(), WSAEDISCON);
    EXPECT_EQ(sink.Data(), "bye") << "buffered bytes come first";
    // One call is for the data and at most one more for the end of the stream.
    EXPECT_LE(sink.calls.load(), 2) << "no callback for ever";
    EXPECT_FALSE(c.client.IsOpen()) << "the reader closed its port";
    EXPECT_EQ(c.client.ReaderThreadId(), reader) << "recorded until another Close";
    c.client.Close();
    EXPECT_EQ(c.client.ReaderThreadId(), THREAD_ID_NONE);
    EXPECT_EQ(ThreadGetHandle(reader), nullptr);
}

TEST(SocketReader, PauseAfterTheReaderEndedReturnsAtOnce)
{
    Connected c;
    Sink sink;
    ASSERT_TRUE(c.client.SetAsyncRead(Sink::OnData, &sink));
    // Fetched while the port is still open, so that the end of the thread can be awaited after the
    // peer closes.
    auto handle = ThreadGetHandle(c.client.ReaderThreadId());
    c.server->Close();
    ASSERT_EQ(WaitForEvent(handle->Ended(), 5000), WAIT_OBJECT_0);
    // The port is closed: nothing is asked of the ended reader.
    uint32_t start = GetTickCount();
    // The result is not checked; what matters is that the call does not block on a thread that can
    // no longer answer.
    c.client.SetAsyncRead(Pause(), nullptr);
    EXPECT_LT(GetTickCount() - start, 10000u) << "no wait for the ended reader";
}

// A parked reader is not waiting on the socket, so Close has to wake it from its pause before it
// can join it. A resume afterwards finds no reader and returns false.
TEST(SocketReader, CloseEndsAParkedReader)
{
    Connected c;
    Sink sink;
    ASSERT_TRUE(c.client.SetAsyncRead(Sink::OnData, &sink));
    ASSERT_TRUE(c.client.SetAsyncRead(Pause(), nullptr));
    uint32_t reader = c.client.ReaderThreadId();
    uint32_t start = GetTickCount();
    c.client.Close();
    EXPECT_LT(GetTickCount() - start, 10000u) << "the parked reader woke";
    EXPECT_EQ(ThreadGetHandle(reader), nullptr) << "joined";
    EXPECT_FALSE(c.client.SetAsyncRead(Resume(), nullptr));
}

TEST(SocketReader, CloseFromAnotherThreadEndsAPendingPauseRequest)
{
    Connected c;
    std::atomic<bool> inCallback{false}, release{false};
    struct Ctx { std::atomic<bool>* in; std::atomic<bool>* release; } ctx{&inCallback, &release};
    // A callback that keeps the reader busy, so the pause is not answered.
    ASSERT_TRUE(c.client.SetAsyncRead(
        [](CPortIO* port, void* p) {
            auto* x = static_cast<Ctx*>(p);
            char b[8];
            port->Read(b, sizeof b);
            *x->in = true;
            while (!*x->release)
                Sleep(5);
        },
        &ctx));
    ASSERT_TRUE(c.Send("go"));
    ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }));
    release = true;
    std::atomic<bool> pauseResult{true};
    std::thread requester([&] { pauseResult = c.client.SetAsyncRead(Pause(), nullptr); });
    // Waits until the request is registered, so that Close does not run ahead of it.
    EXPECT_TRUE(WaitUntil([&] { return c.client.PauseCount() == 1; }, 60000)) << "the pause is asked";
    c.client.Close();
    // This join would hang if Close left the requester waiting. What the pause returned is not
    // checked.
    requester.join();
    SUCCEED() << "the requester came back";
}

// The callback has 2 of the 4 bytes it needs when the pause is raised. The pause must wait for it,
// and the callback must still get "abcd" once the rest arrives.
TEST(SocketReader, PauseLeavesTheCallbacksOwnWaitsAlone)
{
    Connected c;
    struct Ctx
    {
        std::atomic<bool> waiting{false};
        std::string got;
    } ctx;
    // The callback needs four bytes; a pause raised meanwhile must not cut
    // its wait short.
    ASSERT_TRUE(c.client.SetAsyncRead(
        [](CPortIO* port, void* p) {
            auto* x = static_cast<Ctx*>(p);
            char b[4];
            x->waiting = true;
            // On failure the error number goes into the text, so a mismatch in the test output
            // shows why the read ended.
            x->got = port->ReadExact(b, 4, 60000) ? std::string(b, 4) : "failed " + std::to_string(GetLastError());
        },
        &ctx));
    ASSERT_TRUE(c.Send("ab"));
    ASSERT_TRUE(WaitUntil([&] { return ctx.waiting.load(); }));
    std::atomic<bool> paused{false};
    std::atomic<uint32_t> requesterId{0};
    std::thread requester([&] {
        requesterId = GetCurrentThreadId();
        paused = c.client.SetAsyncRead(Pause(), nullptr);
    });
    // Seeing the requester blocked proves that the pause was raised before the last two bytes are
    // sent.
    EXPECT_TRUE(WaitUntil([&] { return BlockedInFutex(requesterId); }, 60000)) << "the pause waits";
    ASSERT_TRUE(c.Send("cd"));
    requester.join();
    EXPECT_TRUE(paused);
    // Can be read without a lock: the pause returns only after the callback has finished, and the
    // requester has been joined.
    EXPECT_EQ(ctx.got, "abcd");
    EXPECT_TRUE(c.client.SetAsyncRead(Resume(), nullptr));
}

TEST(SocketReader, TwoClosersBothWaitForTheReader)
{
    Connected c;
    struct Ctx
    {
        // 0 means the callback has not run, 1 that it is inside its loop, and 2 that it is about
        // to return.
        std::atomic<int> phase{0};
        std::atomic<bool> release{false};
    } ctx;
    // A callback that runs until released and does not look at the stop event.
    ASSERT_TRUE(c.client.SetAsyncRead(
        [](CPortIO* port, void* p) {
            auto* x = static_cast<Ctx*>(p);
            char b[8];
            port->Read(b, sizeof b);
            x->phase = 1;
            while (!x->release)
                Sleep(5);
            x->phase = 2;
        },
        &ctx));
    LogTail log;
    ASSERT_TRUE(c.Send("x"));
    ASSERT_TRUE(WaitUntil([&] { return ctx.phase == 1; }));
    std::atomic<int> seenA{0}, seenB{0};
    std::atomic<uint32_t> idA{0}, idB{0};
    std::thread a([&] {
        idA = GetCurrentThreadId();
        c.client.Close();
        // Sampled right after Close returns. A 1 here would mean that Close came back while the
        // callback was still running.
        seenA = ctx.phase.load();
    });
    // The second closer starts only once the first is known to be waiting, so the two calls really
    // overlap.
    EXPECT_TRUE(WaitUntil([&] { return BlockedInFutex(idA); }, 60000)) << "the first Close waits for the reader";
    std::thread b([&] {
        idB = GetCurrentThreadId();
        c.client.Close();
        seenB = ctx.phase.load();
    });
    EXPECT_TRUE(WaitUntil([&] { return BlockedInFutex(idB); }, 60000)) << "so does the second";
    ctx.release = true;
    a.join();
    b.join();
    EXPECT_EQ(seenA.load(), 2);
    EXPECT_EQ(seenB.load(), 2) << "the second Close came back while the reader still ran";
    // Only one of the closers may join the thread; the log would show a second join on a handle
    // that is already gone.
    EXPECT_FALSE(log.Contains("pthread_join INVALID_HANDLE_VALUE")) << log.Text();
    EXPECT_EQ(c.client.ReaderThreadId(), THREAD_ID_NONE);
}

// The callback's Close runs on the reader thread, which cannot join itself. The loop ends because
// the port is no longer open, and the registry entry stays until the owner's Close on the test
// thread removes it.
TEST(SocketReader, CallbackClosingItsOwnPortEndsTheLoop)
{
    Connected c;
    std::atomic<int> calls{0};
    ASSERT_TRUE(c.client.SetAsyncRead(
        [](CPortIO* port, void* ctx) {
            ++*static_cast<std::atomic<int>*>(ctx);
            port->Close();
        },
        &calls));
    uint32_t reader = c.client.ReaderThreadId();
    ASSERT_TRUE(c.Send("x"));
    auto handle = ThreadGetHandle(reader);
    ASSERT_TRUE(handle);
    ASSERT_EQ(WaitForEvent(handle->Ended(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(handle->ExitCode(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(calls.load(), 1);
    c.client.Close();
    EXPECT_EQ(ThreadGetHandle(reader), nullptr);
}

TEST(SocketReader, ListenerReaderAcceptsConnections)
{
    // A small server: the listener's callback accepts into ports that echo.
    struct Server
    {
        CPortIO_Socket listener;
        // A list keeps its elements in place as it grows. Each connection's reader uses the
        // address of its port, which a growing vector would move.
        std::list<CPortIO_Socket> conns;
        static void Echo(CPortIO* port, void*)
        {
            char buf[512];
            int n = port->Read(buf, sizeof buf);
            if (n > 0)
                port->Write(buf, static_cast<unsigned>(n));
        }
        static void OnAccept(CPortIO*, void* ctx)
        {
            auto* s = static_cast<Server*>(ctx);
            // The port is created in the list first, so Accept fills it at its final address; a
            // failed accept removes it again.
            s->conns.emplace_back();
            if (s->listener.Accept(&s->conns.back()))
                s->conns.back().SetAsyncRead(Echo, nullptr);
            else
                s->conns.pop_back();
        }
    } server;
    uint16_t port = OpenLoopbackListener(server.listener);
    ASSERT_TRUE(server.listener.SetAsyncRead(Server::OnAccept, &server));
    for (int i = 0; i < 3; ++i) {
        CPortIO_Socket client;
        ASSERT_TRUE(client.OpenSpec(WStringFormat(L"localhost:%u", unsigned(port)).c_str()));
        ASSERT_TRUE(client.Write("ping", 4));
        char b[4];
        ASSERT_TRUE(client.ReadExact(b, 4, 5000));
        EXPECT_EQ(std::string(b, 4), "ping");
    }
    // The listener closes first. That ends the thread that adds to the list, so the loop below can
    // walk it alone.
    server.listener.Close();
    for (auto& c : server.conns)
        c.Close();
}

// With the async setting, OpenSpec returns true as soon as the attempt has started. The outcome is
// then polled through IsOpen and the last error, once for a connect that succeeds and once for one
// that is refused.
TEST(SocketReader, AsyncOpenReportsPendingThenOutcome)
{
    CPortIO_Socket listener;
    uint16_t port = OpenLoopbackListener(listener);
    CPortIO_Socket client;
    SetIntSetting(client, CPortIO_Socket::SETTING_OPEN_ASYNC, 1);
    ASSERT_TRUE(client.OpenSpec(WStringFormat(L"127.0.0.1:%u", unsigned(port)).c_str()));
    ASSERT_TRUE(WaitUntil([&] { return client.IsOpen(); }));
    EXPECT_EQ(GetLastError(), 0u);
    Sink sink;
    EXPECT_TRUE(client.SetAsyncRead(Sink::OnData, &sink));
    client.Close();

    CPortIO_Socket refused;
    RefusingPort refusing;
    SetIntSetting(refused, CPortIO_Socket::SETTING_OPEN_ASYNC, 1);
    ASSERT_TRUE(refused.OpenSpec(WStringFormat(L"127.0.0.1:%u", unsigned(refusing.Port())).c_str()));
    // A closed port alone is ambiguous, as it may still be connecting. Only an error other than
    // pending means that the attempt has ended.
    ASSERT_TRUE(WaitUntil([&] { return !refused.IsOpen() && GetLastError() != ERROR_IO_PENDING; }));
    EXPECT_EQ(GetLastError(), WSAECONNREFUSED);
}

// The connect is kept pending by a listener that is full, so the reader has no connection to read
// from. Close must end both the attempt and the waiting reader, without a single callback.
TEST(SocketReader, ReaderStartedDuringAsyncOpenWaitsForTheConnection)
{
    LogTail log;
    FullListener full;
    CPortIO_Socket client;
    SetIntSetting(client, CPortIO_Socket::SETTING_OPEN_ASYNC, 1);
    ASSERT_TRUE(client.OpenSpec(WStringFormat(L"127.0.0.1:%u", unsigned(full.Port())).c_str()));
    EXPECT_FALSE(client.IsOpen());
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    Sink sink;
    ASSERT_TRUE(client.SetAsyncRead(Sink::OnData, &sink)) << "installed while the open runs";
    uint32_t reader = client.ReaderThreadId();
    // The log line shows that the reader has reached its wait, so Close interrupts that wait and
    // not a thread still starting up.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Wait Connection\n"); }));
    uint32_t start = GetTickCount();
    client.Close();
    EXPECT_LT(GetTickCount() - start, 10000u) << "ended by the close, long before the connect's 20 s";
    EXPECT_EQ(ThreadGetHandle(reader), nullptr);
    EXPECT_EQ(sink.calls.load(), 0);
}

// Takes counts after one warm-up run, repeats the cycle 2000 times and compares. Even one object
// leaked per cycle would show up as a difference of 2000.
TEST(SocketReader, OpenCloseCyclesLeaveNoThreadsDescriptorsOrReferences)
{
    // Warm up once so lazily made objects (the log file...) exist first.
    auto cycle = [](uint16_t port) {
        CPortIO_Socket client;
        Sink sink;
        if (!client.OpenSpec(WStringFormat(L"127.0.0.1:%u", unsigned(port)).c_str()))
            return false;
        if (!client.SetAsyncRead(Sink::OnData, &sink) || !client.Write("z", 1))
            return false;
        bool ok = WaitUntil([&] { return sink.Data() == "z"; });
        client.Close();
        return ok;
    };
    struct Server
    {
        CPortIO_Socket listener;
        // A single port serves all clients in turn; each accept replaces the connection before it.
        CPortIO_Socket conn;
        static void Echo(CPortIO* port, void*)
        {
            char buf[64];
            int n = port->Read(buf, sizeof buf);
            if (n > 0)
                port->Write(buf, static_cast<unsigned>(n));
        }
        static void OnAccept(CPortIO*, void* ctx)
        {
            auto* s = static_cast<Server*>(ctx);
            if (s->listener.Accept(&s->conn)) // closes (and joins) the previous one
                s->conn.SetAsyncRead(Echo, nullptr);
        }
    };
    {
        Server warm;
        uint16_t port = OpenLoopbackListener(warm.listener);
        ASSERT_TRUE(warm.listener.SetAsyncRead(Server::OnAccept, &warm));
        ASSERT_TRUE(cycle(port));
        // Closing the listener first stops further accepts, so nothing can reopen the connection
        // while it is being closed.
        warm.listener.Close();
        warm.conn.Close();
    }
    Sleep(50); // joined threads may linger in /proc for a moment
    // The baselines are taken after the warm-up server is gone, so they hold only what outlives a
    // server.
    const size_t fds = OpenDescriptorCount();
    const size_t threads = ThreadCount();
    const size_t registered = ThreadRegistrySize();
    const int refs = WSAStartupCount();
    {
        Server server;
        uint16_t port = OpenLoopbackListener(server.listener);
        ASSERT_TRUE(server.listener.SetAsyncRead(Server::OnAccept, &server));
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(cycle(port)) << i;
        server.listener.Close();
        server.conn.Close();
    }
    EXPECT_EQ(OpenDescriptorCount(), fds);
    // Polled with an upper bound, unlike the exact counts around it, because the system may list a
    // joined thread a little longer.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }, 30000)) << ThreadCount() << " > " << threads;
    EXPECT_EQ(ThreadRegistrySize(), registered);
    EXPECT_EQ(WSAStartupCount(), refs);
}
