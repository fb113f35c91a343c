// Redraws of the noise view: the page's refresh command through the plot,
// its display list and the client document's binary form, per plot and for
// the whole view, drawn (the series changed) and sent again (nothing
// changed); then eight clients at once, drawing every view, while a writer
// refreshes the shared series every 300 ms under the plot lock.
#include "bench/noise_view.h"
#include "acquisition/series_lock.h"
#include "core/shared_recursive_mutex.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using libimg::dataplot;
using SeriesPtr = std::shared_ptr<dataplot>;

// The engine's series of the noise view, sharing one plot lock.
struct NoiseSeries {
    std::shared_ptr<lib::shared_recursive_mutex> lock = MakeAcquisitionSeriesLock();
    SeriesPtr wave[2], spectrum[2], maxhold[2], histog[2], avg[9], rms[9], rmsall;
    std::mt19937 rng{1};

    NoiseSeries()
    {
        for (SeriesPtr* s : all())
            *s = std::make_shared<dataplot>(), (*s)->lock = lock;
        for (auto& h : histog)
            h->bar = 1;
        refresh();
    }

    NoiseViewSeries View()
    {
        NoiseViewSeries v;
        for (int t = 0; t < 2; ++t) {
            v.histog[t] = histog[t];
            v.spectrum[t] = spectrum[t];
            v.maxhold[t] = maxhold[t];
            v.wave[t] = wave[t];
        }
        v.avg.assign(avg, avg + 9);
        v.rms.assign(rms, rms + 9);
        v.rmsall = rmsall;
        return v;
    }

    std::vector<SeriesPtr*> all()
    {
        std::vector<SeriesPtr*> v;
        for (auto* group : {wave, spectrum, maxhold, histog})
            for (int i = 0; i < 2; ++i)
                v.push_back(&group[i]);
        for (int i = 0; i < 9; ++i)
            v.push_back(&avg[i]), v.push_back(&rms[i]);
        v.push_back(&rmsall);
        return v;
    }

    // New data for every series, as the acquisition's refresh writes it.
    void refresh()
    {
        std::normal_distribution<double> noise(0, 3);
        std::vector<int> samples(4096);
        for (auto& w : wave) {
            for (int& v : samples)
                v = int(2048 + noise(rng));
            w->setdata(samples.data(), samples.size(), [](size_t i, int* v) {
                return std::tuple<double, double>(double(i), double(*v));
            });
        }
        std::vector<float> bins(2049);
        for (int k = 0; k < 2; ++k) {
            for (size_t i = 0; i < bins.size(); ++i)
                bins[i] = float(std::fabs(noise(rng)) / (1 + i * 0.01) + 0.01);
            spectrum[k]->setdata(bins, [](size_t i, const float& v) {
                return std::tuple<double, double>(i * 30.5, double(v));
            });
            for (float& b : bins)
                b *= 1.5f;
            maxhold[k]->setdata(bins, [](size_t i, const float& v) {
                return std::tuple<double, double>(i * 30.5, double(v));
            });
        }
        std::vector<unsigned> counts(4096, 0);
        for (auto& h : histog) {
            std::fill(counts.begin(), counts.end(), 0);
            for (int i = 0; i < 100000; ++i)
                ++counts[size_t(std::clamp(int(2048 + noise(rng)), 0, 4095))];
            h->setdata(counts.data(), counts.size(), [](size_t i, unsigned* v) {
                return std::tuple<double, double>(double(i), double(*v));
            });
        }
        double block[64];
        for (int b = 0; b < 9; ++b) {
            for (double& v : block)
                v = 2048 + noise(rng);
            avg[b]->setdata(block, [](size_t i, double* v) {
                return std::tuple<double, double>(double(i), *v);
            });
            for (double& v : block)
                v = 3 + std::fabs(noise(rng)) / 10;
            rms[b]->setdata(block, [](size_t i, double* v) {
                return std::tuple<double, double>(double(i), *v);
            });
        }
        std::vector<double> all(576);
        for (double& v : all)
            v = 3 + std::fabs(noise(rng)) / 10;
        rmsall->setdata(all, all.size(), [](std::vector<double>& a, size_t i) {
            return std::tuple<double, double>(double(i), a[i]);
        });
    }
};

NoiseSeries& Series()
{
    static NoiseSeries s;
    return s;
}

