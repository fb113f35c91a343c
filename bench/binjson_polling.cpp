// The page's polling request end to end over the loopback: a noise-view
// binjson with "refresh", answered by the command server with the real
// tables and client contexts, while the acquisition thread reads a run on
// the simulated crate (three boards on one link, the default buffer). The
// boards repeat their samples, so a block read costs a copy and the readout,
// not the simulation, is measured. The crate first triggers slowly enough
// for the loop to have idle turns, until its refresh has filled the series
// (the clients draw curves, not empty axes), then at its highest rate: the
// event rate is the readout's capacity, and any time the clients take from
// it shows. At that rate the loop never idles, so the series keep the data
// of the last refresh.
//
// Clients poll back to back (1, 8, 32) or each 10 times a second (8, 32),
// every one on its own connection after a first request that sizes the
// canvases as the page does. Counters: replies per second, p50/p99/max
// latency from sending a request to having read its reply, the reply size,
// and the acquisition's events per second during the same run before the
// clients connect (alone) and while they poll. Beside them, the same
// requests handed straight to the handler on one thread (handler_p50_ms,
// handler_p99_ms): what a reply costs without the server and the loopback;
// and the same for a context that draws and builds every reply afresh
// (handler_fresh_p50_ms). The stored_reply cases answer each poll with a
// stored copy of a real reply: what the transfer alone costs the readout.
//
// Run: build/bench/bench_binjson_polling [--benchmark_filter=...]
#include "acquisition/orvane_minicrate.h"
#include "app/binary_commands.h"
#include "app/command_tables.h"
#include "app/wsdata.h"
#include "bench/bench_util.h"
#include "bench/ws_load_client.h"
#include "core/data_writer.h"
#include "core/json.h"
#include "core/shared_recursive_mutex.h"
#include "platform/sim_crate.h"
#include "tests/support/ws_test_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Slow enough for idle turns with every refresh tick.
constexpr double kFillHz = 50;
constexpr double kSeconds = 3.0;

// The page's first request sizes every canvas of the noise view; each poll
// after it asks for a redraw.
constexpr const char* kFirstRequest = R"({"menusel": "menu_noise2", "refresh": true,
    "n2histog1_canvas": {"size": {"w": 600, "h": 300}}, "n2histog2_canvas": {"size": {"w": 600, "h": 300}},
    "n2fft_canvas": {"size": {"w": 1200, "h": 400}}, "n2wave_canvas": {"size": {"w": 1200, "h": 400}},
    "n2avg_canvas": {"size": {"w": 600, "h": 300}}, "n2rms_canvas": {"size": {"w": 600, "h": 300}}})";
constexpr const char* kPoll = R"({"menusel": "menu_noise2", "refresh": true})";

std::string Request(const char* text)
{
    CJson doc;
    if (!doc.Parse(text))
        throw std::runtime_error(doc.error);
    std::vector<uint8_t> bytes;
    CDataWriter out(bytes);
    out.WriteUint8(0x06);
    doc.tobin(out);
    return std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(out.pos));
}

// The engine in a run on the crate, and the command server in front of it
// as the program sets it up.
class Station {
public:
    Station()
    {
        engine->datafolder = folder.wstring();
        doc.Parse(R"({"links": [{"type": "PCI", "arg": 0}]})");
        InitInRun(*engine, doc, false);
        server.SetOnConnect([this](CPortIO_WebSocket<wsdata>* c) { OnClientConnect(engine.get(), &applock, c); });
        server.SetCommandTables(CMD_TABLE_TXT, CMD_TABLE_BIN);
        server.SetHelpCommand("help");
        server.InstallDispatcher();
        port = OpenWebSocketLoopback(server);
        if (!port)
            throw std::runtime_error("the command server did not open");
        crate.SetTriggerRate(kFillHz);
    }
    ~Station()
    {
        crate.SetTriggerRate(0);
        server.Close();
        engine->running = false;
        engine.reset();
        fs::remove_all(folder);
    }

    uint64_t Events() const { return engine->eventindex; }

