// Recent history of one selected trace: a ring of the last traces with the
// spectrum of each, a histogram of their samples and a max-hold spectrum.
#pragma once

#include "acquisition/fft_int.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

class CTraceAccumulator {
public:
    static constexpr size_t kBins = 4096;

    CTraceAccumulator() = default;

    // Clears, then keeps n traces.
    void SetDepth(uint64_t n);
    void Clear();
    // Takes one trace of n samples in, with its spectrum from fft.
    void Add(const int32_t* samples, size_t n, CFft_int& fft);
    // Mean and standard deviation of the histogram; NaN for both when empty.
    // From the count, sum and sum of squares kept as traces come and go:
    // every page's answer asks.
    std::pair<double, double> MeanSd();
    // The averaged spectrum of the traces held; updates the max-hold when
    // the ring is full.
    std::vector<float> GetSpectrum();

    // Copies taken under the lock.
    std::vector<float> CopyMaxHold();
    std::array<uint32_t, kBins> CopyHistogram();

    uint64_t depth = 1;
    uint64_t ringIndex = 0;
    std::vector<std::vector<uint32_t>> traces;
    std::array<uint32_t, kBins> histogram{};
    std::recursive_mutex lock;
    std::vector<std::vector<float>> spectra;
    std::vector<float> maxhold;

private:
    // Of the samples the histogram holds: their number, sum and sum of
    // squares.
    uint64_t count = 0;
    uint64_t sum = 0;
    uint64_t sumSquares = 0;
};