// One client's plots of the noise view over the series above.
struct ClientView : NoiseView {
    ClientView() : NoiseView(Series().View()) {}
};

// Marks the plot's series changed, as a writer's refresh does, so that its
// next redraw must draw.
void Touch(libimg::plot& p)
{
    lib::unique_lock hold(*Series().lock);
    for (const auto& s : p.series)
        ++s->version;
}

// A redraw that must draw: the series changed since the last one.
void BM_PlotRedraw(benchmark::State& state)
{
    ClientView view;
    const size_t i = size_t(state.range(0));
    state.SetLabel(kNoisePlotNames[i]);
    size_t bytes = 0;
    for (auto _ : state) {
        Touch(*view.plots[i]);
        bytes = view.Redraw(i);
    }
    state.counters["reply_bytes"] = double(bytes);
}
// CPU time counts the series tasks' threads too.
BENCHMARK(BM_PlotRedraw)->DenseRange(0, 6)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// A redraw of a view that has not changed: the last display list again.
void BM_PlotResend(benchmark::State& state)
{
    ClientView view;
    const size_t i = size_t(state.range(0));
    state.SetLabel(kNoisePlotNames[i]);
    size_t bytes = 0;
    for (auto _ : state)
        bytes = view.Redraw(i);
    state.counters["reply_bytes"] = double(bytes);
}
BENCHMARK(BM_PlotResend)->DenseRange(0, 6)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The whole view drawn, every series changed since the last view.
void BM_NoiseView(benchmark::State& state)
{
    ClientView view;
    for (auto _ : state) {
        for (auto& p : view.plots)
            Touch(*p);
        view.RedrawView();
    }
}
BENCHMARK(BM_NoiseView)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_NoiseViewResent(benchmark::State& state)
{
    ClientView view;
    for (auto _ : state)
        view.RedrawView();
}
BENCHMARK(BM_NoiseViewResent)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The acquisition side: every 300 ms it takes the plot lock exclusively and
// rewrites every series; it records its longest wait for the lock.
class Writer {
public:
    void Start()
    {
        std::lock_guard hold(m);
        if (users++ == 0) {
            stop = false;
            maxwait = 0;
            worker = std::thread([this] { Run(); });
        }
    }

    double Stop()
    {
        std::unique_lock hold(m);
        if (--users == 0) {
            stop = true;
            cv.notify_all();
            hold.unlock();
            worker.join();
        }
        return maxwait.load();
    }

private:
    void Run()
    {
        NoiseSeries& s = Series();
        std::unique_lock hold(m);
        while (!cv.wait_for(hold, std::chrono::milliseconds(300), [this] { return stop; })) {
            hold.unlock();
            const auto t0 = std::chrono::steady_clock::now();
            {
                lib::unique_lock exclusive(*s.lock);
                const double waited =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
                if (waited > maxwait)
                    maxwait = waited;
                s.refresh();
            }
            hold.lock();
        }
    }

    std::mutex m;
    std::condition_variable cv;
    std::thread worker;
    int users = 0;
    bool stop = false;
    std::atomic<double> maxwait{0};
};

Writer& TheWriter()
{
    static Writer w;
    return w;
}

// Eight clients, each with its own plots, redrawing the whole view at once,
// with the writer (argument 1) and without it (0), where no writer ever
// waits and the lock lets every reader in as it did before writers went
// first. Goals: the writer's longest wait for the plot lock
// (writer_max_wait_ms) under 20 ms, and one client's time for the whole view
// (client_view_ms) with the writer within 1.5 times that without it.
void BM_NoiseViewEightClients(benchmark::State& state)
{
    const bool writer = state.range(0) != 0;
    // Every view drawn: what the plot lock sees from clients that draw.
    ClientView view;
    for (auto& p : view.plots)
        p->reusedrawing = false;
    if (writer && state.thread_index() == 0)
        TheWriter().Start();
    const auto t0 = std::chrono::steady_clock::now();
    int64_t views = 0;
    for (auto _ : state) {
        view.RedrawView();
        ++views;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.counters["client_view_ms"] =
        benchmark::Counter(views ? ms / double(views) : 0.0, benchmark::Counter::kAvgThreads);
    if (writer && state.thread_index() == 0)
        state.counters["writer_max_wait_ms"] = TheWriter().Stop();
}
BENCHMARK(BM_NoiseViewEightClients)
    ->ArgName("writer")
    ->Arg(0)
    ->Arg(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
