// Pages polling the real server while it reads a run at the crate's highest
// rate: what the pages cost the acquisition, measured so that the machine's
// noise falls on both sides alike.
//
// BinJsonPoll: tovrin, started from the build, reads nine boards on three
// links (the boards repeat their samples, so a block read costs a copy and
// the readout, not the simulation, is measured); the crate first triggers
// slowly, so that refreshes fill the plots, then at its highest rate, where
// the event rate is the readout's capacity (a build that refreshes the
// series only on turns without an event keeps the data of the last refresh
// there; one that refreshes every 300 ms whatever the rate has its pages
// draw afresh after each). The server runs on four processors, the pages on four
// others (TOVRIN_BENCH_SERVER_CPUS, TOVRIN_BENCH_PAGE_CPUS, taskset lists).
// Each page has its own connection and first sizes the canvases of the
// noise view as the page does; then phases of about a second alternate
// (TOVRIN_BENCH_PHASE_MS), the pages polling ("refresh") and the pages idle
// on their open connections, in pairs (TOVRIN_BENCH_PAIRS, at least 10),
// each pair's two phases in turn first. Counters: the median of the pairs'
// rate ratios (events per second while polling over those while idle) with
// their min and max, the events per second of both kinds of phase, replies
// per second and p50/p99/max latency from sending a request to having read
// its reply, and the reply's size.
//
// BinJsonHandler: the same requests handed straight to the handler of a
// context of its own, in this process, on one thread: the work of a reply
// without the server and the loopback (handler_p50_ms, handler_p99_ms),
// beside a context that draws every reply afresh (handler_fresh_p50_ms).
//
// BinJsonBeside: the server on the same processors beside another program:
// busy loops at normal priority, children of this benchmark and so in the
// server's session and scheduling group (loops_share_server_group says so),
// pinned to TOVRIN_BENCH_SERVER_CPUS and killed when the case ends. The
// nine boards trigger at 20 Hz in a run; after a settling second the case
// measures for TOVRIN_BENCH_BESIDE_MS (15000). Each goal is logged beside
// its figure ("goal: ..."). Two loops fill two processors: with the server
// on two (TOVRIN_BENCH_SERVER_CPUS=0-1) they leave it none of its own.
// - loops:2 and loops:4: at once one page polling the noise view at 10 Hz,
//   skipping the polls that fall due while it waits (page_answered: replies
//   before its next poll was due, of page_asked; p50/p99/max), Version
//   every 0.5 s on a text-only connection (version_p99_ms) and a 1 MiB file
//   of the web root fetched every second by plain GET (download_p50_ms,
//   _max_ms). Goals: answered every time, p99 <= 50 ms; Version p99 <=
//   20 ms; the download <= 100 ms. Its misses come in some runs only: run
//   it ten times (--benchmark_repetitions=10 starts a server for each).
// - loops:4: every event a run file, six pages back to back on the print
//   view: the longest gap between two events, from the modification times
//   of the run files (longest_gap_ms; event_numbers_skipped counts events
//   lost), and a page's longest wait for its reply (page_longest_wait_ms).
//   Goals: <= 250 ms, <= 1 s.
//
// BinJsonCommands: commands that need the boards while the readout is
// busy, every event a run file, for TOVRIN_BENCH_BESIDE_MS after the
// settling. Two clients send Set and ReadRegs in turn, one every 250 ms:
// one text-only (its Sets change a DAC), one a page's connection, which
// has first asked for the noise view there, as a browser page sends its
// commands on the connection it polls on. The page client's Sets choose
// trace 0's channel, and after each ReadRegs it polls the view once (about
// 2 Hz), 400 ms after the Set's "Done": the wave, spectrum and histogram
// views must name trace 0's series for the new channel
// (set_seen_next_refresh of set_selch_done). Counters per client (text_,
// page_) and command (set, readregs): replies, p50/p99/max; commands over
// 1 s, replies other than the command's own (errors); the readout's
// events_per_s and longest_gap_ms from the run files, as above. The text
// client sends Save in place of every fourth ReadRegs (text_save_*, no goal:
// it writes to the disk the run files go to).
// - highest_rate/run_files: the crate at its highest rate, nothing beside.
//   Goals: p99 <= 100 ms and max <= 250 ms for each client and command.
// - highest_rate/no_files: the same without run files, so the readout
//   never idles; events_per_s from the boards' event numbers.
// - loops:4/print_pages:6: the same beside four loops on the server's
//   processors and six pages back to back on the print view
//   (page_p99_ms, page_longest_wait_ms). Goal: no command waits longer
//   than the longest gap between two events plus 100 ms; the rate and the
//   gap are to be compared with another build's.
// - one_cpu/loops:1/print_pages:4/Hz:100: the server and one loop on the
//   first of the server's processors, four pages, the crate at 100 Hz; the
//   goals of loops:4.
// Every case has the goal that every Set shows in the next refresh.
//
// Run: build/bench/bench_binjson_polling [--benchmark_filter=...]; with
// TOVRIN_BENCH_EXE set to another build's tovrin, the polling cases measure
// that one. scripts/bench_commands_beside runs the cases of busy machines
// for two builds in turn.
#include "acquisition/orvane_minicrate.h"
#include "app/binary_commands.h"
#include "app/command_tables.h"
#include "app/wsdata.h"
#include "bench/bench_util.h"
#include "bench/busy_loops.h"
#include "bench/http_get.h"
#include "bench/server_process.h"
#include "bench/ws_load_client.h"
#include "core/data_writer.h"
#include "core/json.h"
#include "core/shared_recursive_mutex.h"
#include "platform/sim_crate.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The page's first request sizes every canvas of the noise view; each poll
// after it asks for a redraw.
constexpr const char* kFirstRequest = R"({"menusel": "menu_noise2", "refresh": true,
    "n2histog1_canvas": {"size": {"w": 600, "h": 300}}, "n2histog2_canvas": {"size": {"w": 600, "h": 300}},
    "n2fft_canvas": {"size": {"w": 1200, "h": 400}}, "n2wave_canvas": {"size": {"w": 1200, "h": 400}},
    "n2avg_canvas": {"size": {"w": 600, "h": 300}}, "n2rms_canvas": {"size": {"w": 600, "h": 300}}})";
