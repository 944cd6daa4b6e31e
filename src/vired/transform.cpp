// The planned power spectrum of the driver. Each kernel performs, per element,
// exactly the operations of the exported fft() and rfft() in the same order;
// only independent butterflies are regrouped, so that a stage runs as
// contiguous vector lanes. The kernels are compiled twice, for the x86-64
// baseline (SSE2) and for AVX2, and the loader picks one by the processor;
// neither variant may contract a multiply and an add (the build forbids it).
#include "transform.h"

#include <string.h>

#include "vired_func.h"

#include "vec4.h"

namespace vired_detail {
namespace {

// A general stage of the decimation in frequency, groups of span 2 * lmx
// (lmx a multiple of four): butterfly j of a group joins element j with
// element j + lmx, the difference turned by the twiddle (c[j], s[j]). Four
// consecutive j per vector.
template <typename T>
inline __attribute__((always_inline)) void butterfly(T &xa, T &ya, T &xb, T &yb, T c, T s)
{
    const T t1 = xa - xb;
    const T t2 = ya - yb;
    xa = xa + xb;
    ya = ya + yb;
    xb = c * t1 + s * t2;
    yb = c * t2 - s * t1;
}

VIRED_KERNEL void butterfly_stage(double *__restrict x, double *__restrict y, uint32_t n, uint32_t lmx,
                                  const double *__restrict c, const double *__restrict s)
{
    for (uint32_t base = 0; base < n; base += 2 * lmx) {
        double *xa = x + base, *ya = y + base, *xb = xa + lmx, *yb = ya + lmx;
        for (uint32_t j = 0; j < lmx; j += 4) {
            v4d x0 = load4(xa + j), y0 = load4(ya + j), x1 = load4(xb + j), y1 = load4(yb + j);
            butterfly(x0, y0, x1, y1, load4(c + j), load4(s + j));
            store4(xa + j, x0);
            store4(ya + j, y0);
            store4(xb + j, x1);
            store4(yb + j, y1);
        }
    }
}

// Two consecutive general stages in one pass: spans 2h and h (h a multiple
// of eight), four elements e, e + h/2, e + h, e + 3h/2 at a time. Each
// element meets the same two butterflies, in the same order, as in two
// separate passes (the first stage pairs e with e + h and e + h/2 with
// e + 3h/2, the second e with e + h/2 and e + h with e + 3h/2), so only the
// loads and stores between them are saved.
VIRED_KERNEL void butterfly_stage_pair(double *__restrict x, double *__restrict y, uint32_t n, uint32_t h,
                                       const double *__restrict ca, const double *__restrict sa,
                                       const double *__restrict cb, const double *__restrict sb)
{
    const uint32_t q = h / 2;
    for (uint32_t base = 0; base < n; base += 2 * h) {
        double *x0 = x + base, *x1 = x0 + q, *x2 = x0 + h, *x3 = x2 + q;
        double *y0 = y + base, *y1 = y0 + q, *y2 = y0 + h, *y3 = y2 + q;
        for (uint32_t j = 0; j < q; j += 4) {
            v4d a0x = load4(x0 + j), a1x = load4(x1 + j), a2x = load4(x2 + j), a3x = load4(x3 + j);
            v4d a0y = load4(y0 + j), a1y = load4(y1 + j), a2y = load4(y2 + j), a3y = load4(y3 + j);
            // First stage: (0, 2) with twiddle j, (1, 3) with twiddle j + h/2.
            butterfly(a0x, a0y, a2x, a2y, load4(ca + j), load4(sa + j));
            butterfly(a1x, a1y, a3x, a3y, load4(ca + q + j), load4(sa + q + j));
            // Second stage: (0, 1) and (2, 3), both with twiddle j.
            const v4d c = load4(cb + j), s = load4(sb + j);
            butterfly(a0x, a0y, a1x, a1y, c, s);
            butterfly(a2x, a2y, a3x, a3y, c, s);
            store4(x0 + j, a0x);
            store4(x1 + j, a1x);
            store4(x2 + j, a2x);
            store4(x3 + j, a3x);
            store4(y0 + j, a0y);
            store4(y1 + j, a1y);
            store4(y2 + j, a2y);
            store4(y3 + j, a3y);
        }
    }
}

// Rows a, b, c, d become columns: lane l of result r is element r of row l.
inline __attribute__((always_inline)) void transpose4(v4d &a, v4d &b, v4d &c, v4d &d)
{
    const v4d lo_ab = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    const v4d hi_ab = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const v4d lo_cd = __builtin_shufflevector(c, d, 0, 4, 2, 6);
    const v4d hi_cd = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    a = __builtin_shufflevector(lo_ab, lo_cd, 0, 1, 4, 5);
    b = __builtin_shufflevector(hi_ab, hi_cd, 0, 1, 4, 5);
    c = __builtin_shufflevector(lo_ab, lo_cd, 2, 3, 6, 7);
    d = __builtin_shufflevector(hi_ab, hi_cd, 2, 3, 6, 7);
}

// The last two stages of one group of four elements, span 4 then span 2,
// with the span-4 twiddles (c0, s0) and (c1, s1): the operations of
// fft() on that group, in its order. T is a double or a vector of groups.
template <typename T>
inline __attribute__((always_inline)) void last_stages(T x0, T x1, T x2, T x3, T y0, T y1, T y2, T y3,
                                                       double c0, double s0, double c1, double s1, T out_x[4],
                                                       T out_y[4])
{
    const T t1a = x0 - x2;
    const T t1b = x1 - x3;
    const T t2a = y0 - y2;
    const T t2b = y1 - y3;
    const T a0x = x0 + x2;
    const T a1x = x1 + x3;
    const T a0y = y0 + y2;
    const T a1y = y1 + y3;
    const T a2x = c0 * t1a + s0 * t2a;
    const T a3x = c1 * t1b + s1 * t2b;
    const T a2y = c0 * t2a - s0 * t1a;
    const T a3y = c1 * t2b - s1 * t1b;
    out_x[0] = a0x + a1x;
    out_x[1] = a0x - a1x;
    out_x[2] = a2x + a3x;
    out_x[3] = a2x - a3x;
    out_y[0] = a0y + a1y;
    out_y[1] = a0y - a1y;
    out_y[2] = a2y + a3y;
    out_y[3] = a2y - a3y;
}

// The span-4 and span-2 stages fused with the bit-reversal reordering. In
// place, position 4g + r of group g would end holding bin rev(4g + r), that
// is bin b + {0, n/2, n/4, 3n/4}[r] with b the (p-2)-bit reversal of g. So the
// groups are visited in the order of b, group_at[b] giving where group b
// stands, and each result is stored at its bin in the natural-order arrays
// bx, by. Four consecutive b at once: the four groups are loaded as rows and
// transposed so that each vector holds one position of four groups.
VIRED_KERNEL void last_stages_in_order(const double *__restrict x, const double *__restrict y, uint32_t n,
                                       const uint32_t *__restrict group_at, const double *__restrict c,
                                       const double *__restrict s, double *__restrict bx,
                                       double *__restrict by)
{
    const uint32_t quarter = n / 4;
    const double c0 = c[0], c1 = c[1], s0 = s[0], s1 = s[1];
    uint32_t b = 0;
    for (; b + 4 <= quarter; b += 4) {
        v4d x0 = load4(x + group_at[b]), x1 = load4(x + group_at[b + 1]);
        v4d x2 = load4(x + group_at[b + 2]), x3 = load4(x + group_at[b + 3]);
        v4d y0 = load4(y + group_at[b]), y1 = load4(y + group_at[b + 1]);
        v4d y2 = load4(y + group_at[b + 2]), y3 = load4(y + group_at[b + 3]);
        transpose4(x0, x1, x2, x3);
        transpose4(y0, y1, y2, y3);
        v4d ox[4], oy[4];
        last_stages(x0, x1, x2, x3, y0, y1, y2, y3, c0, s0, c1, s1, ox, oy);
        store4(bx + b, ox[0]);
        store4(bx + b + 2 * quarter, ox[1]);
        store4(bx + b + quarter, ox[2]);
        store4(bx + b + 3 * quarter, ox[3]);
        store4(by + b, oy[0]);
        store4(by + b + 2 * quarter, oy[1]);
        store4(by + b + quarter, oy[2]);
        store4(by + b + 3 * quarter, oy[3]);
    }
    for (; b < quarter; ++b) {
        const double *xg = x + group_at[b];
        const double *yg = y + group_at[b];
        double ox[4], oy[4];
        last_stages(xg[0], xg[1], xg[2], xg[3], yg[0], yg[1], yg[2], yg[3], c0, s0, c1, s1, ox, oy);
        bx[b] = ox[0];
        bx[b + 2 * quarter] = ox[1];
        bx[b + quarter] = ox[2];
        bx[b + 3 * quarter] = ox[3];
        by[b] = oy[0];
        by[b + 2 * quarter] = oy[1];
        by[b + quarter] = oy[2];
        by[b + 3 * quarter] = oy[3];
    }
}

// The split step of the real transform, fused with the squared magnitudes,
// over the half-length spectrum in natural order. Bin k of the spectrum is
// the conjugate of bin n - k, which the split step forms, so power[k] is
// taken from that bin with its imaginary part negated exactly as the mirror
// step stores it. Bins k .. k+3 run in the lanes; their partners n-k .. n-k-3
// are one load, reversed. Returns true when no power is infinite or NaN: the
// test reads the exponent bits, so it costs no floating-point operation.
inline bool is_special(double v)
{
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL;
}

template <typename T>
inline __attribute__((always_inline)) T split_bin(T xk, T yk, T xq, T yq, T c, T s)
{
    const T yt = yk + yq;
    const T xt = xk - xq;
    const T re = ((xk + xq) + c * yt - s * xt) * 0.5;
    const T im = ((yq - yk) + s * yt + c * xt) * 0.5;
    const T im_lower = -im;
    return re * re + im_lower * im_lower;
}

VIRED_KERNEL bool split_power(const double *__restrict x, const double *__restrict y, uint32_t half,
                              const double *__restrict cs, const double *__restrict sn,
                              double *__restrict power)
{
    constexpr int64_t kExponent = 0x7ff0000000000000LL;
    const double re0 = x[0] + y[0];
    const double reh = x[0] - y[0];
    const double imh = 0.0;
    power[0] = re0 * re0;
    power[half] = reh * reh + imh * imh;
    uint32_t k = 1;
    v4i bad4 = v4i{0, 0, 0, 0};
    const v4i exponent4{kExponent, kExponent, kExponent, kExponent};
    for (; k + 4 <= half; k += 4) {
        const uint32_t q = half - k - 3;
        const v4d xq_in = load4(x + q), yq_in = load4(y + q);
        const v4d xq = __builtin_shufflevector(xq_in, xq_in, 3, 2, 1, 0);
        const v4d yq = __builtin_shufflevector(yq_in, yq_in, 3, 2, 1, 0);
        const v4d p = split_bin(load4(x + k), load4(y + k), xq, yq, load4(cs + k), load4(sn + k));
        store4(power + k, p);
        v4i bits;
        memcpy(&bits, &p, sizeof bits);
        bad4 |= (bits & exponent4) == exponent4;
    }
    uint64_t bad = (bad4[0] | bad4[1] | bad4[2] | bad4[3]) != 0;
    for (; k < half; ++k) power[k] = split_bin(x[k], y[k], x[half - k], y[half - k], cs[k], sn[k]);
    // The bins the vectors did not test: both ends and the scalar tail.
    for (uint32_t i = (half - 1) / 4 * 4 + 1; i <= half; ++i) bad |= is_special(power[i]);
    bad |= is_special(power[0]);
    return bad == 0;
}

}  // namespace

double *half_sin_table(const double *sin_table_full, uint32_t m)
{
    const uint32_t h = m / 2;
    // For m = 4 the half table has one entry past the full table's end.
    if (m < 8) return _precompute_sin_table(h);
    const uint32_t size = h - h / 4 + 1;
    double *table = alloc_array<double>(size);
    if (table == nullptr) return nullptr;
    for (uint32_t k = 0; k < size; ++k) table[k] = sin_table_full[2 * static_cast<uint64_t>(k)];
    return table;
}

bool PowerSpectrum::init(uint32_t fft_order, const double *sin_table_full, const double *sin_table_half)
{
    const uint32_t m = fft_order / 2;
    half_ = m;

    uint64_t twiddle_count = 0;
    stages_ = 0;
    for (uint32_t lix = m; lix > 3; lix /= 2) {
        twiddle_count += lix;  // lmx cosines and lmx sines
        ++stages_;
    }
    twiddles_.reset(alloc_array<double>(twiddle_count));
    split_.reset(alloc_array<double>(2 * static_cast<uint64_t>(m)));
    group_at_.reset(alloc_array<uint32_t>(m / 4));
    if (!twiddles_ || !split_ || !group_at_) return false;

    // Stage t reads the table built for m with stride lf = 2^t: the cosine at
    // m/4 + j*lf, the sine at j*lf.
    double *tw = twiddles_.get();
    uint64_t lf = 1;
    for (uint32_t lix = m; lix > 3; lix /= 2, lf *= 2) {
        const uint32_t lmx = lix / 2;
        for (uint32_t j = 0; j < lmx; ++j) {
            tw[j] = sin_table_half[m / 4 + j * lf];
            tw[lmx + j] = sin_table_half[j * lf];
        }
        tw += lix;
    }

    // Split-step factors from the table built for fft_order.
    double *split_cos = split_.get();
    double *split_sin = split_cos + m;
    for (uint32_t k = 1; k < m; ++k) {
        split_cos[k] = sin_table_full[fft_order / 4 + k];
        split_sin[k] = sin_table_full[k];
    }

    // Where group b of the natural order stands: at 4 rev(b), with rev the
    // bit reversal over log2(m / 4) bits.
    const uint32_t groups = m / 4;
    for (uint32_t b = 0; b < groups; ++b) {
        uint32_t r = 0;
        for (uint32_t bit = 1, rbit = groups / 2; bit < groups; bit *= 2, rbit /= 2) {
            if (b & bit) r |= rbit;
        }
        group_at_[b] = 4 * r;
    }
    return true;
}

bool PowerSpectrum::compute(double *re, double *im, double *power, double *bins) const
{
    const uint32_t m = half_;
    const double *tw = twiddles_.get();
    uint32_t lix = m;
    // General stages of span 8 and more, two at a time while two remain.
    for (; lix > 4 && lix / 2 > 4; lix /= 4) {
        const uint32_t h = lix / 2;
        const double *next = tw + lix;
        butterfly_stage_pair(re, im, m, h, tw, tw + h, next, next + h / 2);
        tw = next + h;
    }
    if (lix > 4) {
        const uint32_t lmx = lix / 2;
        butterfly_stage(re, im, m, lmx, tw, tw + lmx);
        tw += lix;
        lix = lmx;
    }

    // The spans 4 and 2 and the reordering into natural order.
    // The half-length spectrum in natural order: real parts, then imaginary.
    double *const bx = bins;
    double *const by = bx + m;
    if (m >= 4) {
        last_stages_in_order(re, im, m, group_at_.get(), tw, tw + 2, bx, by);
    } else if (m == 2) {
        bx[0] = re[0] + re[1];
        bx[1] = re[0] - re[1];
        by[0] = im[0] + im[1];
        by[1] = im[0] - im[1];
    } else {
        bx[0] = re[0];
        by[0] = im[0];
    }

    const double *split_cos = split_.get();
    return split_power(bx, by, m, split_cos, split_cos + m, power);
}

}  // namespace vired_detail
