#include "acquisition/fft_int_avx2.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace fftavx2 {

namespace {

constexpr double kScale = 2048.0;

// Points whose re and im (16 KB) stay in the first-level cache while the
// later stages run over them.
constexpr uint32_t kSpan = 1024;

inline double Twiddle(const int64_t* table, uint64_t t)
{
    return static_cast<double>(table[t]) / kScale;
}

} // namespace

void BuildTail(const Tables& t, double* tail)
{
    const uint32_t groups = (1u << t.m) / 4;
    for (uint32_t g = 0; g < groups; ++g) {
        double* run = tail + (g / 4) * kTailPerFourGroups + g % 4;
        const uint64_t ids[3] = {t.bitrev[2 * g], t.bitrev[4 * g], t.bitrev[4 * g + 2]};
        for (int j = 0; j < 3; ++j) {
            run[8 * j] = Twiddle(t.costab, ids[j]);
            run[8 * j + 4] = Twiddle(t.sintab, ids[j]);
        }
    }
}

#if defined(__x86_64__)

#define FFT_AVX2 __attribute__((target("avx2,fma")))

namespace {

// The butterfly of the integer transform on four pairs: t = b x (c, w) / 2048
// truncated toward zero; b = a - t; a = a + t. c and w are already divided
// by 2048, which is exact.
FFT_AVX2 inline void Butterfly(__m256d& ar, __m256d& ai, __m256d& br, __m256d& bi, __m256d c,
                               __m256d w)
{
    constexpr int kTrunc = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
    const __m256d tr = _mm256_round_pd(_mm256_fmsub_pd(br, c, _mm256_mul_pd(bi, w)), kTrunc);
    const __m256d ti = _mm256_round_pd(_mm256_fmadd_pd(br, w, _mm256_mul_pd(bi, c)), kTrunc);
    br = _mm256_sub_pd(ar, tr);
    bi = _mm256_sub_pd(ai, ti);
    ar = _mm256_add_pd(ar, tr);
    ai = _mm256_add_pd(ai, ti);
}

// One block of a stage with half size h >= 4: the pairs (k, k + h) with
// one twiddle. The twiddle (2048, 0) gives t = b.
FFT_AVX2 void Block(double* r0, double* i0, uint32_t h, double c, double w)
{
    double* r1 = r0 + h;
    double* i1 = i0 + h;
    if (c == 1.0 && w == 0.0) {
        for (uint32_t k = 0; k < h; k += 4) {
            const __m256d ar = _mm256_loadu_pd(r0 + k), ai = _mm256_loadu_pd(i0 + k);
            const __m256d br = _mm256_loadu_pd(r1 + k), bi = _mm256_loadu_pd(i1 + k);
            _mm256_storeu_pd(r1 + k, _mm256_sub_pd(ar, br));
            _mm256_storeu_pd(i1 + k, _mm256_sub_pd(ai, bi));
            _mm256_storeu_pd(r0 + k, _mm256_add_pd(ar, br));
            _mm256_storeu_pd(i0 + k, _mm256_add_pd(ai, bi));
        }
        return;
    }
    const __m256d vc = _mm256_set1_pd(c), vw = _mm256_set1_pd(w);
    for (uint32_t k = 0; k < h; k += 4) {
        __m256d ar = _mm256_loadu_pd(r0 + k), ai = _mm256_loadu_pd(i0 + k);
        __m256d br = _mm256_loadu_pd(r1 + k), bi = _mm256_loadu_pd(i1 + k);
        Butterfly(ar, ai, br, bi, vc, vw);
        _mm256_storeu_pd(r0 + k, ar);
        _mm256_storeu_pd(i0 + k, ai);
        _mm256_storeu_pd(r1 + k, br);
        _mm256_storeu_pd(i1 + k, bi);
    }
}

// Rows of four become columns of four.
FFT_AVX2 inline void Transpose(__m256d& a, __m256d& b, __m256d& c, __m256d& d)
{
    const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    a = _mm256_permute2f128_pd(t0, t2, 0x20);
    b = _mm256_permute2f128_pd(t1, t3, 0x20);
    c = _mm256_permute2f128_pd(t0, t2, 0x31);
    d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The last two stages (half sizes 2 and 1) of four groups of four points:
// transposed, lane j holds group j, so each butterfly takes its group's
// twiddle from one vector of the tail table.
FFT_AVX2 void Tail(double* r, double* i, const double* tw)
{
    __m256d p0 = _mm256_loadu_pd(r), p1 = _mm256_loadu_pd(r + 4);
    __m256d p2 = _mm256_loadu_pd(r + 8), p3 = _mm256_loadu_pd(r + 12);
    __m256d q0 = _mm256_loadu_pd(i), q1 = _mm256_loadu_pd(i + 4);
    __m256d q2 = _mm256_loadu_pd(i + 8), q3 = _mm256_loadu_pd(i + 12);
    Transpose(p0, p1, p2, p3);
    Transpose(q0, q1, q2, q3);
    const __m256d c1 = _mm256_loadu_pd(tw), w1 = _mm256_loadu_pd(tw + 4);
    const __m256d ca = _mm256_loadu_pd(tw + 8), wa = _mm256_loadu_pd(tw + 12);
    const __m256d cb = _mm256_loadu_pd(tw + 16), wb = _mm256_loadu_pd(tw + 20);
    Butterfly(p0, q0, p2, q2, c1, w1);
    Butterfly(p1, q1, p3, q3, c1, w1);
    Butterfly(p0, q0, p1, q1, ca, wa);
    Butterfly(p2, q2, p3, q3, cb, wb);
    Transpose(p0, p1, p2, p3);
    Transpose(q0, q1, q2, q3);
    _mm256_storeu_pd(r, p0);
    _mm256_storeu_pd(r + 4, p1);
    _mm256_storeu_pd(r + 8, p2);
    _mm256_storeu_pd(r + 12, p3);
    _mm256_storeu_pd(i, q0);
    _mm256_storeu_pd(i + 4, q1);
    _mm256_storeu_pd(i + 8, q2);
    _mm256_storeu_pd(i + 12, q3);
}

// Samples to doubles (imaginary parts 0); false when one is too large.
FFT_AVX2 bool Load(const int32_t* x, uint32_t n, uint64_t limit, double* r, double* i)
{
    __m256i most = _mm256_setzero_si256();
    const __m256d zero = _mm256_setzero_pd();
    for (uint32_t k = 0; k < n; k += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k));
        // |INT32_MIN| comes out as 2^31, right when read unsigned.
        most = _mm256_max_epu32(most, _mm256_abs_epi32(v));
        _mm256_storeu_pd(r + k, _mm256_cvtepi32_pd(_mm256_castsi256_si128(v)));
        _mm256_storeu_pd(r + k + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)));
        _mm256_storeu_pd(i + k, zero);
        _mm256_storeu_pd(i + k + 4, zero);
    }
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), most);
    return *std::max_element(lanes, lanes + 8) <= limit;
}