constexpr const char* kPoll = R"({"menusel": "menu_noise2", "refresh": true})";
constexpr const char* kTriggerFirst = R"({"menusel": "menuTrigger", "refresh": true,
    "trg_canvas": {"size": {"w": 1200, "h": 400}}, "cf_canvas": {"size": {"w": 1200, "h": 400}}})";
constexpr const char* kTriggerPoll = R"({"menusel": "menuTrigger", "refresh": true})";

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

std::string EnvOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// "0-3,8" as processor numbers.
std::vector<int> CpuList(const std::string& text)
{
    std::vector<int> cpus;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(at, end - at);
        const size_t dash = part.find('-');
        const int lo = std::stoi(part.substr(0, dash));
        const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
        for (int c = lo; c <= hi; ++c)
            cpus.push_back(c);
        at = end + 1;
    }
    return cpus;
}

void PinThisThread(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The nine boards on three links, triggered as rate says.
constexpr int kLinks = 3;
std::string NineBoards(const std::string& rate)
{
    std::string crate;
    for (int link = 0; link < kLinks; ++link)
        for (int node = 0; node < 3; ++node)
            crate += (crate.empty() ? "" : ",") + std::string("1:") + std::to_string(link) + ":" +
                     std::to_string(node) + "=" + std::to_string(link * 3 + node);
    return crate + ";" + rate + ";repeat=1";
}

// A slow start that fills the plots, then the highest rate.
constexpr int kWarmupMs = 4000;
const std::string kHighestRate = "rate=100000;warmup=50:" + std::to_string(kWarmupMs);

// Starts run 1 on the server, every event a run file if writeFile.
void StartRun(uint16_t port, bool writeFile)
{
    LoadClient control(port);
    auto command = [&](const std::string& text, std::string_view answer) {
        control.RoundTrip(true, text);
        if (control.Reply() != answer)
            throw std::runtime_error(text + ": " + std::string(control.Reply()));
    };
    if (writeFile)
        command("Set write_file true", "Done write_file true");
    command("Start 1", "OK");
}

// The calls of one client at due times one period apart (none: back to
// back) and how they went.
struct Paced {
    std::vector<uint64_t> latencyNs; // from sending to having the reply
    uint64_t due = 0;                // times a call was due
    uint64_t onTime = 0;             // replies before the next call was due
    bool failed = false;             // a call threw
};

// Calls call at each due time from next on until end. A due time that passed
// while a call ran is caught up at once (catchUp) or skipped, as a page's
// timer does.
void Pace(Clock::duration period, Clock::time_point next, Clock::time_point end, bool catchUp,
          const std::function<void()>& call, Paced& out)
{
    while (next < end) {
        std::this_thread::sleep_until(next);
        const auto t0 = Clock::now();
        try {
            call();
        } catch (const std::exception&) {
            out.failed = true;
            return;
        }
        const auto t1 = Clock::now();
        out.latencyNs.push_back(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        ++out.due;
        if (period == Clock::duration::zero()) {
            next = t1;
            continue;
        }
        next += period;
        out.onTime += t1 <= next;
        for (; !catchUp && next < t1 && next < end; next += period)
            ++out.due;
    }
}

// The reply of a binjson request, parsed.
CJson Ask(LoadClient& c, const std::string& request)
{
    c.RoundTrip(false, request);
    const std::string_view reply = c.Reply();
    if (reply.empty() || uint8_t(reply[0]) != 0x86)
        throw std::runtime_error("not a binjson reply");
    CJson doc;
    CDataView view(reinterpret_cast<const uint8_t*>(reply.data()), 0, uint32_t(reply.size()));
    view.pos = 1;
    if (!doc.FromBin(view))
        throw std::runtime_error("reply does not parse");
    return doc;
}

// The events the server has read: the event number of the board in slot 0,
// from a request that draws nothing.
class EventCounter {
public:
    explicit EventCounter(uint16_t port) : m_client(port), m_request(Request("{}")) {}

    uint64_t Read()
    {
        const CJson doc = Ask(m_client, m_request);
        const CJson& n = doc.GetAt("display").GetAt("boards").GetAt("0").GetAt("status").GetAt("event_num").GetAt("html");
        const uint32_t number = uint32_t(double(n)) & EVENT_NUMBER_MASK;
        m_total += (number - m_last) & EVENT_NUMBER_MASK;
        m_last = number;
        return m_total;
    }

private:
    LoadClient m_client;
    std::string m_request;
    uint32_t m_last = 0;
    uint64_t m_total = 0;
};

// The pages: each on a thread of its own, pinned, polling in the phases the
// conductor opens and idle in between. Paced pages catch up the polls that
// fell due while they waited (catchUp), or skip them as a page's timer does.
class Pages {
public:
    Pages(uint16_t port, int count, double hz, const char* first, const char* poll, const std::vector<int>& cpus,
          bool catchUp = true)
        : m_period(hz > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / hz))
                          : Clock::duration::zero())
        , m_count(count)
        , m_catchUp(catchUp)
    {
        const std::string firstRequest = Request(first);
        const std::string pollRequest = Request(poll);
        for (int k = 0; k < count; ++k)
            m_threads.emplace_back([=, this] { Run(port, k, firstRequest, pollRequest, cpus); });
        std::unique_lock hold(m_lock);
        m_changed.wait(hold, [&] { return m_ready == m_count; });
        if (m_failed)
            throw std::runtime_error("a page could not connect");
    }

    ~Pages()
    {
        {
            std::lock_guard hold(m_lock);
            m_ending = true;
            ++m_phase;
        }
        m_changed.notify_all();
        for (auto& t : m_threads)
            t.join();
    }

    // One phase until end: the pages poll (or stay idle) and have all
    // stopped when this returns.
    void Phase(bool polling, Clock::time_point end)
    {
        {
            std::lock_guard hold(m_lock);
            m_polling = polling;
            m_end = end;
            m_done = 0;
            ++m_phase;
        }
        m_changed.notify_all();
        std::this_thread::sleep_until(end);
        std::unique_lock hold(m_lock);
        m_changed.wait(hold, [&] { return m_done == m_count; });
    }

    std::vector<uint64_t> latencyNs; // of every reply of the polling phases
    uint64_t due = 0;                // polls due in the polling phases
    uint64_t onTime = 0;             // replies before the page's next poll was due
    uint64_t replyBytes = 0;
    bool failed = false;

private:
    void Run(uint16_t port, int k, const std::string& first, const std::string& poll, const std::vector<int>& cpus)
    {
        PinThisThread(cpus);
        std::unique_ptr<LoadClient> client;
        try {
            client = std::make_unique<LoadClient>(port);
            client->RoundTrip(false, first);
        } catch (const std::exception&) {
            client.reset();
        }
        std::unique_lock hold(m_lock);
        ++m_ready;
        m_failed = m_failed || !client;
        m_changed.notify_all();
        uint64_t seen = m_phase;
        uint64_t bytes = 0;
        bool broke = false;
        for (;;) {
            m_changed.wait(hold, [&] { return m_phase != seen; });
            seen = m_phase;
            if (m_ending)
                return;
            const bool polling = m_polling && client && !broke;
            const Clock::time_point end = m_end;
            hold.unlock();
            // Paced pages are spread over one period.
            Paced mine;
            if (polling)
                Pace(m_period, Clock::now() + m_period * k / m_count, end, m_catchUp,
                     [&] { bytes = client->RoundTrip(false, poll); }, mine);
            broke = broke || mine.failed;
            hold.lock();
            latencyNs.insert(latencyNs.end(), mine.latencyNs.begin(), mine.latencyNs.end());
            due += mine.due;
            onTime += mine.onTime;
            replyBytes = std::max(replyBytes, bytes);
            failed = failed || broke;
            ++m_done;
            m_changed.notify_all();
        }
    }

    const Clock::duration m_period;
    const int m_count;
    const bool m_catchUp;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_ready = 0;
    bool m_failed = false;
    uint64_t m_phase = 0;
    bool m_polling = false;
    bool m_ending = false;
    Clock::time_point m_end;
    int m_done = 0;
    std::vector<std::thread> m_threads;
};