    // Once a refresh has filled the series, the crate at its highest rate.
    void FillThenTriggerAtFullRate()
    {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!Filled()) {
            if (Clock::now() > end)
                throw std::runtime_error("no refresh filled the series");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        crate.SetTriggerRate(SimCrateConfig::kMaxTriggerRate);
    }

    SimCrate& crate = UseSimCrate("1:0:0=0,1:0:1=1,1:0:2=2;rate=0;repeat=1");
    fs::path folder = BenchFolder("tovrin-bench-binjson");
    CJson doc;
    std::unique_ptr<COrvaneMinicrate> engine = std::make_unique<COrvaneMinicrate>();
    lib::shared_recursive_mutex applock;
    CommandServer server;
    uint16_t port = 0;

private:
    bool Filled() const
    {
        lib::shared_lock hold(*engine->plotlock);
        return !engine->waveplot[0]->points.empty() && !engine->avgplot.empty() && !engine->avgplot[0]->points.empty();
    }
};

struct Polled {
    std::vector<uint64_t> latencyNs;
    uint64_t failed = 0; // clients whose connection or a reply failed
    uint64_t replyBytes = 0;
    double seconds = 0;
    uint64_t events = 0; // the engine's, while polling
};

struct Pace {
    Clock::time_point first; // of the first request
    Clock::time_point end;
    Clock::duration period;  // zero: back to back
};

// One client's polls on its connection; its latencies, the last reply's size.
uint64_t PollOne(LoadClient& client, const std::string& poll, const Pace& pace, std::vector<uint64_t>& latencyNs)
{
    uint64_t bytes = 0;
    for (auto next = pace.first; next < pace.end;) {
        std::this_thread::sleep_until(next);
        const auto t0 = Clock::now();
        bytes = client.RoundTrip(false, poll);
        const auto t1 = Clock::now();
        if (client.Reply().empty() || uint8_t(client.Reply()[0]) != 0x86)
            throw std::runtime_error("not a binjson reply");
        latencyNs.push_back(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        next = pace.period > Clock::duration::zero() ? next + pace.period : t1;
    }
    return bytes;
}

// Each client on its own thread and connection for kSeconds; 0 Hz polls
// back to back, paced clients are spread over one period.
// events: the engine's event count, read as the polling starts and ends.
Polled Poll(uint16_t port, int clients, double hz, const std::function<uint64_t()>& events)
{
    const std::string first = Request(kFirstRequest);
    const std::string poll = Request(kPoll);
    const auto period = hz > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / hz))
                               : Clock::duration::zero();
    std::mutex lock;
    Polled all;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k)
        threads.emplace_back([&, k] {
            std::vector<uint64_t> mine;
            uint64_t bytes = 0;
            bool failed = false;
            try {
                LoadClient client(port);
                client.RoundTrip(false, first);
                ++ready;
                while (!go)
                    std::this_thread::yield();
                const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
                bytes = PollOne(client, poll, Pace{start + period * k / clients, end, period}, mine);
            } catch (const std::exception&) {
                failed = true;
            }
            std::lock_guard hold(lock);
            if (failed) {
                ++all.failed;
                if (!go)
                    ++ready;
            }
            all.latencyNs.insert(all.latencyNs.end(), mine.begin(), mine.end());
            all.replyBytes = std::max(all.replyBytes, bytes);
        });
    while (ready < clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t before = events();
    start = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    all.events = events() - before;
    return all;
}

double PercentileMs(const std::vector<uint64_t>& ns, double p)
{
    return PercentileOf(ns, p, 1e6);
}

