// The analysis of one board's event (DaqElaborate) at 4096, 512 and 16
// samples per channel, beside a plain memcpy of the same event payload as
// the physical floor. "Plain" is a board that is neither selected nor the
// trigger board (unpacking, histograms, mean and RMS); "Selected" also feeds
// both trace accumulators (an FFT each) and runs the trigger model with its
// five series, as the selected board does.
#include "acquisition/board_registers.h"
#include "acquisition/board_settings.h"
#include "acquisition/orvane_minicrate.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Pedestals with noise and a pulse at a quarter of the buffer, the marker
// bits of the simulated boards in the unused nibbles.
void FillEvent(BOARDRECORD& r, uint32_t code)
{
    const uint32_t samples = SamplesPerChannel(code);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 2.5);
    auto sample = [&](uint32_t ch, uint32_t i) {
        double v = 1700 + 3 * ch + noise(rng);
        if (i >= samples / 4 && i < samples / 4 + 40)
            v += 500 * (1.0 - double(i - samples / 4) / 40);
        return uint32_t(v) & 0xFFF;
    };
    std::memset(r.payload, 0, sizeof(r.payload));
    for (uint32_t i = 0; i < samples; ++i)
        for (uint32_t j = 0; j < 32; ++j)
            r.payload[2 + 32 * i + j] = 0x5000A000u | sample(2 * j, i) | sample(2 * j + 1, i) << 16;
    r.payload[BOARDRECORD::kTrailerWord] = EVENT_TRAILER;
    r.flags = 0x30 | code;
}

size_t PayloadBytes(uint32_t code)
{
    return size_t(EventWords(code)) * sizeof(uint32_t);
}

void Elaborate(benchmark::State& state, bool selected)
{
    const uint32_t code = BufferCodeOf(state.range(0));
    auto engine = std::make_unique<COrvaneMinicrate>();
    const uint32_t slot = 3;
    engine->fft[slot].Init(12 - code, COrvaneMinicrate::kSampleRate, COrvaneMinicrate::kFullScale);
    engine->trigger.seltrgbrd = selected ? slot : 8;
    engine->selbrd[0] = selected ? slot : 8;
    engine->selbrd[1] = selected ? slot : 8;
    FillEvent(engine->records[slot], code);
    for (auto _ : state) {
        engine->DaqElaborate(slot);
        benchmark::DoNotOptimize(engine->histog[slot].rms[63]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PayloadBytes(code)));
}

void BM_DaqElaboratePlain(benchmark::State& state)
{
    Elaborate(state, false);
}

void BM_DaqElaborateSelected(benchmark::State& state)
{
    Elaborate(state, true);
}

void BM_MemcpyPayload(benchmark::State& state)
{
    const size_t bytes = PayloadBytes(BufferCodeOf(state.range(0)));
    std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

} // namespace

BENCHMARK(BM_DaqElaboratePlain)->Arg(4096)->Arg(512)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaqElaborateSelected)->Arg(4096)->Arg(512)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyPayload)->Arg(4096)->Arg(512)->Arg(16)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
