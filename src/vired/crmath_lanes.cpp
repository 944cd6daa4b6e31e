// The correctly rounded log, sin and cos of whole arrays, four lanes at a
// time (crmath.h: log_array, sin_array, cos_array).
//
// Each lane performs the scalar fast path's operations (crmath.cpp) in the
// same order on its own argument: the same table reduction, the same
// polynomial, the same double-double sums and the same exact products, so its
// value h + lo and its error bound are those of the scalar function and the
// proof there covers it. The rounding test is applied per lane; a lane that
// fails it, or whose argument lies off the fast path (zeros, negatives,
// subnormals, infinities, NaN, huge or tiny angles), takes the scalar
// function. Either way each result is the correctly rounded value, so the
// arrays equal the scalar calls bit for bit by construction.
//
// The lanes are AVX2 registers with the fused multiply-add forming the exact
// products (as in the scalar functions' build for such processors); elsewhere,
// and under VIRED_KERNELS=plain or sse2, the arrays take the scalar function
// element by element. Two steps differ in form from the scalar code, both
// exact:
// - log's r = m K / 512 - 1 is one fused multiply-add of m and K / 512: the
//   exact value is a double (crmath.cpp), so its one rounding changes nothing,
//   and no 64-bit integer product is needed.
// - The table entries of four lanes are read as four rows of four doubles
//   and transposed in registers, in place of gathers.

#include "crmath.h"

#ifndef VIRED_LIBM_FUNCTIONS

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crmath_tables.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(VIRED_NO_MULTIVERSION)
#define VIRED_CRMATH_LANES 1
#include <immintrin.h>
#endif

namespace vired_detail {
namespace crm {
namespace {

using namespace tables;

// log's table by rows for the lanes: K / 512, L's two parts, and what turns
// 2^52 + the biased exponent into e: -(2^52 + 1023), plus 1 where the
// exponent rises by one (i = 255, where K = 256 halves m); all integers below
// 2^53, so that the one addition is exact.
struct LogRows {
    alignas(32) double v[256][4];
    constexpr LogRows() : v()
    {
        for (int i = 0; i < 256; ++i) {
            v[i][0] = static_cast<double>(kLogK[i]) * 0x1p-9;
            v[i][1] = kLogL[i][0];
            v[i][2] = kLogL[i][1];
            v[i][3] = (i == 255 ? 1.0 : 0.0) - (0x1p52 + 1023.0);
        }
    }
};

// sin and cos of j / 64 by rows: sin's two parts, cos's two parts.
struct SinCosRows {
    alignas(32) double v[52][4];
    constexpr SinCosRows() : v()
    {
        for (int j = 0; j < 52; ++j) {
            v[j][0] = kSin[j][0];
            v[j][1] = kSin[j][1];
            v[j][2] = kCos[j][0];
            v[j][3] = kCos[j][1];
        }
    }
};

#ifdef VIRED_CRMATH_LANES

constexpr LogRows kLogRows;
constexpr SinCosRows kSinCosRows;

// Every function below is built for AVX2 and FMA (chosen at run time).
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#define VIRED_LANE inline __attribute__((always_inline))

typedef __m256d V;

VIRED_LANE V splat(double v) { return _mm256_set1_pd(v); }
VIRED_LANE V fabs4(V x) { return _mm256_andnot_pd(splat(-0.0), x); }

struct DD4 {
    V hi, lo;
};

VIRED_LANE DD4 two_sum(V a, V b)
{
    const V s = a + b;
    const V bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

VIRED_LANE DD4 fast_two_sum(V a, V b)
{
    const V s = a + b;
    return {s, b - (s - a)};
}

// hi + lo = a * b exactly, as crmath.cpp's two_prod<true>.
VIRED_LANE DD4 two_prod(V a, V b)
{
    const V p = a * b;
    return {p, _mm256_fmsub_pd(a, b, p)};
}

// Rows r0..r3 of four doubles to their columns c0..c3.
VIRED_LANE void transpose(V r0, V r1, V r2, V r3, V *c0, V *c1, V *c2, V *c3)
{
    const V t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const V t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    *c0 = _mm256_permute2f128_pd(t0, t2, 0x20);
    *c1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    *c2 = _mm256_permute2f128_pd(t0, t2, 0x31);
    *c3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// crmath.cpp's quick_round per lane: *out holds h + (l - err); the bits of
// the result are set for the lanes where h + (l + err) rounds alike.
VIRED_LANE int quick_round(V h, V l, V err, V *out)
{
    const V lo = h + (l - err);
    const V hi = h + (l + err);
    *out = lo;
#ifdef VIRED_CRMATH_TEST_ACCURATE
    return 0;
#else
    return _mm256_movemask_pd(_mm256_cmp_pd(lo, hi, _CMP_EQ_OQ));
#endif
}

// Lanes whose bit is clear take the scalar function.
template <typename Scalar>
VIRED_LANE void finish(const double *x, double *y, V v, int ok, Scalar scalar)
{
    if (ok == 15) {
        _mm256_storeu_pd(y, v);
        return;
    }
    alignas(32) double r[4];
    _mm256_store_pd(r, v);
    for (int k = 0; k < 4; ++k) y[k] = (ok >> k & 1) != 0 ? r[k] : scalar(x[k]);
}

// ---- log -----------------------------------------------------------------------

VIRED_LANE void log4(const double *x, double *y)
{
    const V xv = _mm256_loadu_pd(x);
    // Positive normal finite arguments only; the others take the scalar
    // function.
    const V normal = _mm256_and_pd(_mm256_cmp_pd(xv, splat(0x1p-1022), _CMP_GE_OQ),
                                   _mm256_cmp_pd(xv, splat(0x1.fffffffffffffp1023), _CMP_LE_OQ));
    // Lanes off the fast path compute on their own bits, to no effect.
    const __m256i b = _mm256_castpd_si256(xv);
    // The table rows, indexed by the top 8 bits of each lane's mantissa.
    typedef uint64_t __attribute__((may_alias)) Bits;
    const Bits *bk = reinterpret_cast<const Bits *>(x);
    V c, l_hi, l_lo, e_offset;
    transpose(_mm256_load_pd(kLogRows.v[(bk[0] >> 44) & 255]),
              _mm256_load_pd(kLogRows.v[(bk[1] >> 44) & 255]),
              _mm256_load_pd(kLogRows.v[(bk[2] >> 44) & 255]),
              _mm256_load_pd(kLogRows.v[(bk[3] >> 44) & 255]), &c, &l_hi, &l_lo, &e_offset);
    // e from the biased exponent E (below 2^11): 2^52 + E as a double.
    const __m256i eb =
        _mm256_or_si256(_mm256_srli_epi64(b, 52), _mm256_set1_epi64x(INT64_C(0x4330000000000000)));
    const V ed = _mm256_castsi256_pd(eb) + e_offset;
    const V m =
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi64x((INT64_C(1) << 52) - 1)),
                                            _mm256_set1_epi64x(INT64_C(0x3FF0000000000000))));
    const V r = _mm256_fmsub_pd(m, c, splat(1.0));
    const V s = ed * splat(kLn2Hi) + l_hi;
    const V p_lo = ed * splat(kLn2Lo) + l_lo;

