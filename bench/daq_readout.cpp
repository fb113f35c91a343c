// The acquisition thread reading the simulated crate as fast as it can: the
// crate triggers at its highest rate and repeats each board's samples, so a
// block read costs a copy and the server, not the simulation, is measured.
// 1, 8 and 9 boards on 1 to 3 links, 16, 512 and 4096 samples per channel,
// run data files off and on. Counters: events, link bytes and file bytes
// per second, p50/p99 of the poll, the link reads of one event, one board's
// analysis and one file, and the losses: triggers the boards took against
// the boards' events the engine read (lost), and those against the event
// records in the files (records_lost). With files on, the same bytes written back to back by one
// thread into the same folder give the disk's floor (disk_MBps).
//
// Clients: eight threads have the noise view over the engine's series
// redrawn back to back (on the drawing threads, as the binjson handler has
// it drawn) while the crate is read, at the crate's highest rate and at
// half the rate the readout reached without them (only then has the loop
// idle turns, so only then does it refresh the series): the refresh's
// longest wait for the plot lock and the event rate beside the same run
// without clients. "busy_machine": the same at half the rate while as many
// threads as there are processors spin at normal priority, for the whole
// case, as other programs of the machine would.
//
// Run: build/bench/bench_daq_readout [--benchmark_filter=...]; the run data
// files go to a folder below $TMP (else /tmp) that is emptied after each case.
#include "acquisition/board_registers.h"
#include "acquisition/orvane_minicrate.h"
#include "acquisition/run_file.h"
#include "bench/bench_util.h"
#include "bench/noise_view.h"
#include "platform/caen_comm.h"
#include "platform/scheduling.h"
#include "platform/sim_crate.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kReadSeconds = 1.5;
constexpr double kFileSeconds = 1.0;
constexpr int kClients = 8;

struct Case {
    int boards;
    int links;
    uint32_t samples;
    bool files;
};

struct Result {
    double seconds = 0;
    uint64_t events = 0;
    uint64_t boardEvents = 0; // analysed, over every board
    uint64_t triggers = 0;    // taken by the boards
    uint64_t waiting = 0;     // taken, not read when the run ended
    uint64_t files = 0;
    uint64_t records = 0;     // event records in the files
    uint64_t refreshes = 0;
    double plotWaitMaxMs = 0;
    uint64_t views = 0;
    std::vector<uint64_t> phase[DaqPhaseTimes::kPhases];
};

fs::path DataFolder()
{
    return BenchFolder("tovrin-bench-readout");
}

uint32_t CodeOf(uint32_t samples)
{
    uint32_t code = 0;
    while ((4096u >> code) > samples)
        ++code;
    return code;
}

// Slot k on link k % links, at the next free node of that link.
SimBoardId Position(int slot, int links)
{
    return SimBoardId{kLinkOpticalA3818, uint32_t(slot % links), uint32_t(slot / links)};
}

std::string CrateText(const Case& c)
{
    std::string text;
    for (int s = 0; s < c.boards; ++s) {
        const SimBoardId id = Position(s, c.links);
        text += (s ? "," : "") + std::string("1:") + std::to_string(id.linkArg) + ":" + std::to_string(id.node) + "="
            + std::to_string(s);
    }
    return text + ";rate=0;repeat=1";
}

std::string ConfigText(const Case& c)
{
    std::string text = R"({"links": [)";
    for (int l = 0; l < c.links; ++l)
        text += (l ? "," : "") + std::string(R"({"type": "PCI", "arg": )") + std::to_string(l) + "}";
    text += R"(], "boards": [)";
    for (int s = 0; s < c.boards; ++s)
        text += (s ? "," : "") + std::string(R"({"control": {"buffer": )") + std::to_string(c.samples) + "}}";
    return text + "]}";
}

NoiseViewSeries ViewOf(COrvaneMinicrate& e)
{
    NoiseViewSeries v;
    for (int t = 0; t < 2; ++t) {
        v.histog[t] = e.histogplot[t];
        v.spectrum[t] = e.fftplot[t];
        v.maxhold[t] = e.maxplot[t];
        v.wave[t] = e.waveplot[t];
    }
    v.avg = e.avgplot;
    v.rms = e.rmsplot;
    v.rmsall = e.rmsallplot;
    return v;
}

