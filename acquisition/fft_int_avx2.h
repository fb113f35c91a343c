// The integer FFT's butterflies four at a time with AVX2. Every value they
// meet is an integer below 2^53, so doubles carry it exactly: a product of a
// value and a twiddle, the sum of two products, their quotient by 2048
// (truncated toward zero, as the integer division does) and each sum of the
// butterflies equal the 64-bit integer results bit for bit.
#pragma once

#include <cstdint>

namespace fftavx2 {

// Largest max|sample| x N served. Every intermediate magnitude stays below
// it (a butterfly at most doubles one), so the products stay below 2^38 and
// the squared bin magnitudes below 2^53: exact in doubles.
inline constexpr uint64_t kExactLimit = uint64_t(1) << 26;

// Twiddles of the last two stages, per run of four groups of four points:
// for each of the stages' three butterfly twiddles the cosines of the four
// groups, then their sines, each divided by 2048 (exact in a double).
inline constexpr uint32_t kTailPerFourGroups = 24;

struct Tables {
    uint32_t m;
    const int64_t* costab;
    const int64_t* sintab;
    const uint64_t* bitrev;
    const double* tail;   // N / 16 runs of kTailPerFourGroups
};

// The CPU runs AVX2 and FMA.
bool Available();

// Fills t.tail (its tail pointer is ignored) from the tables.
void BuildTail(const Tables& t, double* tail);

// Transforms the 2^m samples into re and im (bins at their bit-reversed
// positions), as the integer butterflies do, and sets magnitude[k] for
// k < N/2 as the engine scales it (factor: full scale / 4096); the caller
// then sets bins 0 (halved) and N/2. False, with re, im and magnitude
// untouched, when a sample is too large for kExactLimit. work: 2 x 2^m
// doubles.
bool Transform(const Tables& t, const int32_t* samples, double* work, int64_t* re, int64_t* im,
               float* magnitude, float factor);

} // namespace fftavx2