    // From here on, crmath.cpp's log_impl line by line.
    const DD4 r2 = two_prod(r, r);
    const V z = r2.hi;
    const V q01 = splat(kInv[3][0]) + r * splat(-0.25);
    const V q23 = splat(kInv[5][0]) + r * splat(-kInv[6][0]);
    const V q45 = splat(kInv[7][0]) + r * splat(-0.125);
    const V q = q01 + z * (q23 + z * (q45 + z * splat(kInv[9][0])));
    const DD4 h = fast_two_sum(s, r);
    const DD4 h2 = fast_two_sum(h.hi, splat(-0.5) * z);
    const V lo = h.lo + h2.lo + (p_lo + (splat(-0.5) * r2.lo + r * z * q));
    V out;
    const int ok = quick_round(h2.hi, lo, fabs4(h2.hi) * splat(0x1p-66), &out) & _mm256_movemask_pd(normal);
    finish(x, y, out, ok, [](double v) { return crm::log(v); });
}

// ---- sin and cos -----------------------------------------------------------------

VIRED_LANE void sincos4(const double *x, double *y, bool want_cos)
{
    const V xv = _mm256_loadu_pd(x);
    const V ax = fabs4(xv);
    // 2^-26 <= |x| < 2^20 (NaN fails too); the rest take the scalar function.
    const V inside = _mm256_and_pd(_mm256_cmp_pd(ax, splat(0x1p-26), _CMP_GE_OQ),
                                   _mm256_cmp_pd(ax, splat(0x1p20), _CMP_LT_OQ));
    const V xs = _mm256_blendv_pd(splat(1.0), xv, inside);

    // kd = nearest_integer(x 2 / pi); its low bits are those of the biased sum.
    const V kbiased = xs * splat(k2ByPi) + splat(0x1.8p52);
    const V kd = kbiased - splat(0x1.8p52);
    const __m256i q = _mm256_and_si256(_mm256_castpd_si256(kbiased), _mm256_set1_epi64x(3));
    const DD4 r = two_sum(xs - kd * splat(kPiBy2[0]), -kd * splat(kPiBy2[1]));
    const V rl = r.lo - kd * splat(kPiBy2[2]) - kd * splat(kPiBy2[3]);
    const V jd = (r.hi * splat(64.0) + splat(0x1.8p52)) - splat(0x1.8p52);
    const __m128i aj = _mm256_cvttpd_epi32(fabs4(jd));
    const V dh = r.hi - jd * splat(0.015625);
    const V z = dh * dh;
    const V z2 = z * z;
    const V ps = (splat(-kInvFact[3][0]) + z * splat(kInvFact[5][0])) +
                 z2 * (splat(-kInvFact[7][0]) + z * splat(kInvFact[9][0]));
    const V pc =
        (splat(-0.5) + z * splat(kInvFact[4][0])) + z2 * (splat(-kInvFact[6][0]) + z * splat(kInvFact[8][0]));
    const V sin_rest = (rl - splat(0.5) * z * rl) + dh * z * ps;
    const V cos_rest = z * pc - dh * rl;
    V sh, sl, ch, cl;
    transpose(_mm256_load_pd(kSinCosRows.v[_mm_cvtsi128_si32(aj)]),
              _mm256_load_pd(kSinCosRows.v[_mm_extract_epi32(aj, 1)]),
              _mm256_load_pd(kSinCosRows.v[_mm_extract_epi32(aj, 2)]),
              _mm256_load_pd(kSinCosRows.v[_mm_extract_epi32(aj, 3)]), &sh, &sl, &ch, &cl);
    const V sgn = _mm256_blendv_pd(splat(1.0), splat(-1.0), _mm256_cmp_pd(jd, splat(0.0), _CMP_LT_OQ));
    sh = sgn * sh;
    sl = sgn * sl;

    // The scalar path's two branches as one: cos r = C + C (cos d - 1) - S sin d
    // takes a = C, b = -S; sin r = S + S (cos d - 1) + C sin d takes a = S,
    // b = C; negating b negates its exact product and changes no sum.
    const __m256i use_cos_bits =
        _mm256_cmpeq_epi64(_mm256_and_si256(q, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(want_cos ? 0 : 1));
    const __m256i two = _mm256_set1_epi64x(2);
    // Negative in quadrants 1 and 2 (cos), 2 and 3 (sin).
    const __m256i flip_q = want_cos ? _mm256_add_epi64(q, _mm256_set1_epi64x(1)) : q;
    const V flip = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_and_si256(flip_q, two), 62));
    const V use_cos = _mm256_castsi256_pd(use_cos_bits);
    const V a_hi = _mm256_blendv_pd(sh, ch, use_cos), a_lo = _mm256_blendv_pd(sl, cl, use_cos);
    const V b_hi = _mm256_blendv_pd(ch, -sh, use_cos), b_lo = _mm256_blendv_pd(cl, -sl, use_cos);
    const DD4 p = two_prod(b_hi, dh);
    const DD4 h = fast_two_sum(a_hi, p.hi);
    const V lo = h.lo + p.lo + (a_lo + b_lo * dh + b_hi * sin_rest + a_hi * cos_rest);
    const V hh = _mm256_xor_pd(h.hi, flip);
    V out;
    const int ok = quick_round(hh, _mm256_xor_pd(lo, flip),
                               fabs4(hh) * splat(0x1p-64) + fabs4(kd) * splat(0x1p-115), &out) &
                   _mm256_movemask_pd(inside);
    if (want_cos) {
        finish(x, y, out, ok, [](double v) { return crm::cos(v); });
    } else {
        finish(x, y, out, ok, [](double v) { return crm::sin(v); });
    }
}

// The input is read four at a time before anything is written, so y may be x.
__attribute__((noinline)) void log_lanes_fma(const double *x, double *y, size_t n)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4) log4(x + i, y + i);
    for (; i < n; ++i) y[i] = crm::log(x[i]);
}

