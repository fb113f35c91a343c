/*
 * Computes an amplitude spectrum with integer butterflies that take samples in natural order and
 * leave the result at bit-reversed positions. Init must succeed first, since it builds the twiddle
 * and bit-reversal tables and sizes the arrays that each transform overwrites. Compute tries the
 * vectorised transform where Init prepared it and otherwise runs the scalar stages; both fill the
 * same result arrays, from which GetMagnitude reads single bins.
 */
#include "acquisition/fft_int.h"

#include "core/log.h"
#include "platform/lasterror.h"

#include <cmath>
#include <numbers>

namespace {

// Last-error code of a transform refused for its number of points.
constexpr uint32_t kBadPointCount = 22;

// One butterfly of the pair (a, b) with the twiddle (c, w). Divisions by
// the constant truncate toward zero, as the integer semantics require (a
// plain shift would floor negative values).
inline void Butterfly(int64_t& ar, int64_t& ai, int64_t& br, int64_t& bi, int64_t c, int64_t w)
{
    // Both products need the old br and bi, so they are formed before either is overwritten. A
    // product sum of -3072 gives -1 here, where a shift would give -2.
    const int64_t tr = (br * c - bi * w) / CFft_int::kScale;
    const int64_t ti = (br * w + bi * c) / CFft_int::kScale;
    br = ar - tr;
    bi = ai - ti;
    ar += tr;
    ai += ti;
}

// One block of butterflies: the h pairs (k, k + h) with the twiddle (c, w).
// The twiddles (2048, 0) and (0, 2048) divide exactly and need no
// multiplication.
inline void Butterflies(int64_t* __restrict r0, int64_t* __restrict i0, uint32_t h, int64_t c, int64_t w)
{
    int64_t* __restrict r1 = r0 + h;
    int64_t* __restrict i1 = i0 + h;
    auto apply = [&](uint32_t k, int64_t tr, int64_t ti) {
        const int64_t a = r0[k];
        const int64_t b = i0[k];
        r1[k] = a - tr;
        i1[k] = b - ti;
        r0[k] = a + tr;
        i0[k] = b + ti;
    };
    if (c == CFft_int::kScale && w == 0) {
        for (uint32_t k = 0; k < h; ++k)
            apply(k, r1[k], i1[k]);
    } else if (c == 0 && w == CFft_int::kScale) {
        // The twiddle (0, 2048) is a quarter turn, which takes (br, bi) to (-bi, br).
        for (uint32_t k = 0; k < h; ++k)
            apply(k, -i1[k], r1[k]);
    } else {
        for (uint32_t k = 0; k < h; ++k)
            Butterfly(r0[k], i0[k], r1[k], i1[k], c, w);
    }
}

} // namespace

bool CFft_int::Init(uint32_t bits, double sampleRate, double fullScale)
{
    if (bits < kMinBits || bits > kMaxBits)
        return false;
    m = bits;
    N = 1u << bits;
    scale = kScale;
    fullscale = static_cast<float>(fullScale);
    rate = static_cast<float>(sampleRate);

    const uint32_t half = N / 2;
    const uint32_t quarter = N / 4;
    costab.assign(half, 0);
    sintab.assign(half, 0);
    bitrev.assign(N, 0);
    re.assign(N, 0);
    im.assign(N, 0);
    magnitude.assign(half + 1, 0.0f);

    // A double converted to an integer truncates toward zero.
    for (uint32_t k = 0; k <= quarter; ++k)
        costab[k] = static_cast<int64_t>(
            static_cast<double>(kScale) * std::cos(k * std::numbers::pi / half));
    // Mirroring the cosine keeps both tables truncated alike: for N = 16, sintab[1] is costab[3],
    // 783.
    for (uint32_t k = 0; k <= quarter; ++k)
        sintab[k] = costab[quarter - k];
    // The second quadrant follows from the first by a quarter turn, reading only entries already
    // filled.
    for (uint32_t k = quarter + 1; k < half; ++k) {
        costab[k] = -sintab[k - quarter];
        sintab[k] = costab[k - quarter];
    }
    // Reverses the m low bits of i: with m = 4, 1 becomes 8 and 3 becomes 12.
    for (uint32_t i = 0; i < N; ++i) {
        uint64_t r = 0;
        for (uint32_t b = 0; b < m; ++b)
            r |= static_cast<uint64_t>((i >> b) & 1u) << (m - 1 - b);
        bitrev[i] = r;
    }

    // An empty fastwork sends Compute to the scalar stages, so a repeated Init must drop the
    // arrays of an earlier size.
    fastwork.clear();
    tailtwiddles.clear();
    if (m <= kMaxFastBits && fftavx2::Available()) {
        fastwork.assign(2 * size_t(N), 0.0);
        tailtwiddles.assign(size_t(N) / 16 * fftavx2::kTailPerFourGroups, 0.0);
        fftavx2::BuildTail(FastTables(), tailtwiddles.data());
    }
    return true;
}