// The same requests handed to the handler of a context of its own, on this
// thread, for one second: the work of a reply without the server and the
// loopback. fresh: the context reuses neither drawings nor replies.
std::vector<uint64_t> CallHandler(Station& station, bool fresh)
{
    CPortIO_WebSocket<wsdata> connection;
    OnClientConnect(station.engine.get(), &station.applock, &connection);
    if (fresh) {
        for (libimg::plot& p : connection.Data().plots)
            p.reusedrawing = false;
    }
    std::vector<uint64_t> latencyNs;
    auto call = [&](const std::string& message) {
        CDataView view(reinterpret_cast<const uint8_t*>(message.data()), 0, uint32_t(message.size()));
        unsigned long pos = 1;
        if (CmdBinJson(view, pos, &connection).empty())
            throw std::runtime_error("binjson not answered");
    };
    call(Request(kFirstRequest));
    const std::string poll = Request(kPoll);
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        call(poll);
        latencyNs.push_back(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
    }
    return latencyNs;
}

// A reply of the noise view, answered to every binjson request by the
// stored_reply cases.
std::vector<unsigned char> g_storedReply;
const BinCommand<wsdata, unsigned char> kStoredReplyTable[] = {
    {0x06, [](CDataView&, unsigned long&, CPortIO_WebSocket<wsdata>*) { return g_storedReply; }, ""},
    {0, nullptr, nullptr},
};

std::vector<unsigned char> NoiseViewReply(Station& station)
{
    CPortIO_WebSocket<wsdata> connection;
    OnClientConnect(station.engine.get(), &station.applock, &connection);
    const std::string first = Request(kFirstRequest);
    CDataView view(reinterpret_cast<const uint8_t*>(first.data()), 0, uint32_t(first.size()));
    unsigned long pos = 1;
    return CmdBinJson(view, pos, &connection);
}

void Polling(benchmark::State& state, int clients, double hz, bool storedReply)
{
    Polled polled;
    double aloneRate = 0, polledRate = 0;
    std::vector<uint64_t> handler, handlerFresh;
    for (auto _ : state) {
        Station station;
        station.FillThenTriggerAtFullRate();
        // Past the change of rate.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const uint64_t e0 = station.Events();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        const uint64_t e1 = station.Events();
        aloneRate = double(e1 - e0) / std::chrono::duration<double>(Clock::now() - t0).count();

        if (storedReply) {
            g_storedReply = NoiseViewReply(station);
            station.server.SetCommandTables(CMD_TABLE_TXT, kStoredReplyTable);
        }
        polled = Poll(station.port, clients, hz, [&] { return station.Events(); });
        polledRate = double(polled.events) / polled.seconds;
        handler = CallHandler(station, false);
        handlerFresh = CallHandler(station, true);
        state.SetIterationTime(polled.seconds);
    }
    state.counters["replies_per_s"] = double(polled.latencyNs.size()) / polled.seconds;
    state.counters["p50_ms"] = PercentileMs(polled.latencyNs, 0.50);
    state.counters["p99_ms"] = PercentileMs(polled.latencyNs, 0.99);
    state.counters["max_ms"] = PercentileMs(polled.latencyNs, 1.0);
    state.counters["reply_kB"] = double(polled.replyBytes) / 1e3;
    state.counters["events_per_s_alone"] = aloneRate;
    state.counters["events_per_s_polled"] = polledRate;
    state.counters["rate_change_pct"] = 100.0 * (polledRate - aloneRate) / aloneRate;
    state.counters["handler_p50_ms"] = PercentileMs(handler, 0.50);
    state.counters["handler_p99_ms"] = PercentileMs(handler, 0.99);
    state.counters["handler_fresh_p50_ms"] = PercentileMs(handlerFresh, 0.50);
    state.counters["failed_clients"] = double(polled.failed);
}

// Registered before main runs.
const bool registered = [] {
    const struct {
        int clients;
        double hz;
    } cases[] = {{1, 0}, {8, 0}, {32, 0}, {8, 10}, {32, 10}};
    for (const auto& c : cases) {
        const std::string name = "BinJsonPoll/clients:" + std::to_string(c.clients) + "/"
            + (c.hz > 0 ? "per_client_Hz:" + std::to_string(int(c.hz)) : std::string("back_to_back"));
        for (bool stored : {false, true})
            benchmark::RegisterBenchmark((name + (stored ? "/stored_reply" : "")).c_str(), Polling, c.clients, c.hz,
                                         stored)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
