// The mean and RMS of one channel's histogram by the plain walk over all
// 4096 bins, and a comparison of doubles bit for bit, for the tests that
// hold the engine's statistics against it.
#pragma once

#include "acquisition/event_analysis.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

inline std::pair<double, double> PlainMeanRms(const uint32_t* bins)
{
    uint64_t n = 0, m = 0;
    for (size_t v = 0; v < _HISTOGDATA::kBins; ++v) {
        n += bins[v];
        m += uint64_t(v) * bins[v];
    }
    const double mean = double(m) / double(n);
    double var = 0;
    for (size_t v = 0; v < _HISTOGDATA::kBins; ++v)
        if (bins[v] != 0) {
            const double d = mean - double(v);
            var += d * d * bins[v];
        }
    return {mean, std::sqrt(var / double(n))};
}

// Empty when a and b have the same bits, else both with their bits.
inline std::string BitDifference(double a, double b)
{
    if (std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b))
        return "";
    return std::to_string(a) + " (" + std::to_string(std::bit_cast<uint64_t>(a)) + ") against " +
           std::to_string(b) + " (" + std::to_string(std::bit_cast<uint64_t>(b)) + ")";
}
