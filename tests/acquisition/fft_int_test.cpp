/*
 * Checks an integer FFT in three ways: within a tolerance against a double-precision DFT, against
 * fixed expected values, and bit for bit against a plain integer transform. Init has to succeed
 * before Compute, since it sets the size and the cosine, sine and bit-reversal tables that the
 * transform and these tests use. Compute leaves re and im in bit-reversed positions, while
 * magnitude is in bin order from 0 to N/2, so the tests go through bitrev to match the two. The
 * remaining tests cover refused sizes and counts, scaling and copying.
 */
#include "acquisition/fft_int.h"

#include "platform/lasterror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace {

// Amplitude spectrum of a double-precision DFT with the engine's scaling:
// |X_k| / (N/2), bin 0 halved, times fullScale / 4096.
std::vector<double> ReferenceSpectrum(const std::vector<int32_t>& x, double fullScale)
{
    const size_t n = x.size();
    std::vector<double> c(n), s(n);
    for (size_t k = 0; k < n; ++k) {
        c[k] = std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
        s[k] = std::sin(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
    }
    std::vector<double> out(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k) {
        double re = 0, im = 0;
        for (size_t j = 0; j < n; ++j) {
            // The angle depends only on k j modulo n, so one turn of table entries serves every
            // product: for n = 16, k = 5 and j = 7, 35 becomes entry 3.
            const size_t p = (k * j) % n;
            re += x[j] * c[p];
            im -= x[j] * s[p];
        }
        // A cosine of amplitude A sums to A N/2 in its bin, so this division gives A back. Bin 0
        // sums to N times the mean, which would come out doubled: 4096 samples of 2000 give 4000,
        // halved to 2000.
        double a = std::hypot(re, im) / static_cast<double>(n / 2);
        if (k == 0)
            a /= 2.0;
        out[k] = fullScale / 4096.0 * a;
    }
    return out;
}

enum class Signal { Tone, MultiTone, Noise };
// Indexed by the value of Signal, so the order must follow the enum.
constexpr const char* kSignalNames[] = {"Tone", "MultiTone", "Noise"};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Signal's namespace;
// without it, failures would show the parameter less readably.
void PrintTo(Signal signal, std::ostream* os)
{
    *os << kSignalNames[int(signal)];
}

std::vector<int32_t> MakeSignal(Signal kind, uint32_t n, uint32_t seed)
{
    std::vector<int32_t> x(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
    const double tw = 2.0 * std::numbers::pi / n;
    const double p1 = phase(rng), p2 = phase(rng), p3 = phase(rng);
    std::normal_distribution<double> noise(0.0, 40.0);
    for (uint32_t i = 0; i < n; ++i) {
        // Around this offset the tones stay between 300 and 3700, so the clamp below never clips
        // them; clipping would add harmonics.
        double v = 2000.0;
        switch (kind) {
        case Signal::Tone:
            v += 1500.0 * std::cos(tw * 3 * i + p1);
            break;
        case Signal::MultiTone:
            // The tones sit on whole bins 1, N/4 - 1 and N/2 - 2 (1, 3 and 6 for N = 16), so each
            // fits a whole number of cycles and does not leak into other bins.
            v += 900.0 * std::cos(tw * 1 * i + p1) + 500.0 * std::sin(tw * (n / 4 - 1) * i + p2)
                + 300.0 * std::cos(tw * (n / 2 - 2) * i + p3);
            break;
        case Signal::Noise:
            v += noise(rng);
            break;
        }
        x[i] = std::clamp(static_cast<int32_t>(std::lround(v)), 0, 4095);
    }
    return x;
}

class FftAgainstReference : public ::testing::TestWithParam<std::tuple<uint32_t, Signal>> {};

TEST_P(FftAgainstReference, MatchesDoublePrecisionDft)
{
    const auto [m, kind] = GetParam();
    CFft_int fft;
    // A full scale of 4096 makes the scale factor 1, so magnitudes are in sample counts, like the
    // reference's.
    ASSERT_TRUE(fft.Init(m, 2.5e6, 4096.0));
    const std::vector<int32_t> x = MakeSignal(kind, 1u << m, 100 + m);
    ASSERT_EQ(fft.Compute(x.data(), x.size()), 0);
    const std::vector<double> ref = ReferenceSpectrum(x, 4096.0);
    ASSERT_EQ(fft.magnitude.size(), ref.size());
    // The relative part allows for truncation growing with the signal (15 for a bin of 1500); the
    // fixed 0.5 covers bins whose reference is close to zero.
    for (size_t k = 0; k < ref.size(); ++k)
        EXPECT_LE(std::abs(fft.magnitude[k] - ref[k]), 0.01 * ref[k] + 0.5)
            << "bin " << k << " reference " << ref[k];
}

// Named by the transform's size (2^M) and the signal.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<uint32_t, Signal>>& info)
{
    // GoogleTest accepts only letters, digits and underscores here, and each name must be unique,
    // as in M4_Tone.
    return "M" + std::to_string(std::get<0>(info.param)) + "_" + kSignalNames[int(std::get<1>(info.param))];
}

// Range leaves out its end, so m runs from 4 to 12, and with three signals that makes 27 cases.
INSTANTIATE_TEST_SUITE_P(Sizes, FftAgainstReference,
    ::testing::Combine(::testing::Range(4u, 13u),
        ::testing::Values(Signal::Tone, Signal::MultiTone, Signal::Noise)),
    CaseName);

// Integer butterflies with truncating divisions give these values exactly
// (results in bit-reversed positions); a rounded floating-point transform
// gives -1397 at position 4, and dividing with a floor shift differs too.
TEST(FftInt, GoldenVectorIsExact)
{
    const std::vector<int32_t> x = {2652, 1235, 3234, 395, 593, 771, 2995, 475, 1758, 307, 704,
        3552, 3425, 572, 1971, 743};
    // Position 0 is the plain sum of the samples, 25382. Position 1 holds bin 8, even samples
    // minus odd ones: 17332 - 8050 = 9282.
    const std::vector<int64_t> re = {25382, 9282, -476, -476, -1396, 2180, 2180, -1396, 1779, 2137,
        -3725, 3385, 3385, -3725, 2137, 1779};
    const std::vector<int64_t> im = {0, 0, -2280, 2280, 1042, -3098, 3098, -1042, -2798, 2158,
        -3602, -7086, 7086, 3602, -2158, 2798};
    CFft_int fft;
    ASSERT_TRUE(fft.Init(4, 2.5e6, 4096.0));
    ASSERT_EQ(fft.Compute(x.data(), x.size()), 0);
    EXPECT_EQ(fft.re, re);
    EXPECT_EQ(fft.im, im);
    for (uint32_t k = 0; k <= 8; ++k) {
        const uint64_t p = fft.bitrev[k];
        float a = std::sqrt(static_cast<float>(re[p] * re[p] + im[p] * im[p])) / 8.0f;
        if (k == 0)
            a /= 2.0f;
        EXPECT_EQ(fft.magnitude[k], a) << "bin " << k;
    }
}

TEST(FftInt, TwiddlesAreTruncatedAndBitReversed)
{
    CFft_int fft;
    // The tables cover half a turn in N/2 = 8 steps. Truncation goes towards zero, so -783.7
    // becomes -783, where a floor would give -784.
    ASSERT_TRUE(fft.Init(4, 1.0, 4096.0));
    // 2048 cos(k pi / 8) = 2048, 1892.1, 1448.2, 783.7, 0, ...
    EXPECT_EQ(fft.costab, (std::vector<int64_t>{2048, 1892, 1448, 783, 0, -783, -1448, -1892}));
    EXPECT_EQ(fft.sintab, (std::vector<int64_t>{0, 783, 1448, 1892, 2048, 1892, 1448, 783}));
    // Index 3 is 0011 in four bits, reversed 1100 = 12.
    EXPECT_EQ(fft.bitrev,
        (std::vector<uint64_t>{0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}));
}

TEST(FftInt, ConstantTraceHasOnlyTheMean)
{
    CFft_int fft;
    ASSERT_TRUE(fft.Init(12, 2.5e6, 4096.0));
    std::vector<int32_t> x(4096, 2000);
    ASSERT_EQ(fft.Compute(x.data(), x.size()), 0);
    EXPECT_FLOAT_EQ(fft.magnitude[0], 2000.0f);
    // Exact zeros need no tolerance: the first stage subtracts equal values, and zeros stay zero
    // through any twiddle.
    for (size_t k = 1; k < fft.magnitude.size(); ++k)
        ASSERT_EQ(fft.magnitude[k], 0.0f) << k;
}

TEST(FftInt, CosineOf64PointsShowsItsAmplitude)
{
    CFft_int fft;
    ASSERT_TRUE(fft.Init(6, 2.5e6, 4096.0));
    std::vector<int32_t> x(64);
    for (int i = 0; i < 64; ++i)
        x[i] = static_cast<int32_t>(2000 + 1000 * std::cos(2 * std::numbers::pi * 5 * i / 64));
    ASSERT_EQ(fft.Compute(x.data(), x.size()), 0);
    EXPECT_NEAR(fft.magnitude[5], 1000.0f, 4.0f);
    EXPECT_NEAR(fft.magnitude[0], 2000.0f, 2.0f);
    EXPECT_EQ(fft.magnitude.size(), 33u);
    EXPECT_FLOAT_EQ(fft.rate, 2.5e6f);
}

TEST(FftInt, RefusesAWrongCountAndKeepsTheSpectrum)
{
    CFft_int fft;
    ASSERT_TRUE(fft.Init(12, 2.5e6, 4096.0));
    std::vector<int32_t> x(4096, 100);
    ASSERT_EQ(fft.Compute(x.data(), x.size()), 0);
    const std::vector<float> before = fft.magnitude;
    // Cleared first, so that the code read below must come from the refused call.
    SetLastError(0);
    EXPECT_EQ(fft.Compute(x.data(), 2048), -1);
    EXPECT_EQ(GetLastError(), 22u);
    EXPECT_EQ(fft.magnitude, before);
}

TEST(FftInt, DefaultEngineRefusesEveryTransform)
{
    CFft_int fft;
    EXPECT_EQ(fft.fullscale, 1.0f);
    EXPECT_EQ(fft.rate, 1.0f);
    int32_t one = 1;
    EXPECT_EQ(fft.Compute(&one, 0), -1);
    EXPECT_EQ(fft.GetMagnitude(0), 0.0f);
}

TEST(FftInt, InitRefusesSizesOutsideItsTables)
{
    CFft_int fft;
    ASSERT_TRUE(fft.Init(4, 2.5e6, 4096.0));
    EXPECT_EQ(fft.magnitude.size(), 9u);
    // A refused Init must leave the earlier size in place. For 40 the check has to come before any
    // 32-bit shift by m, which would be undefined.
    for (uint32_t m : {0u, 1u, 2u, 3u, 25u, 40u}) {
        EXPECT_FALSE(fft.Init(m, 1.0, 1.0)) << m;
        EXPECT_EQ(fft.N, 16u);
    }
}

TEST(FftInt, MagnitudeAboveHalfIsZeroAndCopiesAreDeep)
{
    CFft_int a;
    ASSERT_TRUE(a.Init(5, 2.5e6, 4096.0));
    std::vector<int32_t> x(32, 7);
    ASSERT_EQ(a.Compute(x.data(), x.size()), 0);
    EXPECT_EQ(a.GetMagnitude(17), 0.0f);
    // If the copy shared its buffers with a, computing b would turn a's mean from 7 into 9.
    CFft_int b = a;
    x.assign(32, 9);
    ASSERT_EQ(b.Compute(x.data(), x.size()), 0);
    EXPECT_FLOAT_EQ(a.magnitude[0], 7.0f);
    EXPECT_FLOAT_EQ(b.magnitude[0], 9.0f);
}

// The transform as the butterflies are defined, stage by stage with one
// twiddle per block, without any of the engine's shortcuts: every output
// bit of the engine must match it.
struct ReferenceTransform {
    std::vector<int64_t> re, im;
    std::vector<float> magnitude;
};

// Takes the engine's own tables, so a mismatch points to the butterflies or the scaling and not to
// the twiddles. Input is in natural order, output in bit-reversed positions.
ReferenceTransform IntegerReference(const CFft_int& tables, const std::vector<int32_t>& x)
{
    const uint32_t n = tables.N;
    ReferenceTransform out{std::vector<int64_t>(x.begin(), x.end()), std::vector<int64_t>(n, 0), {}};
    // Stage s has 2^(s-1) blocks of 2h points: for n = 16, one block with h = 8 first, and eight
    // blocks with h = 1 last.
    for (uint32_t s = 1; s <= tables.m; ++s) {
        const uint32_t h = n >> s;
        for (uint32_t b = 0; b < (1u << (s - 1)); ++b) {
            // 2b is even, so its reversal has a clear top bit and stays inside the N/2 table
            // entries. For N = 16, blocks 0 to 3 use entries 0, 4, 2 and 6.
            const int64_t c = tables.costab[tables.bitrev[2 * b]];
            const int64_t w = tables.sintab[tables.bitrev[2 * b]];
            for (uint32_t k = 2 * b * h; k < 2 * b * h + h; ++k) {
                const int64_t xr = out.re[k + h], xi = out.im[k + h];
                // Division truncates towards zero, so -1 / 2048 is 0, while a right shift by 11
                // would give -1.
                const int64_t tr = (xr * c - xi * w) / 2048;
                const int64_t ti = (xr * w + xi * c) / 2048;
                // The upper half must be written first, as it needs re[k] and im[k] before tr and
                // ti are added to them.
                out.re[k + h] = out.re[k] - tr;
                out.im[k + h] = out.im[k] - ti;
                out.re[k] += tr;
                out.im[k] += ti;
            }
        }
    }
    for (uint32_t k = 0; k <= n / 2; ++k) {
        const uint64_t p = tables.bitrev[k];
        const int64_t sum = out.re[p] * out.re[p] + out.im[p] * out.im[p];
        float a = sum < 0 ? 0.0f : std::sqrt(static_cast<float>(sum)) / static_cast<float>(n / 2);
        if (k == 0)
            a /= 2.0f;
        out.magnitude.push_back(tables.fullscale / 4096.0f * a);
    }
    return out;
}

// Traces for the comparison: the board's 12-bit range, negative values,
// square waves at full swing, impulses, and values beyond any 12-bit sample
// (the engine then takes its other path), as far as the squared
// magnitudes stay inside 64 bits (N x max|sample| <= 2^30).
std::vector<std::vector<int32_t>> BitExactTraces(uint32_t m, std::mt19937& rng)
{
    const uint32_t n = 1u << m;
    std::vector<std::vector<int32_t>> out;
    auto uniform = [&](int64_t lo, int64_t hi) {
        std::vector<int32_t> x(n);
        for (auto& v : x)
            v = static_cast<int32_t>(lo + static_cast<int64_t>(rng() % uint64_t(hi - lo + 1)));
        return x;
    };
    out.push_back(uniform(0, 4095));
    out.push_back(uniform(-4096, 4095));
    out.push_back(uniform(1990, 2010));
    for (const Signal kind : {Signal::Tone, Signal::MultiTone, Signal::Noise})
        out.push_back(MakeSignal(kind, n, rng()));
    std::vector<int32_t> square(n), impulse(n, 0), full(n, 4095);
    // Runs of two low and two high samples repeat every 4, putting a full-swing wave in bin N/4.
    for (uint32_t i = 0; i < n; ++i)
        square[i] = (i / 2) % 2 ? 4095 : -4096;
    impulse[rng() % n] = 4095;
    out.push_back(square);
    out.push_back(impulse);
    out.push_back(full);
    // Around the largest samples the engine's fast path takes (2^26 / N),
    // and 16 times past it.
    const int64_t edge = (int64_t(1) << 26) >> m;
    // The edge shrinks as the size grows: 16384 for m = 12 but 1024 for m = 16, where the 12-bit
    // traces above go past it too.
    out.push_back(uniform(-edge, edge));
    out.push_back(uniform(edge - 1, edge + 1));
    out.push_back(uniform(-edge - 1, -edge + 1));
    std::vector<int32_t> atedge(n, static_cast<int32_t>(-edge));
    out.push_back(atedge);
    // A single sample past the edge, a third of the way in, catches a range check that does not
    // look at the whole trace.
    atedge[n / 3] = static_cast<int32_t>(-edge - 1);
    out.push_back(atedge);
    // N equal samples of this size add up to 2^30, whose square, 2^60, still fits in a signed
    // 64-bit sum.
    const int64_t beyond = (int64_t(1) << 30) >> m;
    out.push_back(uniform(-beyond, beyond));
    out.push_back(std::vector<int32_t>(n, static_cast<int32_t>(-beyond)));
    return out;
}

TEST(FftInt, EveryOutputBitMatchesTheIntegerButterflies)
{
    std::mt19937 rng(3108);
    for (uint32_t m = CFft_int::kMinBits; m <= 16; ++m) {
        CFft_int fft;
        // Even sizes use a full scale of 3000, so a factor of 3000 / 4096 also tests the scaling,
        // which 4096 would hide.
        ASSERT_TRUE(fft.Init(m, 2.5e6, m % 2 ? 4096.0 : 3000.0));
        int trace = 0;
        for (const std::vector<int32_t>& x : BitExactTraces(m, rng)) {
            ASSERT_EQ(fft.Compute(x.data(), x.size()), 0);
            const ReferenceTransform ref = IntegerReference(fft, x);
            ASSERT_EQ(fft.re, ref.re) << "m " << m << " trace " << trace;
            ASSERT_EQ(fft.im, ref.im) << "m " << m << " trace " << trace;
            for (size_t k = 0; k < ref.magnitude.size(); ++k) {
                ASSERT_EQ(fft.magnitude[k], ref.magnitude[k]) << "m " << m << " trace " << trace << " bin " << k;
                ASSERT_EQ(fft.GetMagnitude(uint32_t(k)), ref.magnitude[k]);
            }
            ++trace;
        }
    }
}

} // namespace
