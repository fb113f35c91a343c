// Integer radix-2 FFT: 2^m samples, 64-bit butterflies, twiddle factors
// scaled by 2048; the result is the amplitude spectrum of N/2 + 1 bins.
#pragma once

#include "acquisition/fft_int_avx2.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class CFft_int {
public:
    // Smallest and largest log2 sizes Init accepts: below 2^4 the twiddle
    // tables are too short for the butterflies; above 2^24 12-bit samples
    // could overflow the 64-bit sums.
    static constexpr uint32_t kMinBits = 4;
    static constexpr uint32_t kMaxBits = 24;
    static constexpr int64_t kScale = 2048;

    CFft_int() = default;
    CFft_int(const CFft_int&) = default;
    CFft_int& operator=(const CFft_int&) = default;
    CFft_int(CFft_int&&) = default;
    CFft_int& operator=(CFft_int&&) = default;
    virtual ~CFft_int() = default;

    // Sets the engine up for 2^m points. False (and no change) for m
    // outside kMinBits..kMaxBits.
    bool Init(uint32_t m, double rate, double fullScale);

    // Transforms count samples into magnitude. 0, or -1 (last error 22,
    // logged) when count is not N; magnitude then keeps its contents.
    int Compute(const int32_t* samples, size_t count);

    // Scaled magnitude of bin k of the last transform; 0 above N/2.
    float GetMagnitude(uint32_t k) const;

    uint32_t m = 0;
    uint32_t N = 0;
    int32_t scale = kScale;
    std::vector<int64_t> costab;
    std::vector<int64_t> sintab;
    std::vector<uint64_t> bitrev;
    std::vector<int64_t> re;
    std::vector<int64_t> im;
    std::vector<float> magnitude;
    float fullscale = 1.0f;
    float rate = 1.0f;

private:
    fftavx2::Tables FastTables() const;

    // Largest size the vectorised transform serves: beyond it 12-bit samples
    // leave the range in which it is exact.
    static constexpr uint32_t kMaxFastBits = 14;

    // Work arrays and twiddles of the vectorised transform (the same integer
    // butterflies, carried exactly in doubles); empty where it is not used.
    std::vector<double> fastwork;
    std::vector<double> tailtwiddles;
};
