// Full redraws of the noise view: the page's refresh command through the
// plot, its display list and the client document's binary form, per plot
// and for the whole view; then eight clients at once while a writer
// refreshes the shared series every 300 ms under the plot lock.
#include "core/data_writer.h"
#include "core/json.h"
#include "core/shared_recursive_mutex.h"
#include "plot/canvas.h"
#include "plot/plot.h"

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
    std::shared_ptr<lib::shared_recursive_mutex> lock =
        std::make_shared<lib::shared_recursive_mutex>();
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

const char* const kPlotNames[] = {"n2histog1", "n2histog2", "n2fft", "n2wave", "n2avg", "n2rms", "n2rmsall"};

// One client's plots of the noise view, set up as the display context does.
struct NoiseView {
    std::vector<std::unique_ptr<libimg::plot>> plots;
    CJson doc;
    CJson refresh;

    NoiseView()
    {
        NoiseSeries& s = Series();
        auto make = [&](const char* name, std::vector<SeriesPtr> series) {
            auto c = std::make_shared<libimg::canvas>("");
            c->resize(800, 300);
            auto p = std::make_unique<libimg::plot>(c, name);
            p->axisx.setminspan(3.0);
            for (auto& x : series)
                p->adddataplot(x);
            plots.push_back(std::move(p));
            return plots.back().get();
        };
        make("n2histog1", {s.histog[0]})->axisy.bottommargin = 0.01;
        make("n2histog2", {s.histog[1]})->axisy.bottommargin = 0.01;
        auto* fft = make("n2fft", {s.spectrum[0], s.spectrum[1], s.maxhold[0], s.maxhold[1]});
        fft->axisx.setminspan(1830.0);
        fft->axisy.setlog(true, 0.001);
        auto* wave = make("n2wave", {s.wave[0], s.wave[1]});
        wave->axisy.bottommargin = wave->axisy.topmargin = 0.5;
        make("n2avg", std::vector<SeriesPtr>(s.avg, s.avg + 9));
        make("n2rms", std::vector<SeriesPtr>(s.rms, s.rms + 9));
        make("n2rmsall", {s.rmsall});
        refresh.Parse(R"({"refresh": true})");
    }

    // One plot's full redraw and the reply's binary form; returns its size.
    size_t Redraw(size_t i)
    {
        plots[i]->onjson(refresh, doc);
        CDataWriter out;
        out.WriteUint8(0x86);
        doc.tobin(out);
        return out.pos;
    }
};

void BM_PlotRedraw(benchmark::State& state)
{
    NoiseView view;
    const size_t i = size_t(state.range(0));
    state.SetLabel(kPlotNames[i]);
    size_t bytes = 0;
    for (auto _ : state)
        bytes = view.Redraw(i);
    state.counters["reply_bytes"] = double(bytes);
}
// CPU time counts the series tasks' threads too.
BENCHMARK(BM_PlotRedraw)->DenseRange(0, 6)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_NoiseView(benchmark::State& state)
{
    NoiseView view;
    for (auto _ : state)
        for (size_t i = 0; i + 1 < view.plots.size(); ++i) // plot 7 or 8 answers, not both
            benchmark::DoNotOptimize(view.Redraw(i));
}
BENCHMARK(BM_NoiseView)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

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

// Eight clients, each with its own plots, redrawing the whole view at once.
// Goal: the writer's longest wait for the plot lock (writer_max_wait_ms)
// under 20 ms; client_view_ms is one client's time for the whole view.
void BM_NoiseViewEightClients(benchmark::State& state)
{
    NoiseView view;
    if (state.thread_index() == 0)
        TheWriter().Start();
    const auto t0 = std::chrono::steady_clock::now();
    int64_t views = 0;
    for (auto _ : state) {
        for (size_t i = 0; i + 1 < view.plots.size(); ++i)
            benchmark::DoNotOptimize(view.Redraw(i));
        ++views;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.counters["client_view_ms"] =
        benchmark::Counter(views ? ms / double(views) : 0.0, benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0)
        state.counters["writer_max_wait_ms"] = TheWriter().Stop();
}
BENCHMARK(BM_NoiseViewEightClients)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