uint64_t ValidRecords(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    uint64_t n = 0;
    for (uint32_t s = 0; s < kCrateSlots; ++s) {
        in.seekg(std::streamoff(kRunRecordBytes + s * sizeof(BOARDRECORD) + offsetof(BOARDRECORD, flags)));
        n += (in.get() & RECORD_EVENT_VALID) != 0;
    }
    return n;
}

// Reads the crate for the given time at rateHz (0: the crate's highest).
Result Run(const Case& c, double seconds, double rateHz, int clients, const fs::path& folder)
{
    SimCrate& crate = UseSimCrate(CrateText(c));

    DaqPhaseTimes times;
    auto e = std::make_unique<COrvaneMinicrate>();
    e->datafolder = folder.wstring();
    e->phasetimes = &times;
    CJson doc;
    doc.Parse(ConfigText(c).c_str());
    InitInRun(*e, doc, c.files);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> views{0};
    std::vector<std::thread> drawing;
    const NoiseViewSeries series = ViewOf(*e);
    for (int k = 0; k < clients; ++k)
        drawing.emplace_back([&] {
            NoiseView view(series);
            while (!stop) {
                view.RedrawView();
                ++views;
            }
        });

    crate.SetTriggerRate(rateHz > 0 ? rateHz : SimCrateConfig::kMaxTriggerRate);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    crate.SetTriggerRate(0);
    const auto t1 = Clock::now();
    // The events the boards still hold are read before the run ends.
    for (int i = 0; i < 200; ++i) {
        uint64_t waiting = 0;
        for (int s = 0; s < c.boards; ++s)
            crate.WithBoard(Position(s, c.links), [&](SimBoard& b) { waiting += b.EventsWaiting(); });
        if (!waiting)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& t : drawing)
        t.join();

    Result r;
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    r.views = views;
    e->running = false;
    e->WaitBoardTasks();
    r.events = e->eventindex;
    for (int s = 0; s < c.boards; ++s) {
        uint64_t samples = 0;
        for (uint32_t n : e->histog[s].histogram[0])
            samples += n;
        r.boardEvents += samples / c.samples;
        crate.WithBoard(Position(s, c.links), [&](SimBoard& b) {
            r.triggers += b.EventsTaken();
            r.waiting += b.EventsWaiting();
        });
    }
    e->phasetimes = nullptr;
    e.reset();
    for (int p = 0; p < DaqPhaseTimes::kPhases; ++p)
        r.phase[p] = times.Copy(DaqPhaseTimes::Phase(p));
    r.refreshes = r.phase[DaqPhaseTimes::PlotWait].size();
    for (uint64_t ns : r.phase[DaqPhaseTimes::PlotWait])
        r.plotWaitMaxMs = std::max(r.plotWaitMaxMs, double(ns) / 1e6);
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++r.files;
        r.records += ValidRecords(entry.path());
    }
    return r;
}

// The same bytes as the files of the run, one file after the other.
double DiskFloorMBps(uint64_t files, const fs::path& folder)
{
    std::vector<BOARDRECORD> records(kCrateSlots);
    for (uint32_t s = 0; s < kCrateSlots; ++s) {
        PrepareRecord(records[s], s, true, 0);
        std::fill(std::begin(records[s].payload), std::end(records[s].payload), 0x5A5A5A5Au + s);
    }
    const auto t0 = Clock::now();
    for (uint64_t n = 0; n < files; ++n)
        WriteRunDataFile((folder / ("Floor_" + std::to_string(n))).string(), 0, uint32_t(n), records);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return double(files) * double(kRunFileBytes) / s / 1e6;
}

void Empty(const fs::path& folder)
{
    for (const auto& entry : fs::directory_iterator(folder))
        fs::remove(entry.path());
}

// In microseconds.
double Percentile(const std::vector<uint64_t>& ns, double p)
{
    return PercentileOf(ns, p, 1e3);
}

void PhaseCounters(benchmark::State& state, const Result& r)
{
    const struct {
        const char* name;
        DaqPhaseTimes::Phase phase;
    } phases[] = {{"poll", DaqPhaseTimes::Poll}, {"read", DaqPhaseTimes::LinkRead},
        {"analysis", DaqPhaseTimes::Analysis}, {"write", DaqPhaseTimes::FileWrite}};
    for (const auto& p : phases) {
        if (r.phase[p.phase].empty())
            continue;
        state.counters[std::string(p.name) + "_p50_us"] = Percentile(r.phase[p.phase], 0.50);
        state.counters[std::string(p.name) + "_p99_us"] = Percentile(r.phase[p.phase], 0.99);
    }
}

