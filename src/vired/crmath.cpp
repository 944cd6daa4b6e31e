// The fast paths of the correctly rounded functions (crmath.h).
//
// Each function reduces its argument with tables, evaluates the result as a
// double-double (hi + lo) together with a bound on its error, and returns
// the rounded hi + lo when every value within the bound rounds to the same
// double (round_test); otherwise the accurate path decides (crmath_mp.cpp).
// The bounds below are proved with generous margins from the orders of the
// neglected terms and the rounding of each operation; tests check them
// against 10^7 arguments per function, and a benchmark-style script against
// more (bench/crmath_check.py).
//
// Products that must be exact (two_prod) use a fused multiply-add where the
// processor has one and Dekker's splitting where it has not: both give the
// same exact product, so the values (and not only the results) are the same.

#include "crmath.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crmath_impl.h"
#include "crmath_tables.h"

#ifdef VIRED_LIBM_FUNCTIONS
#include <math.h>
#endif

namespace vired_detail {
namespace crm {

#ifdef VIRED_LIBM_FUNCTIONS

// A build configured to take the C library's functions, whose last bits vary
// with the library and the processor (printed at configure time and shown by
// correctly_rounded()).
double log(double x) { return ::log(x); }
double log10(double x) { return ::log10(x); }
double exp10(double x) { return ::pow(10.0, x); }
double sin(double x) { return ::sin(x); }
double cos(double x) { return ::cos(x); }
double pow(double x, double y) { return ::pow(x, y); }
void log_array(const double *x, double *y, size_t n)
{
    for (size_t i = 0; i < n; ++i) y[i] = ::log(x[i]);
}
void sin_array(const double *x, double *y, size_t n)
{
    for (size_t i = 0; i < n; ++i) y[i] = ::sin(x[i]);
}
void cos_array(const double *x, double *y, size_t n)
{
    for (size_t i = 0; i < n; ++i) y[i] = ::cos(x[i]);
}
bool correctly_rounded() { return false; }

#else

namespace {

using namespace tables;

#define VIRED_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__) || defined(__i386__)
// Each function in two builds: with the fused multiply-add instruction and
// without it (Dekker's products); both give the same values.
// VIRED_KERNELS=plain or sse2 (which choose the baseline block kernels) takes
// the build without it too, as on a processor that lacks it.
bool detect_fma()
{
    const char *kernels = getenv("VIRED_KERNELS");
    if (kernels != nullptr && (strcmp(kernels, "plain") == 0 || strcmp(kernels, "sse2") == 0)) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma");
}
const bool kHasFma = detect_fma();
#define VIRED_FMA_TARGET __attribute__((target("fma"), noinline))
#define VIRED_DISPATCH(impl, ...) (kHasFma ? impl##_fma(__VA_ARGS__) : impl##_plain(__VA_ARGS__))
#else
// aarch64, s390x, ppc64le and the rest have a fused multiply-add in every
// processor their ABIs name; elsewhere the compiler's fma is exact too.
// Kept out of line there too, so that the fused instructions stay inside
// these functions (the build checks look for them nowhere else).
#define VIRED_FMA_TARGET __attribute__((noinline))
#define VIRED_DISPATCH(impl, ...) impl##_fma(__VA_ARGS__)
#endif

VIRED_INLINE uint64_t bits_of(double x)
{
    uint64_t b;
    __builtin_memcpy(&b, &x, sizeof b);
    return b;
}

VIRED_INLINE double from_bits(uint64_t b)
{
    double x;
    __builtin_memcpy(&x, &b, sizeof x);
    return x;
}

VIRED_INLINE double fabs_(double x) { return from_bits(bits_of(x) & ~(UINT64_C(1) << 63)); }

constexpr double kInf = __builtin_inf();

struct DD {
    double hi, lo;
};

// hi + lo = a + b exactly.
VIRED_INLINE DD two_sum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// The same for |a| >= |b| (or a == 0).
VIRED_INLINE DD fast_two_sum(double a, double b)
{
    const double s = a + b;
    return {s, b - (s - a)};
}

// hi + lo = a * b exactly (no underflow in the engine's ranges).
template <bool Fma>
VIRED_INLINE DD two_prod(double a, double b)
{
    const double p = a * b;
    if (Fma) return {p, __builtin_fma(a, b, -p)};
    constexpr double kSplit = 134217729.0;  // 2^27 + 1
    const double ac = kSplit * a;
    const double ah = ac - (ac - a);
    const double al = a - ah;
    const double bc = kSplit * b;
    const double bh = bc - (bc - b);
    const double bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

VIRED_INLINE DD dd_add_d(DD a, double b)
{
    DD s = two_sum(a.hi, b);
    return fast_two_sum(s.hi, s.lo + a.lo);
}

VIRED_INLINE DD dd_add(DD a, DD b)
{
    DD s = two_sum(a.hi, b.hi);
    return fast_two_sum(s.hi, s.lo + (a.lo + b.lo));
}

template <bool Fma>
VIRED_INLINE DD dd_mul_d(DD a, double b)
{
    DD p = two_prod<Fma>(a.hi, b);
    return fast_two_sum(p.hi, p.lo + a.lo * b);
}

template <bool Fma>
VIRED_INLINE DD dd_mul(DD a, DD b)
{
    DD p = two_prod<Fma>(a.hi, b.hi);
    return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

VIRED_INLINE DD dd(const double (&c)[2]) { return {c[0], c[1]}; }

// Rounds to nearest in the current mode (round to nearest): |v| < 2^51.
VIRED_INLINE double nearest_integer(double v) { return (v + 0x1.8p52) - 0x1.8p52; }

// True, with the double nearest to the exact value, when h + l approximates it
// with |error| <= err and every number within err of h + l rounds to one
// double. y = h + l; d = h + l - y (h - y is exact, d rounded once); the
// distance from y to the nearer rounding boundary is half an ulp of y, or a
// quarter on the near side of a power of two; the factor 1 - 2^-50 covers the
// roundings of d and of |d| + err.
VIRED_INLINE bool round_test(double h, double l, double err, double *out)
{
    const double y = h + l;
    const double d = (h - y) + l;
    const uint64_t b = bits_of(y);
    const uint64_t be = (b >> 52) & 0x7FF;
    if (be <= 54 || be == 0x7FF) return false;  // near the subnormals: the accurate path
    double half_ulp = from_bits((be - 53) << 52);
    const bool toward_zero = (d < 0) != (y < 0) && d != 0.0;
    if ((b & ((UINT64_C(1) << 52) - 1)) == 0 && toward_zero) half_ulp *= 0.5;
    if (fabs_(d) + err < half_ulp * (1.0 - 0x1p-50)) {
        *out = y;
        return true;
    }
    return false;
}

// ---- log ---------------------------------------------------------------------

// x = 2^e m, m in [1, 2); for the top 8 bits i of m, K = kLogK[i] makes
// r = m K / 512 - 1 an exact double with |r| < 2^-8 (m K / 512 is a multiple
// of 2^-61 within 2^-8 of 1, so r has at most 53 significant bits), and
// log x = e ln 2 + L[i] + log1p(r). S = e kLn2Hi + L[i].hi is exact (both
// multiples of 2^-42, below 2^11 in magnitude). Near 1 (e = 0 with i = 0, or
// e = -1 with i = 255, counted as e = 0) S and the low parts are exactly 0,
// so log x = log1p(r) with no cancellation; elsewhere |log x| >= 2^-9.1.
struct LogParts {
    double s;   // exact
    double lo;  // e ln 2's and L[i]'s low parts
    double r;   // exact
    int e;
    unsigned i;
};

VIRED_INLINE LogParts log_parts(uint64_t b)
{
    const uint64_t m = (b & ((UINT64_C(1) << 52) - 1)) | (UINT64_C(1) << 52);
    const unsigned i = static_cast<unsigned>(m >> 44) & 255;
    // For i = 255, K = 256 halves m: x = 2^(e + 1) (m / 2) and L is 0.
    const int e = static_cast<int>(b >> 52) - 1023 + (i == 255 ? 1 : 0);
    const int64_t n = static_cast<int64_t>(m * kLogK[i]) - (INT64_C(1) << 61);
    LogParts p;
    p.r = static_cast<double>(n) * 0x1p-61;
    const double ed = static_cast<double>(e);
    p.s = ed * kLn2Hi + kLogL[i][0];
    p.lo = ed * kLn2Lo + kLogL[i][1];
    p.e = e;
    p.i = i;
    return p;
}

// The bits of a positive finite double scaled into the normals by 2^adjust.
VIRED_INLINE uint64_t normalised_bits(double x, int *adjust)
{
    uint64_t b = bits_of(x);
    *adjust = 0;
    if (b < (UINT64_C(1) << 52)) {
        b = bits_of(x * 0x1p52);
        *adjust = 52;
    }
    return b;
}

// log x to within 2^-85 relative (|log x| 2^-85): log1p(r) by its series to
// r^16 / 16 (the rest is below 2^-128 |r|) in double-double Horner steps, and
// e ln 2 in three parts.
template <bool Fma>
VIRED_INLINE DD log_accurate(const LogParts &p)
{
    DD q = dd(kInv[16]);
    for (int k = 15; k >= 1; --k) {
        DD t = dd_mul_d<Fma>(q, -p.r);
        q = dd_add(dd(kInv[k]), t);
    }
    const DD lp = dd_mul_d<Fma>(q, p.r);
    const double ed = static_cast<double>(p.e);
    const DD elo = two_prod<Fma>(ed, kLn2Lo);
    DD c = two_sum(p.s, elo.hi);
    c.lo += elo.lo + (ed * kLn2Lo2 + kLogL[p.i][1]);
    c = fast_two_sum(c.hi, c.lo);
    return dd_add(c, lp);
}

// Ziv's test in its short form, for results far from the subnormals and the
// overflow: the value lies in h + l +- err; if both ends round alike, so does
// every number between. The ends' own roundings (of l -+ err) are below
// 2^-53 |l| + 2^-53 err, which the bounds' margins cover.
VIRED_INLINE bool quick_round(double h, double l, double err, double *out)
{
#ifdef VIRED_CRMATH_TEST_ACCURATE
    (void)h, (void)l, (void)err, (void)out;
    return false;
#endif
    const double lo = h + (l - err);
    const double hi = h + (l + err);
    *out = lo;
    return lo == hi;
}

// The parts of any positive finite x, subnormals included.
VIRED_INLINE LogParts log_parts_of(double x)
{
    int adjust;
    LogParts p = log_parts(normalised_bits(x, &adjust));
    if (adjust != 0) {
        p.e -= adjust;
        p.s = static_cast<double>(p.e) * kLn2Hi + kLogL[p.i][0];
        p.lo = static_cast<double>(p.e) * kLn2Lo + kLogL[p.i][1];
    }
    return p;
}

// Out of line, so that the fast path stays short; one for each build.
template <bool Fma>
VIRED_INLINE double log_slow_body(double x)
{
    const DD a = log_accurate<Fma>(log_parts_of(x));
    double out;
    if (round_test(a.hi, a.lo, fabs_(a.hi) * 0x1p-84, &out)) return out;
    return mp::log(x);
}

VIRED_FMA_TARGET double log_slow_fma(double x) { return log_slow_body<true>(x); }
#if defined(__x86_64__) || defined(__i386__)
__attribute__((noinline)) double log_slow_plain(double x) { return log_slow_body<false>(x); }
#else
double log_slow_plain(double x) { return log_slow_fma(x); }
#endif

template <bool Fma>
VIRED_INLINE double log_slow(double x)
{
    return Fma ? log_slow_fma(x) : log_slow_plain(x);
}

double log_special(double x)
{
    if (x == 0.0) return -kInf;
    if (x != x) return x + x;
    if (x < 0.0) return (x - x) / (x - x);  // NaN, invalid
    return x;                               // +inf
}

template <bool Fma>
VIRED_INLINE double log_impl(double x)
{
    const uint64_t b = bits_of(x);
    // Zero, negative, subnormal, infinite or NaN: off the fast path.
    if (b - (UINT64_C(1) << 52) >= UINT64_C(0x7FE0000000000000)) {
        if (b != 0 && b < (UINT64_C(1) << 52)) return log_slow<Fma>(x);
        return log_special(x);
    }
    const LogParts p = log_parts(b);
    // log1p(r) = r - r^2 / 2 + r^3 Q(r), Q to r^6 / 9 (the rest below
    // 2^-75 |r|), in Estrin's order. The errors: Q's value and the product
    // r^3 Q in double, at most 2^-53 |r|^3 (2^-69 |r|); the low parts' sums,
    // 2^-53 (2^-16 + |lo|); L[i].lo itself, 2^-96. Relative to |log x| (about
    // |r| near 1, at least 2^-9.1 elsewhere) all below 2^-67.5; the test takes
    // 2^-66.
    const double r = p.r;
    const DD r2 = two_prod<Fma>(r, r);
    const double z = r2.hi;
    const double q01 = kInv[3][0] + r * -0.25;
    const double q23 = kInv[5][0] + r * -kInv[6][0];
    const double q45 = kInv[7][0] + r * -0.125;
    const double q = q01 + z * (q23 + z * (q45 + z * kInv[9][0]));
    // |s| >= |r| unless s is 0, and |s + r| >= r^2 / 2 (checked for every
    // table entry by tools/gen_crmath_tables.py): both sums are exact.
    const DD h = fast_two_sum(p.s, r);
    const DD h2 = fast_two_sum(h.hi, -0.5 * z);
    const double lo = h.lo + h2.lo + (p.lo + (-0.5 * r2.lo + r * z * q));
    double out;
    if (quick_round(h2.hi, lo, fabs_(h2.hi) * 0x1p-66, &out)) return out;
    return log_slow<Fma>(x);
}

// ---- log10 -------------------------------------------------------------------

constexpr double kPowersOf10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

template <bool Fma>
VIRED_INLINE double log10_impl(double x)
{
    const uint64_t b = bits_of(x);
    if (b - 1 >= UINT64_C(0x7FEFFFFFFFFFFFFF)) return log_special(x);  // 0, negative, inf, NaN
    // The exact results: 10^n is a double for n <= 22 (and only those powers).
    if (x >= 1.0 && x <= 1e22) {
        for (int n = 0; n <= 22; ++n) {
            if (x == kPowersOf10[n]) return static_cast<double>(n);
            if (x < kPowersOf10[n]) break;
        }
    }
    // log x within 2^-85 relative times 1/ln 10 within 2^-106: 2^-84.
    const DD l = log_accurate<Fma>(log_parts_of(x));
    const DD v = dd_mul<Fma>(l, dd(kInvLn10));
    double out;
    if (round_test(v.hi, v.lo, fabs_(v.hi) * 0x1p-82, &out)) return out;
    return mp::log10(x);
}

// ---- exp10 and pow -------------------------------------------------------------

// exp(t) for a double-double t with |t.hi| < 745 as a double-double without
// its power of two, which goes to *scale: t = k ln 2 / 64 + r, |r| <= 2^-7.4,
// exp(t) = 2^(k >> 6) 2^((k & 63) / 64) exp(r); exp(r) - 1 by its series to
// r^8 / 8! (the rest below 2^-86), r^2 exactly, the rest in double. The error
// is below 2^-74 relative besides what t's own error carries.
template <bool Fma>
VIRED_INLINE DD exp_core(DD t, int *scale)
{
    const double kd = nearest_integer(t.hi * k64ByLn2);
    DD r = two_sum(t.hi, -kd * kLn2By64[0]);  // the product is exact
    r.lo += t.lo - kd * kLn2By64[1] - kd * kLn2By64[2];
    r = fast_two_sum(r.hi, r.lo);
    const double rh = r.hi;
    const DD s2 = two_prod<Fma>(rh, rh);
    const double tail =
        rh * s2.hi *
        (kInvFact[3][0] +
         rh * (kInvFact[4][0] +
               rh * (kInvFact[5][0] + rh * (kInvFact[6][0] + rh * (kInvFact[7][0] + rh * kInvFact[8][0])))));
    DD em1 = two_sum(rh, 0.5 * s2.hi);
    em1.lo += r.lo + (0.5 * s2.lo + rh * r.lo + tail);
    em1 = fast_two_sum(em1.hi, em1.lo);
    const int64_t k = static_cast<int64_t>(kd);
    const int j = static_cast<int>(k & 63);
    *scale = static_cast<int>((k - j) / 64);
    const DD tj = dd(kExp2Frac[j]);
    // 2^(j/64) (1 + em1)
    const DD p = two_prod<Fma>(tj.hi, em1.hi);
    DD v = two_sum(tj.hi, p.hi);
    v.lo += tj.lo + (p.lo + tj.lo * em1.hi + tj.hi * em1.lo);
    return fast_two_sum(v.hi, v.lo);
}

// v 2^scale when the result is a normal double; false otherwise.
VIRED_INLINE bool scaled(DD v, int scale, double err_rel, double *out)
{
    if (scale < -1020 || scale > 1022) return false;
    const double f = from_bits(static_cast<uint64_t>(1023 + scale) << 52);
    return round_test(v.hi * f, v.lo * f, fabs_(v.hi * f) * err_rel, out);
}

template <bool Fma>
VIRED_INLINE double exp10_impl(double x)
{
    if (x != x) return x + x;
    if (x > 308.25) return x >= 309.0 ? kInf : mp::exp10(x);
    if (x < -324.0) return 0.0;
    const double ax = fabs_(x);
    if (ax < 0x1p-56) return 1.0;  // 10^x = 1 + x ln 10 + ..., within a quarter ulp of 1
    if (x == nearest_integer(x)) {
        // Integers: exact for 0 <= n <= 22; a rounding of 5^n 2^n above.
        const int n = static_cast<int>(x);
        if (n >= 0 && n <= 22) return kPowersOf10[n];
        if (n > 22) return mp::pow10_int(n);
    }
    // t = x ln 10 within 2^-99 absolute; the result's error is 2^-74 from
    // exp_core and 2^-99 from t: 2^-72 with margin.
    DD t = two_prod<Fma>(x, kLn10[0]);
    t.lo += x * kLn10[1];
    t = fast_two_sum(t.hi, t.lo);
    int scale;
    const DD v = exp_core<Fma>(t, &scale);
    double out;
    if (scaled(v, scale, 0x1p-72, &out)) return out;
    return mp::exp10(x);
}

template <bool Fma>
VIRED_INLINE double pow_impl(double x, double y)
{
    if (x != x || y != y) return (x == 1.0 || y == 0.0) ? 1.0 : x + y;
    if (y == 0.0 || x == 1.0) return 1.0;
    if (x < 0.0) return (x - x) / (x - x);
    if (x == 0.0) return y > 0.0 ? 0.0 : kInf;
    if (x == kInf) return y > 0.0 ? kInf : 0.0;
    if (fabs_(y) == kInf) return (x < 1.0) == (y > 0.0) ? 0.0 : kInf;
    // t = y log x: log within 2^-85 relative, times y within 2^-104; the
    // absolute error of t, |t| 2^-84, is the relative error it carries.
    const DD l = log_accurate<Fma>(log_parts_of(x));
    const DD t = dd_mul_d<Fma>(l, y);
    if (!(fabs_(t.hi) < 740.0)) return t.hi > 0.0 ? kInf : (t.hi < -750.0 ? 0.0 : mp::pow(x, y));
    int scale;
    const DD v = exp_core<Fma>(t, &scale);
    double out;
    if (scaled(v, scale, 0x1p-72 + fabs_(t.hi) * 0x1p-83, &out)) return out;
    return mp::pow(x, y);
}

// ---- sin and cos -------------------------------------------------------------

// The accurate stage, for 2^-26 <= |x| < 2^20: k = nearest(x 2 / pi) and r = x - k pi/2 in double-double
// (three 32-bit parts of pi/2, each product exact, then the rest: r within
// 2^-124 |k| + 2^-104 |r|); then r = j / 64 + d, |d| <= 2^-7, and
// sin(r) = S_j cos d + C_j sin d, cos(r) = C_j cos d - S_j sin d with sin(j/64)
// and cos(j/64) in double-double, d^2 exact and the rest of each series in
// double (to d^9 / 9! and d^10 / 10!: the rest below 2^-86). The error is
// below 2^-70 relative plus the reduction's absolute error.
template <bool Fma>
VIRED_INLINE double sincos_accurate(double x, bool want_cos)
{
    const double kd = nearest_integer(x * k2ByPi);
    DD r = two_sum(x, -kd * kPiBy2[0]);
    r = dd_add_d(r, -kd * kPiBy2[1]);
    r = dd_add_d(r, -kd * kPiBy2[2]);
    r = dd_add_d(r, -kd * kPiBy2[3]);
    r.lo -= kd * kPiBy2[4];
    const double reduction_err = fabs_(kd) * 0x1p-124 + fabs_(r.hi) * 0x1p-102;
    const int q = static_cast<int>(static_cast<int64_t>(kd) & 3);

    const double jd = nearest_integer(r.hi * 64.0);
    const int j = static_cast<int>(jd);
    const DD dsum = two_sum(r.hi - jd * 0.015625, r.lo);  // r.hi - j/64 is exact
    const double dh = dsum.hi, dl = dsum.lo;
    const DD d2 = two_prod<Fma>(dh, dh);
    const double z = d2.hi;
    // sin d = dh + sin_lo; cos d - 1 = -z/2 + cos_lo
    const double sin_lo =
        dl + (dh * z * (-kInvFact[3][0] + z * (kInvFact[5][0] + z * (-kInvFact[7][0] + z * kInvFact[9][0]))) -
              0.5 * z * dl);
    const double cos_lo =
        -0.5 * d2.lo +
        (z * z * (kInvFact[4][0] + z * (-kInvFact[6][0] + z * (kInvFact[8][0] - z * kInvFact[10][0]))) -
         dh * dl);
    const int aj = j < 0 ? -j : j;
    const double sgn = j < 0 ? -1.0 : 1.0;
    const DD S = {sgn * kSin[aj][0], sgn * kSin[aj][1]};
    const DD C = dd(kCos[aj]);
    const double cmh = -0.5 * z;  // exact

    // use_cos: evaluate cos(r); else sin(r).
    const bool use_cos = want_cos ? (q & 1) == 0 : (q & 1) == 1;
    DD v;
    if (use_cos) {
        // C + C (cos d - 1) - S sin d
        const DD p1 = two_prod<Fma>(C.hi, cmh);
        const DD p2 = two_prod<Fma>(S.hi, dh);
        v = two_sum(C.hi, p1.hi);
        DD w = two_sum(v.hi, -p2.hi);
        w.lo += v.lo + (C.lo + p1.lo - p2.lo + (C.hi * cos_lo + C.lo * cmh - S.hi * sin_lo - S.lo * dh));
        v = fast_two_sum(w.hi, w.lo);
    } else {
        // S + S (cos d - 1) + C sin d
        const DD p1 = two_prod<Fma>(S.hi, cmh);
        const DD p2 = two_prod<Fma>(C.hi, dh);
        v = two_sum(S.hi, p1.hi);
        DD w = two_sum(v.hi, p2.hi);
        w.lo += v.lo + (S.lo + p1.lo + p2.lo + (S.hi * cos_lo + S.lo * cmh + C.hi * sin_lo + C.lo * dh));
        v = two_sum(w.hi, w.lo);
    }
    const bool flip = want_cos ? (q == 1 || q == 2) : (q == 2 || q == 3);
    if (flip) {
        v.hi = -v.hi;
        v.lo = -v.lo;
    }
    double out;
    if (round_test(v.hi, v.lo, fabs_(v.hi) * 0x1p-68 + reduction_err, &out)) return out;
    return mp::sincos(x, want_cos);
}

VIRED_FMA_TARGET double sincos_slow_fma(double x, bool c) { return sincos_accurate<true>(x, c); }
#if defined(__x86_64__) || defined(__i386__)
__attribute__((noinline)) double sincos_slow_plain(double x, bool c) { return sincos_accurate<false>(x, c); }
#else
double sincos_slow_plain(double x, bool c) { return sincos_slow_fma(x, c); }
#endif

// The fast stage: the same reduction with fewer parts and plain roundings
// where the terms are small. x - k kPiBy2[0] is exact (Sterbenz: within a
// factor 2 of each other for k != 0), so is the sum with k kPiBy2[1]; the
// last two parts' products and sums are rounded (2^-115 |k| in all). Then, as
// in the accurate stage, r = j / 64 + d; only S_j + C_j d (resp. C_j - S_j d)
// is formed exactly; the rest, at most 2^-14 of the value, in double, with
// the truncations below 2^-74: below 2^-66 relative (S_j (cos d - 1) can
// cancel half of the value at most); the test takes 2^-64.
template <bool Fma>
VIRED_INLINE double sincos_impl(double x, bool want_cos)
{
    const double ax = fabs_(x);
    if (!(ax < 0x1p20)) {
        if (ax == kInf || x != x) return x - x;  // NaN
        return mp::sincos(x, want_cos);
    }
    if (ax < 0x1p-26) {
        // sin x = x (1 - x^2 / 6 + ...) and cos x = 1 - x^2 / 2 + ... lie
        // within a quarter ulp of x and of 1 here.
        if (!want_cos) return x;
        if (ax < 0x1p-27) return 1.0;
    }
    const double kd = nearest_integer(x * k2ByPi);
    const DD r = two_sum(x - kd * kPiBy2[0], -kd * kPiBy2[1]);
    const double rl = r.lo - kd * kPiBy2[2] - kd * kPiBy2[3];
    const int q = static_cast<int>(static_cast<int64_t>(kd) & 3);
    const double jd = nearest_integer(r.hi * 64.0);
    const int j = static_cast<int>(jd);
    const double dh = r.hi - jd * 0.015625;  // exact
    const double z = dh * dh;
    // The series' remaining terms in Estrin's order.
    const double z2 = z * z;
    const double ps = (-kInvFact[3][0] + z * kInvFact[5][0]) + z2 * (-kInvFact[7][0] + z * kInvFact[9][0]);
    const double pc = (-0.5 + z * kInvFact[4][0]) + z2 * (-kInvFact[6][0] + z * kInvFact[8][0]);
    // rl is up to |k| kPiBy2[2], 2^-52.5 however small r is: sin d takes its
    // cos-weighted part, rl (1 - dh^2 / 2), and cos d its -dh rl.
    const double sin_rest = (rl - 0.5 * z * rl) + dh * z * ps;  // sin d - dh
    const double cos_rest = z * pc - dh * rl;   // cos d - 1
    const int aj = j < 0 ? -j : j;
    const double sgn = j < 0 ? -1.0 : 1.0;
    const double sh = sgn * kSin[aj][0], sl = sgn * kSin[aj][1];
    const double ch = kCos[aj][0], cl = kCos[aj][1];
    DD h;
    double lo;
    if (want_cos ? (q & 1) == 0 : (q & 1) == 1) {
        // cos r = C + C (cos d - 1) - S sin d; |C| > 0.7 > |S d|
        const DD p = two_prod<Fma>(sh, dh);
        h = fast_two_sum(ch, -p.hi);
        lo = h.lo - p.lo + (cl - sl * dh - sh * sin_rest + ch * cos_rest);
    } else {
        // sin r = S + S (cos d - 1) + C sin d; |S| >= |C d| unless S = 0
        const DD p = two_prod<Fma>(ch, dh);
        h = fast_two_sum(sh, p.hi);
        lo = h.lo + p.lo + (sl + cl * dh + ch * sin_rest + sh * cos_rest);
    }
    if (want_cos ? (q == 1 || q == 2) : (q == 2 || q == 3)) {
        h.hi = -h.hi;
        lo = -lo;
    }
    double out;
    if (quick_round(h.hi, lo, fabs_(h.hi) * 0x1p-64 + fabs_(kd) * 0x1p-115, &out)) return out;
    return Fma ? sincos_slow_fma(x, want_cos) : sincos_slow_plain(x, want_cos);
}

// ---- dispatch --------------------------------------------------------------------

VIRED_FMA_TARGET double log_fma(double x) { return log_impl<true>(x); }
VIRED_FMA_TARGET double log10_fma(double x) { return log10_impl<true>(x); }
VIRED_FMA_TARGET double exp10_fma(double x) { return exp10_impl<true>(x); }
VIRED_FMA_TARGET double pow_fma(double x, double y) { return pow_impl<true>(x, y); }
VIRED_FMA_TARGET double sincos_fma(double x, bool c) { return sincos_impl<true>(x, c); }
#if defined(__x86_64__) || defined(__i386__)
double log_plain(double x) { return log_impl<false>(x); }
double log10_plain(double x) { return log10_impl<false>(x); }
double exp10_plain(double x) { return exp10_impl<false>(x); }
double pow_plain(double x, double y) { return pow_impl<false>(x, y); }
double sincos_plain(double x, bool c) { return sincos_impl<false>(x, c); }
#endif

}  // namespace

double log(double x) { return VIRED_DISPATCH(log, x); }
double log10(double x) { return VIRED_DISPATCH(log10, x); }
double exp10(double x) { return VIRED_DISPATCH(exp10, x); }
double pow(double x, double y) { return VIRED_DISPATCH(pow, x, y); }
double sin(double x) { return VIRED_DISPATCH(sincos, x, false); }
double cos(double x) { return VIRED_DISPATCH(sincos, x, true); }
bool correctly_rounded() { return true; }

#endif

}  // namespace crm
}  // namespace vired_detail