void Polling(benchmark::State& state, int pages, double hz, bool trigger)
{
    const std::vector<int> pageCpus = CpuList(EnvOr("TOVRIN_BENCH_PAGE_CPUS", "4-7"));
    const std::string serverCpus = EnvOr("TOVRIN_BENCH_SERVER_CPUS", "0-3");
    const int pairs = std::max(10, std::stoi(EnvOr("TOVRIN_BENCH_PAIRS", "12")));
    const auto phase = std::chrono::milliseconds(std::stoi(EnvOr("TOVRIN_BENCH_PHASE_MS", "1000")));
    PinThisThread(pageCpus);

    std::vector<double> ratios, idleRates, polledRates;
    double pollSeconds = 0, cpuIdle = 0, cpuPolled = 0;
    for (auto _ : state) {
        const fs::path folder = BenchFolder("tovrin-bench-polling");
        const auto started = Clock::now();
        ServerProcess server(folder, NineBoards(kHighestRate), kLinks, serverCpus);
        StartRun(server.wsPort, false);
        // Past the warm-up, with the plots filled, at the highest rate.
        std::this_thread::sleep_until(started + std::chrono::milliseconds(kWarmupMs + 1500));
        EventCounter events(server.wsPort);
        {
            Pages p(server.wsPort, pages, hz, trigger ? kTriggerFirst : kFirstRequest, trigger ? kTriggerPoll : kPoll,
                    pageCpus);
            p.Phase(false, Clock::now() + phase);
            for (int pair = 0; pair < pairs; ++pair) {
                double rate[2] = {0, 0}; // idle, polling
                for (int i = 0; i < 2; ++i) {
                    const bool polling = (i == 0) == (pair % 2 == 1);
                    const uint64_t e0 = events.Read();
                    const double c0 = server.CpuSeconds();
                    const auto t0 = Clock::now();
                    p.Phase(polling, t0 + phase);
                    const uint64_t e1 = events.Read();
                    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                    rate[polling] = double(e1 - e0) / seconds;
                    (polling ? cpuPolled : cpuIdle) += (server.CpuSeconds() - c0) / seconds / pairs;
                    if (polling)
                        pollSeconds += seconds;
                }
                idleRates.push_back(rate[0]);
                polledRates.push_back(rate[1]);
                ratios.push_back(rate[0] > 0 ? rate[1] / rate[0] : 0);
            }
            state.counters["replies_per_s"] = double(p.latencyNs.size()) / pollSeconds;
            state.counters["p50_ms"] = PercentileOf(p.latencyNs, 0.50, 1e6);
            state.counters["p99_ms"] = PercentileOf(p.latencyNs, 0.99, 1e6);
            state.counters["max_ms"] = PercentileOf(p.latencyNs, 1.0, 1e6);
            state.counters["reply_kB"] = double(p.replyBytes) / 1e3;
            state.counters["failed"] = p.failed ? 1 : 0;
        }
        state.SetIterationTime(pollSeconds);
        server.Stop();
        fs::remove_all(folder);
    }
    state.counters["rate_ratio_median"] = Median(ratios);
    state.counters["rate_ratio_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    state.counters["rate_ratio_max"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
    state.counters["events_per_s_idle"] = Median(idleRates);
    state.counters["events_per_s_polled"] = Median(polledRates);
    state.counters["server_cores_idle"] = cpuIdle;
    state.counters["server_cores_polled"] = cpuPolled;
    state.counters["pairs"] = double(ratios.size());
}

// The cases beside another program: the nine boards at 20 Hz in a run, the
// other program's busy loops on the server's processors.
constexpr const char* kBesideRate = "rate=20";
constexpr const char* kPrintFirst = R"({"menusel": "print", "refresh": true,
    "trg_canvas": {"size": {"w": 1200, "h": 400}}, "cf_canvas": {"size": {"w": 1200, "h": 400}},
    "n2histog1_canvas": {"size": {"w": 600, "h": 300}}, "n2histog2_canvas": {"size": {"w": 600, "h": 300}},
    "n2fft_canvas": {"size": {"w": 1200, "h": 400}}, "n2wave_canvas": {"size": {"w": 1200, "h": 400}},
    "n2avg_canvas": {"size": {"w": 600, "h": 300}}, "n2rms_canvas": {"size": {"w": 600, "h": 300}}})";
