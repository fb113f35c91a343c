// The integer FFT beside FFTW (single precision, real to complex) and
// KissFFT (real), at 4096, 1024 and 256 points; and the trace
// accumulator's Add at depth 32. Each side takes the same int32 trace and
// ends with its N/2 + 1 magnitudes. Run pinned to one core (taskset -c N).
//
// Goal: at 4096 points the integer FFT takes at most 1.5 times KissFFT's
// time. BM_Goal_FftIntOverKissFft runs both in turn in one loop and reports
// the ratio of their times.
#include "acquisition/fft_int.h"
#include "acquisition/trace_accumulator.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fftr.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

std::vector<int32_t> Trace(size_t n)
{
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<int32_t> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<int32_t>(
            1800 + 400 * std::sin(2 * std::numbers::pi * 17 * i / n) + noise(rng));
    return x;
}

void BM_FftInt(benchmark::State& state)
{
    const uint32_t m = static_cast<uint32_t>(state.range(0));
    CFft_int fft;
    fft.Init(m, 2.5e6, 4096.0);
    const std::vector<int32_t> x = Trace(fft.N);
    for (auto _ : state) {
        fft.Compute(x.data(), x.size());
        benchmark::DoNotOptimize(fft.magnitude.data());
    }
}

void BM_Fftw(benchmark::State& state)
{
    const int n = 1 << state.range(0);
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
    const std::vector<int32_t> x = Trace(n);
    std::vector<float> mag(n / 2 + 1);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i)
            in[i] = static_cast<float>(x[i]);
        fftwf_execute(plan);
        for (int k = 0; k <= n / 2; ++k)
            mag[k] = std::sqrt(out[k][0] * out[k][0] + out[k][1] * out[k][1]);
        benchmark::DoNotOptimize(mag.data());
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

// KissFFT's real transform of a trace, and the magnitudes.
class KissFft {
public:
    explicit KissFft(int n)
        : cfg(kiss_fftr_alloc(n, 0, nullptr, nullptr)), in(n), out(n / 2 + 1), mag(n / 2 + 1)
    {
    }
    ~KissFft() { kiss_fftr_free(cfg); }
    KissFft(const KissFft&) = delete;
    KissFft& operator=(const KissFft&) = delete;

    void Run(const std::vector<int32_t>& x)
    {
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<kiss_fft_scalar>(x[i]);
        kiss_fftr(cfg, in.data(), out.data());
        for (size_t k = 0; k < out.size(); ++k)
            mag[k] = std::sqrt(out[k].r * out[k].r + out[k].i * out[k].i);
        benchmark::DoNotOptimize(mag.data());
    }

private:
    kiss_fftr_cfg cfg;
    std::vector<kiss_fft_scalar> in;
    std::vector<kiss_fft_cpx> out;
    std::vector<float> mag;
};

void BM_KissFft(benchmark::State& state)
{
    const int n = 1 << state.range(0);
    KissFft kiss(n);
    const std::vector<int32_t> x = Trace(n);
    for (auto _ : state)
        kiss.Run(x);
}

void BM_Goal_FftIntOverKissFft(benchmark::State& state)
{
    CFft_int fft;
    fft.Init(12, 2.5e6, 4096.0);
    KissFft kiss(4096);
    const std::vector<int32_t> x = Trace(4096);
    std::chrono::duration<double> ours{0}, theirs{0};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        fft.Compute(x.data(), x.size());
        benchmark::DoNotOptimize(fft.magnitude.data());
        const auto t1 = std::chrono::steady_clock::now();
        kiss.Run(x);
        const auto t2 = std::chrono::steady_clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    state.counters["ratio"] = ours / theirs;
    state.counters["goal_at_most"] = 1.5;
}

void BM_AccumulatorAdd(benchmark::State& state)
{
    CFft_int fft;
    fft.Init(12, 2.5e6, 4096.0);
    CTraceAccumulator acc;
    acc.SetDepth(32);
    const std::vector<int32_t> x = Trace(4096);
    for (int i = 0; i < 32; ++i)
        acc.Add(x.data(), x.size(), fft);
    for (auto _ : state)
        acc.Add(x.data(), x.size(), fft);
}

} // namespace

BENCHMARK(BM_FftInt)->Arg(12)->Arg(10)->Arg(8);
BENCHMARK(BM_Fftw)->Arg(12)->Arg(10)->Arg(8);
BENCHMARK(BM_KissFft)->Arg(12)->Arg(10)->Arg(8);
BENCHMARK(BM_AccumulatorAdd);
BENCHMARK(BM_Goal_FftIntOverKissFft);

BENCHMARK_MAIN();