// Doubles holding integers below 2^51 to int64: added to 1.5 x 2^52, the
// integer sits in the low bits of the sum.
FFT_AVX2 void Store(const double* d, uint32_t n, int64_t* out)
{
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);
    const __m256i bias = _mm256_castpd_si256(magic);
    for (uint32_t k = 0; k < n; k += 4) {
        const __m256i bits = _mm256_castpd_si256(_mm256_add_pd(_mm256_loadu_pd(d + k), magic));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_sub_epi64(bits, bias));
    }
}

// magnitude[k] = factor x sqrt(float(re^2 + im^2)) / (N/2) at the bit-reversed
// positions, as the engine computes it: the squared magnitude is an exact
// double, so its conversion to float rounds it once, as the integer's does.
FFT_AVX2 void Magnitudes(const double* r, const double* i, const uint64_t* bitrev, uint32_t n,
                         float* magnitude, float factor)
{
    const __m128 half = _mm_set1_ps(static_cast<float>(n / 2));
    const __m128 scale = _mm_set1_ps(factor);
    for (uint32_t k = 0; k < n / 2; k += 4) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bitrev + k));
        const __m256d re = _mm256_i64gather_pd(r, p, 8);
        const __m256d im = _mm256_i64gather_pd(i, p, 8);
        const __m256d sum = _mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im));
        const __m128 a = _mm_div_ps(_mm_sqrt_ps(_mm256_cvtpd_ps(sum)), half);
        _mm_storeu_ps(magnitude + k, _mm_mul_ps(scale, a));
    }
}

} // namespace

bool Available()
{
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

FFT_AVX2 bool Transform(const Tables& t, const int32_t* samples, double* work, int64_t* re,
                        int64_t* im, float* magnitude, float factor)
{
    const uint32_t m = t.m;
    const uint32_t n = 1u << m;
    double* r = work;
    double* i = work + n;
    if (!Load(samples, n, kExactLimit >> m, r, i))
        return false;

    // Stages whose blocks are longer than a span run over the whole array;
    // then each span runs through the remaining stages on its own. Every
    // butterfly meets the same values as in stage order.
    const uint32_t span = std::min(n, kSpan);
    uint32_t s = 1;
    for (; s + 2 <= m && (n >> s) * 2 > span; ++s) {
        const uint32_t h = n >> s;
        for (uint32_t b = 0; b < (1u << (s - 1)); ++b) {
            const uint64_t tw = t.bitrev[2 * b];
            Block(r + 2 * b * h, i + 2 * b * h, h, Twiddle(t.costab, tw), Twiddle(t.sintab, tw));
        }
    }
    for (uint32_t base = 0; base < n; base += span) {
        for (uint32_t s2 = s; s2 + 2 <= m; ++s2) {
            const uint32_t h = n >> s2;
            for (uint32_t b = base / (2 * h); b < (base + span) / (2 * h); ++b) {
                const uint64_t tw = t.bitrev[2 * b];
                Block(r + 2 * b * h, i + 2 * b * h, h, Twiddle(t.costab, tw),
                      Twiddle(t.sintab, tw));
            }
        }
        for (uint32_t k = base; k < base + span; k += 16)
            Tail(r + k, i + k, t.tail + (k / 16) * kTailPerFourGroups);
    }

    Store(r, n, re);
    Store(i, n, im);
    Magnitudes(r, i, t.bitrev, n, magnitude, factor);
    return true;
}

#else

bool Available()
{
    return false;
}

bool Transform(const Tables&, const int32_t*, double*, int64_t*, int64_t*, float*, float)
{
    return false;
}

#endif

} // namespace fftavx2