constexpr const char* kPrintPoll = R"({"menusel": "print", "refresh": true})";
constexpr const char* kBigFile = "/file1m.bin";
constexpr size_t kBigFileBytes = size_t(1) << 20;

// The server in a run beside the loops, settled, on a runtime folder of its
// own that holds a 1 MiB file in its web root. The crate triggers as rate
// says; with the highest rate the case begins 1.5 s after the warm-up.
// oneCpu: the server and the loops on the first of the server's processors.
struct Beside {
    Beside(int loopCount, bool writeFile, const std::string& rate = kBesideRate, bool oneCpu = false)
        : serverCpus(ServerCpus(oneCpu))
        , server(WithBigFile(folder), NineBoards(rate), kLinks, serverCpus)
    {
        const auto started = Clock::now();
        StartRun(server.wsPort, writeFile);
        loops.emplace(loopCount, CpuList(serverCpus));
        const auto warmup = std::chrono::milliseconds(rate == kHighestRate ? kWarmupMs + 500 : 0);
        std::this_thread::sleep_until(std::max(Clock::now(), started + warmup) + std::chrono::seconds(1));
    }
    ~Beside()
    {
        loops.reset();
        server.Stop();
        fs::remove_all(folder);
    }

    bool SharesGroup() const
    {
        return std::all_of(loops->Pids().begin(), loops->Pids().end(),
                           [&](pid_t pid) { return ShareSchedulingGroup(pid, server.Pid()); });
    }

    const std::string serverCpus;
    const std::vector<int> pageCpus = CpuList(EnvOr("TOVRIN_BENCH_PAGE_CPUS", "4-7"));
    const Clock::duration window = std::chrono::milliseconds(std::stoi(EnvOr("TOVRIN_BENCH_BESIDE_MS", "15000")));
    const fs::path folder = BenchFolder("tovrin-bench-beside");
    ServerProcess server;
    std::optional<BusyLoops> loops;

private:
    static std::string ServerCpus(bool oneCpu)
    {
        const std::string cpus = EnvOr("TOVRIN_BENCH_SERVER_CPUS", "0-3");
        return oneCpu ? std::to_string(CpuList(cpus).front()) : cpus;
    }