void Readout(benchmark::State& state, Case c)
{
    const fs::path folder = DataFolder();
    Result r;
    for (auto _ : state) {
        r = Run(c, c.files ? kFileSeconds : kReadSeconds, 0, 0, folder);
        state.SetIterationTime(r.seconds);
    }
    const double linkBytes = double(r.boardEvents) * EventWords(CodeOf(c.samples)) * 4;
    state.counters["events_per_s"] = double(r.events) / r.seconds;
    state.counters["link_MBps"] = linkBytes / r.seconds / 1e6;
    state.counters["link_MBps_per_link"] = linkBytes / r.seconds / 1e6 / c.links;
    state.counters["lost"] = double(r.triggers - r.waiting - r.boardEvents);
    PhaseCounters(state, r);
    if (c.files) {
        const double fileMBps = double(r.files) * double(kRunFileBytes) / r.seconds / 1e6;
        Empty(folder);
        const double floor = DiskFloorMBps(r.files, folder);
        state.counters["file_MBps"] = fileMBps;
        state.counters["disk_MBps"] = floor;
        state.counters["file_vs_disk_pct"] = 100.0 * fileMBps / floor;
        state.counters["records_lost"] = double(r.boardEvents) - double(r.records);
    }
    fs::remove_all(folder);
}

// Threads that spin, at normal priority, while they exist.
class BusyLoops {
public:
    explicit BusyLoops(size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            m_threads.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyLoops()
    {
        m_stop = true;
        for (auto& t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// The same readout without and with eight clients drawing, at the highest
// rate and at half the rate reached without them.
void Clients(benchmark::State& state, Case c, bool halfRate, bool busyMachine)
{
    const fs::path folder = DataFolder();
    const BusyLoops busy(busyMachine ? UsableProcessors() : 0);
    Result alone, drawn;
    double rate = 0;
    for (auto _ : state) {
        if (halfRate)
            rate = 0.5 * double(Run(c, kReadSeconds, 0, 0, folder).events) / kReadSeconds;
        alone = Run(c, kReadSeconds, rate, 0, folder);
        drawn = Run(c, kReadSeconds, rate, kClients, folder);
        state.SetIterationTime(drawn.seconds);
    }
    const double aloneRate = double(alone.events) / alone.seconds;
    const double drawnRate = double(drawn.events) / drawn.seconds;
    state.counters["trigger_Hz"] = rate;
    state.counters["events_per_s_alone"] = aloneRate;
    state.counters["events_per_s_clients"] = drawnRate;
    state.counters["rate_change_pct"] = 100.0 * (drawnRate - aloneRate) / aloneRate;
    state.counters["refreshes"] = double(drawn.refreshes);
    state.counters["plot_wait_max_ms"] = drawn.plotWaitMaxMs;
    state.counters["views_per_s"] = double(drawn.views) / drawn.seconds;
    // Where the readout's time goes, without and with the clients.
    state.counters["analysis_p50_us_alone"] = Percentile(alone.phase[DaqPhaseTimes::Analysis], 0.5);
    state.counters["analysis_p50_us_clients"] = Percentile(drawn.phase[DaqPhaseTimes::Analysis], 0.5);
    state.counters["read_p50_us_alone"] = Percentile(alone.phase[DaqPhaseTimes::LinkRead], 0.5);
    state.counters["read_p50_us_clients"] = Percentile(drawn.phase[DaqPhaseTimes::LinkRead], 0.5);
    state.counters["lost"] = double(drawn.triggers - drawn.waiting - drawn.boardEvents);
    fs::remove_all(folder);
}

void Register()
{
    const int layouts[][2] = {{1, 1}, {8, 1}, {9, 2}, {9, 3}};
    for (bool files : {false, true})
        for (const auto& l : layouts)
            for (uint32_t samples : {16u, 512u, 4096u}) {
                const Case c{l[0], l[1], samples, files};
                const std::string name = "Readout/boards:" + std::to_string(c.boards) + "/links:"
                    + std::to_string(c.links) + "/samples:" + std::to_string(samples) + "/files:" + (files ? "1" : "0");
                benchmark::RegisterBenchmark(name.c_str(), Readout, c)
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
    const Case noise{9, 3, 4096, false};
    benchmark::RegisterBenchmark("Clients/highest_rate", Clients, noise, false, false)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Clients/half_rate", Clients, noise, true, false)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Clients/half_rate/busy_machine", Clients, noise, true, true)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