int CFft_int::Compute(const int32_t* samples, size_t count)
{
    // Without the test of N, an engine not yet set up would accept an empty input.
    if (N == 0 || count != N) {
        SetLastError(kBadPointCount);
        LogPrintf(L"FFT: Invalid number of points\n");
        return -1;
    }
    // Transform refuses samples that are too large before it writes re, im or magnitude, so the
    // scalar stages can start afresh from the samples.
    if (!fastwork.empty()
        && fftavx2::Transform(FastTables(), samples, fastwork.data(), re.data(), im.data(),
                              magnitude.data(), fullscale / (2.0f * static_cast<float>(kScale)))) {
        // The vector code stops before bin N/2 and does not halve bin 0, so both are computed here
        // from the stored re and im.
        magnitude[0] = GetMagnitude(0);
        magnitude[N / 2] = GetMagnitude(N / 2);
        return 0;
    }
    int64_t* __restrict const r = re.data();
    int64_t* __restrict const i = im.data();
    for (uint32_t k = 0; k < N; ++k) {
        r[k] = samples[k];
        i[k] = 0;
    }
    const int64_t* const ct = costab.data();
    const int64_t* const st = sintab.data();
    const uint64_t* const rev = bitrev.data();
    // Stage s has 2^(s-1) blocks of half size N >> s; for N = 16 this loop runs half sizes 8 and
    // 4.
    for (uint32_t s = 1; s + 2 <= m; ++s) {
        const uint32_t h = N >> s;
        const uint32_t blocks = 1u << (s - 1);
        for (uint32_t b = 0; b < blocks; ++b) {
            // An even index has its reversed top bit clear, so t stays below N/2, the length of
            // the twiddle tables.
            const uint64_t t = rev[2 * b];
            Butterflies(r + 2 * b * h, i + 2 * b * h, h, ct[t], st[t]);
        }
    }
    // The last two stages (half sizes 2 and 1) in one pass over each group
    // of four points: the same butterflies in the same order.
    for (uint32_t b = 0; b < N / 4; ++b) {
        // Block b of the first stage splits into blocks 2b and 2b + 1 of the second, hence the
        // indices 4b and 4b + 2.
        const uint64_t t = rev[2 * b], ta = rev[4 * b], tb = rev[4 * b + 2];
        int64_t* const r0 = r + 4 * b;
        int64_t* const i0 = i + 4 * b;
        int64_t a0 = r0[0], b0 = i0[0], a1 = r0[1], b1 = i0[1];
        int64_t a2 = r0[2], b2 = i0[2], a3 = r0[3], b3 = i0[3];
        Butterfly(a0, b0, a2, b2, ct[t], st[t]);
        Butterfly(a1, b1, a3, b3, ct[t], st[t]);
        Butterfly(a0, b0, a1, b1, ct[ta], st[ta]);
        Butterfly(a2, b2, a3, b3, ct[tb], st[tb]);
        r0[0] = a0, i0[0] = b0, r0[1] = a1, i0[1] = b1;
        r0[2] = a2, i0[2] = b2, r0[3] = a3, i0[3] = b3;
    }
    for (uint32_t k = 0; k <= N / 2; ++k)
        magnitude[k] = GetMagnitude(k);
    return 0;
}

float CFft_int::GetMagnitude(uint32_t k) const
{
    if (N == 0 || k > N / 2)
        return 0.0f;
    const uint64_t p = bitrev[k];
    const int64_t sum = re[p] * re[p] + im[p] * im[p];
    float a = sum < 0 ? 0.0f : std::sqrt(static_cast<float>(sum)) / static_cast<float>(N / 2);
    // Bin 0 holds N times the mean, so dividing by N/2 gives twice the mean: 16 samples of 100 sum
    // to 1600, giving 200, then 100.
    if (k == 0)
        a /= 2.0f;
    return fullscale / (2.0f * static_cast<float>(kScale)) * a;
}

fftavx2::Tables CFft_int::FastTables() const
{
    return fftavx2::Tables{m, costab.data(), sintab.data(), bitrev.data(), tailtwiddles.data()};
}