    static const fs::path& WithBigFile(const fs::path& folder)
    {
        fs::create_directories(folder / "webroot");
        std::ofstream out(folder / "webroot" / (kBigFile + 1), std::ios::binary);
        std::mt19937 rng(1);
        std::string bytes(kBigFileBytes, '\0');
        for (char& b : bytes)
            b = char(rng());
        out << bytes;
        return folder;
    }
};

// A goal beside its figure, on the log.
void Goal(const std::string& what, double figure, bool met)
{
    std::fprintf(stderr, "goal: %s: %g, %s\n", what.c_str(), figure, met ? "met" : "MISSED");
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Beside the loops, at once: a page polling the noise view at 10 Hz,
// Version every 0.5 s on a text-only connection, and the 1 MiB file fetched
// every second.
void BesideMixed(benchmark::State& state, int loopCount)
{
    for (auto _ : state) {
        Beside beside(loopCount, false);
        PinThisThread(beside.pageCpus);
        const uint16_t port = beside.server.wsPort;
        Pages page(port, 1, 10, kFirstRequest, kPoll, beside.pageCpus, false);
        const auto start = Clock::now();
        const auto end = start + beside.window;
        Paced version, download;
        {
            std::jthread versions([&] {
                PinThisThread(beside.pageCpus);
                try {
                    LoadClient client(port);
                    Pace(std::chrono::milliseconds(500), start, end, false, [&] {
                        client.RoundTrip(true, "Version");
                        if (client.Reply().empty())
                            throw std::runtime_error("no version");
                    }, version);
                } catch (const std::exception&) {
                    version.failed = true;
                }
            });
            std::jthread downloads([&] {
                PinThisThread(beside.pageCpus);
                Pace(std::chrono::seconds(1), start + std::chrono::milliseconds(250), end, false, [&] {
                    if (HttpGet(beside.server.httpPort, kBigFile) != kBigFileBytes)
                        throw std::runtime_error("short file");
                }, download);
            });
            page.Phase(true, end);
        }
        state.SetIterationTime(Seconds(beside.window));
        state.counters["loops_share_server_group"] = beside.SharesGroup();
        state.counters["page_answered"] = double(page.onTime);
        state.counters["page_asked"] = double(page.due);
        state.counters["page_replies"] = double(page.latencyNs.size());
        state.counters["page_p50_ms"] = PercentileOf(page.latencyNs, 0.50, 1e6);
        state.counters["page_p99_ms"] = PercentileOf(page.latencyNs, 0.99, 1e6);
        state.counters["page_max_ms"] = PercentileOf(page.latencyNs, 1.0, 1e6);
        state.counters["version_replies"] = double(version.latencyNs.size());
        state.counters["version_p99_ms"] = PercentileOf(version.latencyNs, 0.99, 1e6);
        state.counters["version_max_ms"] = PercentileOf(version.latencyNs, 1.0, 1e6);
        state.counters["downloads"] = double(download.latencyNs.size());
        state.counters["download_p50_ms"] = PercentileOf(download.latencyNs, 0.50, 1e6);
        state.counters["download_max_ms"] = PercentileOf(download.latencyNs, 1.0, 1e6);
        state.counters["failed"] = page.failed || version.failed || download.failed;
        Goal("page answered every time: answered of " + std::to_string(page.due), double(page.onTime),
             page.onTime == page.due && page.due > 0 && !page.failed);
        Goal("page p99 <= 50 ms", state.counters["page_p99_ms"], state.counters["page_p99_ms"] <= 50);
        Goal("Version p99 <= 20 ms", state.counters["version_p99_ms"], state.counters["version_p99_ms"] <= 20);
        Goal("1 MB download <= 100 ms (max)", state.counters["download_max_ms"],
             state.counters["download_max_ms"] <= 100 && !download.failed);
    }
}

// The run files of run 1 in the data folder, by event number: the number
// and the time the file was written.
std::vector<std::pair<unsigned long, fs::file_time_type>> RunFiles(const fs::path& data)
{
    std::vector<std::pair<unsigned long, fs::file_time_type>> files;
    for (const fs::directory_entry& e : fs::directory_iterator(data)) {
        const std::string name = e.path().filename().string();
        const bool runFile = name.size() > 10 && name.rfind("Run000001_", 0) == 0
                             && name.find_first_not_of("0123456789", 10) == std::string::npos;
        if (runFile)
            files.emplace_back(std::stoul(name.substr(10)), e.last_write_time());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The readout between two times, from the run files: events written, event
// numbers skipped (events lost) and the longest gap between two events of
// every gap that overlaps the window; one still open at its end counts up
// to the end.
struct Readout {
    size_t events = 0;
    size_t skipped = 0;
    double seconds = 0;
    double longestGapMs = 0;
};

Readout ReadoutBetween(const fs::path& data, fs::file_time_type from, fs::file_time_type to)
{
    const auto files = RunFiles(data);
    fs::file_time_type::duration longest{};
    Readout r;
    for (size_t i = 1; i < files.size(); ++i) {
        const auto& [number, time] = files[i];
        if (time >= from && files[i - 1].second <= to)
            longest = std::max(longest, time - files[i - 1].second);
        if (time >= from && time <= to) {
            ++r.events;
            r.skipped += number - files[i - 1].first - 1;
        }
    }
    if (!files.empty() && files.back().second < to)
        longest = std::max(longest, to - std::max(files.back().second, from));
    r.seconds = std::chrono::duration<double>(to - from).count();
    r.longestGapMs = std::chrono::duration<double, std::milli>(longest).count();
    return r;
}

void ReadoutCounters(benchmark::State& state, const Readout& r)
{
    state.counters["events_per_s"] = r.seconds > 0 ? double(r.events) / r.seconds : 0;
    state.counters["event_numbers_skipped"] = double(r.skipped);
    state.counters["longest_gap_ms"] = r.longestGapMs;
}

void PageCounters(benchmark::State& state, const Pages& pages)
{
    state.counters["page_replies"] = double(pages.latencyNs.size());
    state.counters["page_p99_ms"] = PercentileOf(pages.latencyNs, 0.99, 1e6);
    state.counters["page_longest_wait_ms"] = PercentileOf(pages.latencyNs, 1.0, 1e6);
    state.counters["reply_kB"] = double(pages.replyBytes) / 1e3;
}

// Beside four loops, every event a run file: six pages back to back on the
// print view; the longest gap between two events and a page's longest wait.
void BesidePrint(benchmark::State& state)
{
    for (auto _ : state) {
        Beside beside(4, true);
        PinThisThread(beside.pageCpus);
        Pages pages(beside.server.wsPort, 6, 0, kPrintFirst, kPrintPoll, beside.pageCpus);
        const auto from = fs::file_time_type::clock::now();
        pages.Phase(true, Clock::now() + beside.window);
        const Readout readout = ReadoutBetween(beside.folder / "data", from, fs::file_time_type::clock::now());
        state.SetIterationTime(Seconds(beside.window));
        state.counters["loops_share_server_group"] = beside.SharesGroup();
        ReadoutCounters(state, readout);
        PageCounters(state, pages);
        state.counters["failed"] = pages.failed;
        Goal("longest gap between events <= 250 ms", readout.longestGapMs,
             readout.longestGapMs <= 250 && readout.events > 0);
        Goal("no page waits over 1 s (longest wait, ms)", state.counters["page_longest_wait_ms"],
             state.counters["page_longest_wait_ms"] <= 1000 && !pages.failed);
    }
}

// True when trace 0's series in the wave, spectrum and histogram views of
// a reply are named for the channel ("brd%d ch%d").
bool ShowsChannel(const CJson& reply, int channel)
{
    const std::string suffix = " ch" + std::to_string(channel);
    for (const char* plot : {"n2wave", "n2fft", "n2histog1"}) {
        const CJson& name = reply.GetAt(plot).GetAt("plotname").GetAt("0");
        if (name.type != CJson::JSON_STRING || !std::string(name).ends_with(suffix))
            return false;
    }
    return true;
}

// The acquisition refreshes the series every 300 ms; a refresh has been
// made 100 ms after it was due.
constexpr auto kNextRefresh = std::chrono::milliseconds(300 + 100);

// Set and ReadRegs in turn, one every 250 ms from start until end, on a
// connection of its own, on a thread pinned to cpus; a command that falls
// due while one waits is skipped. A text-only client's Sets change a DAC of
// board 0. A page's client first asks for the noise view on its connection,
// as a browser page does before it sends commands there; its Sets choose
// trace 0's channel, and after each ReadRegs it polls the view once, when
// the next refresh after the last Set's "Done" has been made (so about
// 2 Hz): the Set shows in it when that reply names the series for the
// channel.
class CommandClient {
public:
    CommandClient(uint16_t port, bool page, Clock::time_point start, Clock::time_point end,
                  const std::vector<int>& cpus)
        : m_thread([=, this] { Run(port, page, start, end, cpus); })
    {
    }

    void Join() { m_thread.join(); }

    std::vector<uint64_t> setNs, readRegsNs; // from sending to having the reply
    std::vector<uint64_t> saveNs;            // text: a Save in place of every fourth ReadRegs
    uint64_t errors = 0;                     // replies other than the command's own
    uint64_t setsDone = 0;                   // page: Sets answered "Done"
    uint64_t setsSeen = 0;                   // page: of those, shown in the next refresh
    bool failed = false;                     // the connection broke

private:
    void Run(uint16_t port, bool page, Clock::time_point start, Clock::time_point end, const std::vector<int>& cpus)
    {
        PinThisThread(cpus);
        Paced paced;
        try {
            LoadClient client(port);
            const std::string poll = Request(kPoll);
            if (page)
                Ask(client, Request(kFirstRequest));
            uint64_t calls = 0;
            int channel = 0;
            std::optional<Clock::time_point> done; // of a Set not yet looked for
            auto lookFor = [&] {
                std::this_thread::sleep_until(*done + kNextRefresh);
                setsSeen += ShowsChannel(Ask(client, poll), channel);
                done.reset();
            };
            Pace(std::chrono::milliseconds(250), start, end, false, [&] {
                const bool set = calls % 2 == 0;
                const bool save = !page && calls % 8 == 7;
                std::string command = save ? "Save" : "ReadRegs";
                if (set && page)
                    command = "Set selch.0 " + std::to_string(channel = channel % 63 + 1);
                else if (set)
                    command = "Set boards.0.dac.A " + std::to_string(112 + calls / 2 % 2);
                ++calls;
                const auto t0 = Clock::now();
                client.RoundTrip(true, command);
                const auto t1 = Clock::now();
                (set ? setNs : save ? saveNs : readRegsNs).push_back(uint64_t((t1 - t0) / std::chrono::nanoseconds(1)));
                const std::string_view reply = client.Reply();
                const bool ok = set ? reply.starts_with("Done")
                              : save ? reply == "OK"
                                     : reply.find("read OK") != std::string_view::npos
                                           && reply.find("FAIL") == std::string_view::npos;
                errors += !ok;
                if (page && set && ok) {
                    ++setsDone;
                    done = t1;
                } else if (done) {
                    lookFor();
                }
            }, paced);
            if (done && !paced.failed)
                lookFor();
        } catch (const std::exception&) {
            paced.failed = true;
        }
        failed = paced.failed;
    }

    std::jthread m_thread;
};

// Both clients sending commands while the crate triggers as rate says, every
// event a run file, beside the loops and the pages back to back on the
// print view; the readout from the run files.
void Commands(benchmark::State& state, int loopCount, int pageCount, const std::string& rate, bool oneCpu,
              bool writeFile)
{
    for (auto _ : state) {
        Beside beside(loopCount, writeFile, rate, oneCpu);
        PinThisThread(beside.pageCpus);
        const uint16_t port = beside.server.wsPort;
        std::optional<Pages> pages;
        if (pageCount > 0)
            pages.emplace(port, pageCount, 0, kPrintFirst, kPrintPoll, beside.pageCpus);
        const auto from = fs::file_time_type::clock::now();
        std::optional<EventCounter> counter;
        if (!writeFile)
            counter.emplace(port);
        const uint64_t eventsBefore = counter ? counter->Read() : 0;
        const auto start = Clock::now();
        const auto end = start + beside.window;
        CommandClient text(port, false, start + std::chrono::milliseconds(125), end, beside.pageCpus);
        CommandClient page(port, true, start, end, beside.pageCpus);
        if (pages)
            pages->Phase(true, end);
        else
            std::this_thread::sleep_until(end);
        text.Join();
        page.Join();
        Readout readout = ReadoutBetween(beside.folder / "data", from, fs::file_time_type::clock::now());
        if (counter) {
            // No files: the event rate from the boards' event numbers.
            readout.events = counter->Read() - eventsBefore;
            readout.seconds = Seconds(Clock::now() - start);
        }

        state.SetIterationTime(Seconds(beside.window));
        state.counters["loops_share_server_group"] = beside.SharesGroup();
        if (counter)
            state.counters["events_per_s"] = readout.seconds > 0 ? double(readout.events) / readout.seconds : 0;
        else
            ReadoutCounters(state, readout);
        if (pages)
            PageCounters(state, *pages);
        uint64_t longestNs = 0;
        bool broke = pages && pages->failed;
        for (const auto& [name, client] : {std::pair{"text", &text}, std::pair{"page", &page}}) {
            const std::string who = name;
            uint64_t overOneSecond = 0;
            for (const auto& [kind, ns] : {std::pair{"set", &client->setNs}, std::pair{"readregs", &client->readRegsNs}}) {
                const std::string key = who + "_" + kind;
                const double p99 = PercentileOf(*ns, 0.99, 1e6), max = PercentileOf(*ns, 1.0, 1e6);
                state.counters[key + "_replies"] = double(ns->size());
                state.counters[key + "_p50_ms"] = PercentileOf(*ns, 0.50, 1e6);
                state.counters[key + "_p99_ms"] = p99;
                state.counters[key + "_max_ms"] = max;
                for (uint64_t n : *ns)
                    overOneSecond += n > 1000000000;
                if (!ns->empty())
                    longestNs = std::max(longestNs, *std::max_element(ns->begin(), ns->end()));
                if (loopCount == 0) {
                    Goal(key + " p99 <= 100 ms", p99, p99 <= 100 && !ns->empty());
                    Goal(key + " max <= 250 ms", max, max <= 250 && !ns->empty());
                }
            }
            state.counters[who + "_over_1s"] = double(overOneSecond);
            state.counters[who + "_errors"] = double(client->errors);
            broke = broke || client->failed;
        }
        // Save writes the configuration to the disk the run files go to:
        // reported beside the others, with no goal of theirs.
        state.counters["text_save_replies"] = double(text.saveNs.size());
        state.counters["text_save_p50_ms"] = PercentileOf(text.saveNs, 0.50, 1e6);
        state.counters["text_save_max_ms"] = PercentileOf(text.saveNs, 1.0, 1e6);
        state.counters["failed"] = broke;
        const double longestMs = double(longestNs) / 1e6;
        if (loopCount > 0)
            Goal("no command waits over the longest gap + 100 ms (longest wait, ms; gap " +
                     std::to_string(int(readout.longestGapMs)) + " ms)",
                 longestMs, longestMs <= readout.longestGapMs + 100 && readout.events > 0);
        state.counters["set_selch_done"] = double(page.setsDone);
        state.counters["set_seen_next_refresh"] = double(page.setsSeen);
        Goal("every Set shows in the next refresh: seen of " + std::to_string(page.setsDone),
             double(page.setsSeen), page.setsSeen == page.setsDone && page.setsDone > 0);
        Goal("every command answered as asked (errors)", double(text.errors + page.errors),
             text.errors + page.errors == 0 && !broke);
    }
}

// The engine of this process in a run on the crate of the polling cases,
// its series filled, for the handler cases.
class Station {
public:
    Station()
    {
        engine->datafolder = folder.wstring();
        doc.Parse(R"({"links": [{"type": "PCI", "arg": 0}, {"type": "PCI", "arg": 1}, {"type": "PCI", "arg": 2}]})");
        InitInRun(*engine, doc, false);
        crate.SetTriggerRate(50); // slow until a refresh has filled the series
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!Filled()) {
            if (Clock::now() > end)
                throw std::runtime_error("no refresh filled the series");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        crate.SetTriggerRate(SimCrateConfig::kMaxTriggerRate);
    }
    ~Station()
    {
        crate.SetTriggerRate(0);
        engine->running = false;
        engine.reset();
        fs::remove_all(folder);
    }

    SimCrate& crate = UseSimCrate(NineBoards(kHighestRate));
    fs::path folder = BenchFolder("tovrin-bench-binjson");
    CJson doc;
    std::unique_ptr<COrvaneMinicrate> engine = std::make_unique<COrvaneMinicrate>();
    lib::shared_recursive_mutex applock;

private:
    bool Filled() const
    {
        lib::shared_lock hold(*engine->plotlock);
        return !engine->waveplot[0]->points.empty() && !engine->avgplot.empty() && !engine->avgplot[0]->points.empty();
    }
};

// The polls handed to the handler of a context of its own for one second.
// fresh: the context draws every reply afresh.
std::vector<uint64_t> CallHandler(Station& station, bool fresh)
{
    CPortIO_WebSocket<wsdata> connection;
    OnClientConnect(station.engine.get(), &station.applock, &connection);
    if (fresh)
        for (libimg::plot& p : connection.Data().plots)
            p.reusedrawing = false;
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

void Handler(benchmark::State& state)
{
    std::vector<uint64_t> reusing, fresh;
    for (auto _ : state) {
        Station station;
        for (int round = 0; round < 3; ++round) {
            const auto a = CallHandler(station, false);
            const auto b = CallHandler(station, true);
            reusing.insert(reusing.end(), a.begin(), a.end());
            fresh.insert(fresh.end(), b.begin(), b.end());
        }
        state.SetIterationTime(1);
    }
    state.counters["handler_p50_ms"] = PercentileOf(reusing, 0.50, 1e6);
    state.counters["handler_p99_ms"] = PercentileOf(reusing, 0.99, 1e6);
    state.counters["handler_fresh_p50_ms"] = PercentileOf(fresh, 0.50, 1e6);
    state.counters["fresh_over_reused"] = PercentileOf(fresh, 0.50, 1e6) / PercentileOf(reusing, 0.50, 1e6);
}

// Every case runs once, timed by hand.
void Once(benchmark::internal::Benchmark* b)
{
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Registered before main runs.
const bool registered = [] {
    const struct {
        int pages;
        double hz;
        bool trigger;
    } cases[] = {{8, 60, false}, {32, 10, false}, {8, 0, false}, {32, 0, false}, {8, 0, true}};
    for (const auto& c : cases) {
        const std::string name = std::string(c.trigger ? "BinJsonPoll/trigger_view" : "BinJsonPoll/noise_view") +
                                 "/pages:" + std::to_string(c.pages) + "/" +
                                 (c.hz > 0 ? "Hz:" + std::to_string(int(c.hz)) : std::string("back_to_back"));
        Once(benchmark::RegisterBenchmark(name.c_str(), Polling, c.pages, c.hz, c.trigger));
    }
    for (int loops : {2, 4})
        Once(benchmark::RegisterBenchmark(
            ("BinJsonBeside/loops:" + std::to_string(loops) + "/noise_page_Hz:10+version+download").c_str(),
            BesideMixed, loops));
    Once(benchmark::RegisterBenchmark("BinJsonBeside/loops:4/print_pages:6/back_to_back/run_files", BesidePrint));
    const struct {
        const char* name;
        int loops;
        int pages;
        std::string rate;
        bool oneCpu;
        bool writeFile;
    } commandCases[] = {
        {"BinJsonCommands/highest_rate/run_files", 0, 0, kHighestRate, false, true},
        // No file to wait for: the readout never idles.
        {"BinJsonCommands/highest_rate/no_files", 0, 0, kHighestRate, false, false},
        {"BinJsonCommands/loops:4/print_pages:6/back_to_back/highest_rate/run_files", 4, 6, kHighestRate, false, true},
        {"BinJsonCommands/one_cpu/loops:1/print_pages:4/back_to_back/Hz:100/run_files", 1, 4, "rate=100", true, true},
    };
    for (const auto& c : commandCases)
        Once(benchmark::RegisterBenchmark(c.name, Commands, c.loops, c.pages, c.rate, c.oneCpu, c.writeFile));
    Once(benchmark::RegisterBenchmark("BinJsonHandler/noise_view", Handler));
    return true;
}();

} // namespace

BENCHMARK_MAIN();
