/*
 * Holds a ring of traces and keeps a histogram and three running totals in step with it: Add takes
 * the samples of the trace it overwrites back out before it counts the new ones. MeanSd therefore
 * works from the totals alone, while GetSpectrum averages the held spectra at each call and feeds
 * the max-hold. The methods take one recursive lock, so SetDepth can call Clear while holding it.
 */
#include "acquisition/trace_accumulator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

struct Sums {
    uint64_t count = 0;
    uint64_t sum = 0;
    uint64_t squares = 0;
};

// Of the samples of a trace that the histogram counts, in a loop without
// branches that the compiler can vectorize.
Sums SumsOf(const std::vector<uint32_t>& trace)
{
    Sums s;
    for (uint32_t v : trace) {
        const uint32_t in = v < CTraceAccumulator::kBins ? 1 : 0;
        const uint32_t x = in * v;
        s.count += in;
        s.sum += x;
        s.squares += x * x; // below 2^24
    }
    return s;
}

} // namespace

void CTraceAccumulator::SetDepth(uint64_t n)
{
    std::lock_guard guard(lock);
    Clear();
    depth = n;
}

void CTraceAccumulator::Clear()
{
    std::lock_guard guard(lock);
    traces.clear();
    spectra.clear();
    maxhold.clear();
    ringIndex = 0;
    histogram.fill(0);
    count = sum = sumSquares = 0;
}

void CTraceAccumulator::Add(const int32_t* samples, size_t n, CFft_int& fft)
{
    std::lock_guard guard(lock);
    const int r = fft.Compute(samples, n);
    std::vector<float> spectrum;
    // A failed transform still takes its slot, with an empty spectrum, so that traces and spectra
    // share one index.
    if (r == 0)
        spectrum = fft.magnitude;
    // True only while the ring fills: with depth 3, the first three calls append and the fourth
    // overwrites slot 0.
    if (ringIndex == traces.size()) {
        traces.emplace_back();
        spectra.push_back(std::move(spectrum));
    } else {
        spectra[ringIndex] = std::move(spectrum);
        const std::vector<uint32_t>& old = traces[ringIndex];
        for (uint32_t v : old)
            if (v < kBins)
                --histogram[v];
        const Sums out = SumsOf(old);
        count -= out.count;
        sum -= out.sum;
        sumSquares -= out.squares;
    }
    std::vector<uint32_t>& trace = traces[ringIndex];
    // A negative sample wraps to a large unsigned value (-1 to 4294967295), so the bin check
    // leaves it out of the histogram and the sums.
    trace.assign(samples, samples + n);
    for (uint32_t v : trace)
        if (v < kBins)
            ++histogram[v];
    const Sums in = SumsOf(trace);
    count += in.count;
    sum += in.sum;
    sumSquares += in.squares;
    if (++ringIndex >= depth)
        ringIndex = 0;
}

std::pair<double, double> CTraceAccumulator::MeanSd()
{
    std::lock_guard guard(lock);
    double m = std::numeric_limits<double>::quiet_NaN();
    double s = m;
    if (count > 0) {
        m = static_cast<double>(sum) / static_cast<double>(count);
        // count * sumSquares - sum^2 is exact in 128 bits and never negative.
        const unsigned __int128 spread =
            static_cast<unsigned __int128>(count) * sumSquares - static_cast<unsigned __int128>(sum) * sum;
        // Samples 1 and 3 give count 2, sum 4 and squares 10: the spread is 20 - 16 = 4, and
        // sqrt(4 / 2 / 2) = 1.
        s = std::sqrt(static_cast<double>(spread) / static_cast<double>(count) / static_cast<double>(count));
    }
    return {m, s};
}

std::vector<float> CTraceAccumulator::GetSpectrum()
{
    std::lock_guard guard(lock);
    if (spectra.empty())
        return {};
    // A spectrum of another length (an empty one after a failed transform)
    // adds only the bins it has: the missing ones count as zeros.
    std::vector<float> avg(spectra.front().size(), 0.0f);
    for (const std::vector<float>& s : spectra) {
        const size_t bins = std::min(avg.size(), s.size());
        for (size_t k = 0; k < bins; ++k)
            avg[k] += s[k];
    }
    if (spectra.size() > 1)
        for (float& v : avg)
            v /= static_cast<float>(spectra.size());
    // An average over a part-filled ring never enters the max-hold; a change of length restarts it
    // from zeros.
    if (spectra.size() == depth) {
        if (maxhold.size() != avg.size())
            maxhold.assign(avg.size(), 0.0f);
        for (size_t k = 0; k < avg.size(); ++k)
            maxhold[k] = std::max(maxhold[k], avg[k]);
    }
    return avg;
}

std::vector<float> CTraceAccumulator::CopyMaxHold()
{
    std::lock_guard guard(lock);
    return maxhold;
}

std::array<uint32_t, CTraceAccumulator::kBins> CTraceAccumulator::CopyHistogram()
{
    std::lock_guard guard(lock);
    return histogram;
}
