// Round trips of a short text command on 1 and 32 connections, and 1 MiB
// binary replies, against the command server and against a synchronous
// Boost.Beast server doing the same work. One load client drives both.
#include "bench/ws_load_client.h"
#include "net/websocket_server_cmd.h"
#include "tests/support/ws_test_server.h"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Compares two WebSocket servers that run inside the benchmark process. Each is built on first use
// by Tovrin or Beast and stays up until the process ends. The benchmark templates receive one of
// these functions, connect a LoadClient to the server's port and time whole round trips. This size
// is shared by both servers and the byte count, so the three stay equal.
constexpr size_t kBigReply = 1 << 20;

// The command server: "ping" answers "OK"; binary 0x01 answers 1 MiB.
class TovrinServer {
public:
    TovrinServer()
    {
        m_server.SetCommandTables(kText, kBinary);
        m_server.SetHelpCommand("help");
        m_server.SetOnConnect([](CPortIO_WebSocket<int>* c) { c->ReceiveBuffer().resize(0x200000); });
        m_server.InstallDispatcher();
        // Opened last, when the commands and the connect handler are in place, so no client can
        // meet a half-configured server.
        port = OpenWebSocketLoopback(m_server);
    }
    uint16_t port = 0;

private:
    // New commands go above the last row, which has no name and no handler.
    static inline const TxtCommand<int> kText[] = {
        {0, "ping", [](std::vector<std::string>&, const char*, CPortIO_WebSocket<int>*) { return std::string("OK"); }, "ping"},
        {0, nullptr, nullptr, "ERROR: Invalid Command"},
    };
    static inline const BinCommand<int> kBinary[] = {
        {1, [](CDataView&, unsigned long&, CPortIO_WebSocket<int>*) { return std::vector<unsigned char>(kBigReply, 0x5A); }, "big"},
        {0, nullptr, nullptr},
    };
    CPortIO_WebSocketServerCmd<int> m_server;
};

// A synchronous Beast server, one thread per connection, with the same
// answers: a text "ping" gets "OK", a binary message gets 1 MiB.
class BeastServer {
public:
    // Port 0 lets the system pick a free one, which is read back below. The acceptor already
    // listens here, so a client may connect before Run reaches accept.
    BeastServer() : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        port = m_acceptor.local_endpoint().port();
        // The detached thread uses this object without end, so the object must never be destroyed.
        std::thread([this] { Run(); }).detach();
    }
    uint16_t port = 0;

private:
    void Run()
    {
        for (;;) {
            tcp::socket socket(m_io);
            m_acceptor.accept(socket);
            // The lambda is mutable because it moves its captured socket on into Serve.
            std::thread([s = std::move(socket)]() mutable { Serve(std::move(s)); }).detach();
        }
    }

    static void Serve(tcp::socket socket)
    {
        // A client that closes makes read throw, which is the normal way out of the loop. An
        // exception leaving the thread would end the whole process.
        try {
            socket.set_option(tcp::no_delay(true));
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.read_message_max(0x200000);
            ws.accept();
            const std::string big(kBigReply, 0x5A);
            for (;;) {
                // New for each message, since read appends to what the buffer holds.
                beast::flat_buffer buffer;
                ws.read(buffer);
                if (ws.got_text()) {
                    ws.text(true);
                    ws.write(asio::buffer(std::string_view("OK")));
                } else {
                    ws.binary(true);
                    ws.write(asio::buffer(big));
                }
            }
        } catch (const std::exception&) {
        }
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
};

// The server is never deleted, so its threads keep a valid object during exit. When 32 threads
// arrive together, one builds it and the others wait.
TovrinServer& Tovrin()
{
    static TovrinServer* server = new TovrinServer;
    return *server;
}

BeastServer& Beast()
{
    static BeastServer* server = new BeastServer;
    return *server;
}

template <class Server>
void ShortCommand(benchmark::State& state, Server& (*server)())
{
    // Each benchmark thread runs this function and so has its own connection, set up before timing
    // starts.
    LoadClient client(server().port);
    for (auto _ : state)
        benchmark::DoNotOptimize(client.RoundTrip(true, "ping"));
    state.SetItemsProcessed(state.iterations());
}

template <class Server>
void BigReply(benchmark::State& state, Server& (*server)())
{
    LoadClient client(server().port);
    const char code = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(client.RoundTrip(false, std::string_view(&code, 1)));
    // Counts reply payload alone: 100 iterations are 104,857,600 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigReply));
}

void BM_Tovrin_ShortCommand(benchmark::State& state) { ShortCommand(state, &Tovrin); }
void BM_Beast_ShortCommand(benchmark::State& state) { ShortCommand(state, &Beast); }
void BM_Tovrin_BigReply(benchmark::State& state) { BigReply(state, &Tovrin); }
void BM_Beast_BigReply(benchmark::State& state) { BigReply(state, &Beast); }

} // namespace

// Wall-clock time is used because the client mostly waits for the server, which its own processor
// time would not show.
BENCHMARK(BM_Tovrin_ShortCommand)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_Beast_ShortCommand)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_Tovrin_BigReply)->Threads(1)->UseRealTime();
BENCHMARK(BM_Beast_BigReply)->Threads(1)->UseRealTime();

BENCHMARK_MAIN();
