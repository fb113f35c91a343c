// Recent history of one selected trace: a ring of the last traces with the
// spectrum of each, a histogram of their samples and a max-hold spectrum.
#pragma once

#include "acquisition/fft_int.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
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
    // Kept by each Add, Clear and SetDepth from running sums and read
    // without the lock: every page's answer asks, and a page runs below the
    // analysis task that adds, which must never wait for it.
    std::pair<double, double> MeanSd() const;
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
    // Under the lock: the histogram's mean and spread for MeanSd.
    void PublishMeanSd();

    // Of the samples the histogram holds: their number, sum and sum of
    // squares.
    uint64_t count = 0;
    uint64_t sum = 0;
    uint64_t sumSquares = 0;

    // A sequence lock: odd while the pair is written.
    std::atomic<uint64_t> meanSdSeq{0};
    std::atomic<double> mean{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<double> sd{std::numeric_limits<double>::quiet_NaN()};
};