__attribute__((noinline)) void sincos_lanes_fma(const double *x, double *y, size_t n, bool want_cos)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4) sincos4(x + i, y + i, want_cos);
    for (; i < n; ++i) y[i] = want_cos ? crm::cos(x[i]) : crm::sin(x[i]);
}

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// VIRED_KERNELS=plain or sse2 asks for the x86-64 baseline, as for the
// block kernels and the scalar functions.
bool detect_lanes()
{
    const char *kernels = getenv("VIRED_KERNELS");
    if (kernels != nullptr && (strcmp(kernels, "plain") == 0 || strcmp(kernels, "sse2") == 0)) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
const bool kHasLanes = detect_lanes();

#else
constexpr bool kHasLanes = false;
void log_lanes_fma(const double *, double *, size_t) {}
void sincos_lanes_fma(const double *, double *, size_t, bool) {}
#endif

}  // namespace

void log_array(const double *x, double *y, size_t n)
{
    if (kHasLanes) return log_lanes_fma(x, y, n);
    for (size_t i = 0; i < n; ++i) y[i] = log(x[i]);
}

void sin_array(const double *x, double *y, size_t n)
{
    if (kHasLanes) return sincos_lanes_fma(x, y, n, false);
    for (size_t i = 0; i < n; ++i) y[i] = sin(x[i]);
}

void cos_array(const double *x, double *y, size_t n)
{
    if (kHasLanes) return sincos_lanes_fma(x, y, n, true);
    for (size_t i = 0; i < n; ++i) y[i] = cos(x[i]);
}

}  // namespace crm
}  // namespace vired_detail

#endif
