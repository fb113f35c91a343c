// The analysis of one board's event (DaqElaborate) at 4096, 512 and 16
// samples per channel, beside a plain memcpy of the same event payload as
// the physical floor. "Plain" is a board that is neither selected nor the
// trigger board (unpacking and histograms); "Selected" also feeds both trace
// accumulators (an FFT each) and runs the trigger model with its five
// series, as the selected board does. "Spread" is a plain board of a narrow
// spread (0: a pedestal with noise, few bins counted), the same events
// after a long run of a wide spread (1: every bin counted before), and
// events of a wide spread in such a run (2: samples over all 12 bits, so
// every event counts all over the histograms). "ShortAfterLong" is a
// shorter event after a longer one. "Statistics" is the refresh tick's means
// and RMS of nine blocks, computed from their histograms on the slots'
// analysis workers (in parallel when the bench may use several processors).
#include "acquisition/board_registers.h"
#include "acquisition/board_settings.h"
#include "acquisition/orvane_minicrate.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Event samples of a channel: sample(ch, i), in 12 bits, the marker bits
// of the simulated boards in the unused nibbles.
template <class F>
void FillEvent(BOARDRECORD& r, uint32_t code, F sample)
{
    const uint32_t samples = SamplesPerChannel(code);
    std::memset(r.payload, 0, sizeof(r.payload));
    for (uint32_t i = 0; i < samples; ++i)
        for (uint32_t j = 0; j < 32; ++j)
            r.payload[2 + 32 * i + j] = 0x5000A000u | (sample(2 * j, i) & 0xFFF) | (sample(2 * j + 1, i) & 0xFFF) << 16;
    r.payload[BOARDRECORD::kTrailerWord] = EVENT_TRAILER;
    r.flags = 0x30 | code;
}

// Pedestals with noise and, unless flat, a pulse at a quarter of the buffer.
void FillPedestalEvent(BOARDRECORD& r, uint32_t code, bool pulse = true)
{
    const uint32_t samples = SamplesPerChannel(code);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 2.5);
    FillEvent(r, code, [&](uint32_t ch, uint32_t i) {
        double v = 1700 + 3 * ch + noise(rng);
        if (pulse && i >= samples / 4 && i < samples / 4 + 40)
            v += 500 * (1.0 - double(i - samples / 4) / 40);
        return uint32_t(v);
    });
}

// Samples anywhere in the 12 bits.
void FillWideEvent(BOARDRECORD& r, uint32_t code)
{
    std::mt19937 rng(11);
    FillEvent(r, code, [&](uint32_t, uint32_t) { return uint32_t(rng()); });
}

// Every bin of every channel counted, as after a long run of a wide spread.
void FillEveryBin(_HISTOGDATA& block)
{
    for (auto& channel : block.histogram)
        for (size_t v = 0; v < _HISTOGDATA::kBins; ++v)
            channel[v] = uint32_t(1000 + v % 7);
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
    FillPedestalEvent(engine->records[slot], code);
    for (auto _ : state) {
        engine->DaqElaborate(slot);
        benchmark::DoNotOptimize(engine->histog[slot].histogram[63]);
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

// Arguments: samples per channel, the spread (0, 1 or 2 as above).
void BM_DaqElaborateSpread(benchmark::State& state)
{
    const uint32_t code = BufferCodeOf(state.range(0));
    const int64_t spread = state.range(1);
    auto engine = std::make_unique<COrvaneMinicrate>();
    const uint32_t slot = 3;
    engine->trigger.seltrgbrd = 8;
    engine->selbrd[0] = 8;
    engine->selbrd[1] = 8;
    if (spread == 2)
        FillWideEvent(engine->records[slot], code);
    else
        FillPedestalEvent(engine->records[slot], code, false);
    if (spread != 0)
        FillEveryBin(engine->histog[slot]);
    for (auto _ : state) {
        engine->DaqElaborate(slot);
        benchmark::DoNotOptimize(engine->histog[slot].histogram[63]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PayloadBytes(code)));
}

// Each event of 16 samples after one of 4096: the wave of the longer one is
// zeroed past the shorter one's samples. The time is the pair's.
void BM_DaqElaborateShortAfterLong(benchmark::State& state)
{
    auto engine = std::make_unique<COrvaneMinicrate>();
    const uint32_t slot = 3;
    engine->trigger.seltrgbrd = 8;
    engine->selbrd[0] = 8;
    engine->selbrd[1] = 8;
    auto longer = std::make_unique<BOARDRECORD>(), shorter = std::make_unique<BOARDRECORD>();
    FillPedestalEvent(*longer, BufferCodeOf(4096));
    FillPedestalEvent(*shorter, BufferCodeOf(16));
    for (auto _ : state) {
        std::memcpy(engine->records[slot].payload, longer->payload, sizeof longer->payload);
        engine->records[slot].flags = longer->flags;
        engine->DaqElaborate(slot);
        std::memcpy(engine->records[slot].payload, shorter->payload, PayloadBytes(BufferCodeOf(16)));
        engine->records[slot].flags = shorter->flags;
        engine->DaqElaborate(slot);
        benchmark::DoNotOptimize(engine->histog[slot].wave[63]);
    }
}

// Argument: 1 for blocks with every bin counted.
void BM_Statistics(benchmark::State& state)
{
    auto engine = std::make_unique<COrvaneMinicrate>();
    auto record = std::make_unique<BOARDRECORD>();
    FillPedestalEvent(*record, BufferCodeOf(4096));
    for (_HISTOGDATA& block : engine->histog) {
        UnpackEvent(record->payload, 4096, block);
        if (state.range(0))
            FillEveryBin(block);
    }
    for (auto _ : state) {
        for (_HISTOGDATA& block : engine->histog)
            block.statsstale = true;
        engine->UpdateStatistics();
        benchmark::DoNotOptimize(engine->histog[8].rms[63]);
    }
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
BENCHMARK(BM_DaqElaborateSpread)
    ->ArgNames({"samples", "spread"})
    ->ArgsProduct({{4096, 16}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaqElaborateShortAfterLong)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Statistics)->ArgName("every_bin")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyPayload)->Arg(4096)->Arg(512)->Arg(16)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
