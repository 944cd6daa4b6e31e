// The planned power spectrum of the driver. Each kernel performs, per element,
// exactly the operations of the exported fft() and rfft() in the same order;
// only independent butterflies are regrouped, so that a stage runs as
// contiguous vector lanes. The kernels are compiled twice, for the x86-64
// baseline (SSE2) and for AVX2, and the loader picks one by the processor;
// neither variant may contract a multiply and an add (the build forbids it).
#include "transform.h"

#include <string.h>

namespace vired_detail {
namespace {

// One group of a general stage of the decimation in frequency: butterfly j
// joins element j with element j + lmx, the difference turned by the
// twiddle (c[j], s[j]).
inline __attribute__((always_inline)) void butterfly_group(double *__restrict xa, double *__restrict ya,
                                                           double *__restrict xb, double *__restrict yb,
                                                           const double *__restrict c,
                                                           const double *__restrict s, uint32_t lmx)
{
    for (uint32_t j = 0; j < lmx; ++j) {
        const double t1 = xa[j] - xb[j];
        const double t2 = ya[j] - yb[j];
        xa[j] = xa[j] + xb[j];
        ya[j] = ya[j] + yb[j];
        xb[j] = c[j] * t1 + s[j] * t2;
        yb[j] = c[j] * t2 - s[j] * t1;
    }
}

// A general stage: groups of span 2 * lmx.
VIRED_KERNEL void butterfly_stage(double *x, double *y, uint32_t n, uint32_t lmx, const double *c,
                                  const double *s)
{
    for (uint32_t base = 0; base < n; base += 2 * lmx) {
        butterfly_group(x + base, y + base, x + base + lmx, y + base + lmx, c, s, lmx);
    }
}

// Two consecutive general stages in one pass: spans 2h and h, four elements
// e, e + h/2, e + h, e + 3h/2 at a time. Each element meets the same two
// butterflies, in the same order, as in two separate passes (the first stage
// pairs e with e + h and e + h/2 with e + 3h/2, the second e with e + h/2 and
// e + h with e + 3h/2), so only the loads and stores between them are saved.
inline __attribute__((always_inline)) void butterfly_group_pair(
    double *__restrict x0, double *__restrict x1, double *__restrict x2, double *__restrict x3,
    double *__restrict y0, double *__restrict y1, double *__restrict y2, double *__restrict y3,
    const double *__restrict ca0, const double *__restrict sa0, const double *__restrict ca1,
    const double *__restrict sa1, const double *__restrict cb, const double *__restrict sb, uint32_t q)
{
    for (uint32_t j = 0; j < q; ++j) {
        // First stage: (0, 2) with twiddle j, (1, 3) with twiddle j + h/2.
        const double t1a = x0[j] - x2[j];
        const double t2a = y0[j] - y2[j];
        const double a0x = x0[j] + x2[j];
        const double a0y = y0[j] + y2[j];
        const double a2x = ca0[j] * t1a + sa0[j] * t2a;
        const double a2y = ca0[j] * t2a - sa0[j] * t1a;
        const double t1b = x1[j] - x3[j];
        const double t2b = y1[j] - y3[j];
        const double a1x = x1[j] + x3[j];
        const double a1y = y1[j] + y3[j];
        const double a3x = ca1[j] * t1b + sa1[j] * t2b;
        const double a3y = ca1[j] * t2b - sa1[j] * t1b;
        // Second stage: (0, 1) and (2, 3), both with twiddle j.
        const double u1a = a0x - a1x;
        const double u2a = a0y - a1y;
        x0[j] = a0x + a1x;
        y0[j] = a0y + a1y;
        x1[j] = cb[j] * u1a + sb[j] * u2a;
        y1[j] = cb[j] * u2a - sb[j] * u1a;
        const double u1b = a2x - a3x;
        const double u2b = a2y - a3y;
        x2[j] = a2x + a3x;
        y2[j] = a2y + a3y;
        x3[j] = cb[j] * u1b + sb[j] * u2b;
        y3[j] = cb[j] * u2b - sb[j] * u1b;
    }
}

VIRED_KERNEL void butterfly_stage_pair(double *x, double *y, uint32_t n, uint32_t h, const double *ca,
                                       const double *sa, const double *cb, const double *sb)
{
    const uint32_t q = h / 2;
    for (uint32_t base = 0; base < n; base += 2 * h) {
        double *xg = x + base;
        double *yg = y + base;
        butterfly_group_pair(xg, xg + q, xg + h, xg + h + q, yg, yg + q, yg + h, yg + h + q, ca, sa, ca + q,
                             sa + q, cb, sb, q);
    }
}

// The span-4 stage: two butterflies per group, written out so that they form
// one pair of lanes.
VIRED_KERNEL void butterfly_stage4(double *x, double *y, uint32_t n, const double *c, const double *s)
{
    const double c0 = c[0], c1 = c[1], s0 = s[0], s1 = s[1];
    for (uint32_t base = 0; base < n; base += 4) {
        double *__restrict xg = x + base;
        double *__restrict yg = y + base;
        const double t1a = xg[0] - xg[2];
        const double t1b = xg[1] - xg[3];
        const double t2a = yg[0] - yg[2];
        const double t2b = yg[1] - yg[3];
        xg[0] = xg[0] + xg[2];
        xg[1] = xg[1] + xg[3];
        yg[0] = yg[0] + yg[2];
        yg[1] = yg[1] + yg[3];
        xg[2] = c0 * t1a + s0 * t2a;
        xg[3] = c1 * t1b + s1 * t2b;
        yg[2] = c0 * t2a - s0 * t1a;
        yg[3] = c1 * t2b - s1 * t1b;
    }
}

// Span 2: twiddle 1, so sums and differences only.
VIRED_KERNEL void pair_stage(double *__restrict x, double *__restrict y, uint32_t n)
{
    for (uint32_t a = 0; a < n; a += 2) {
        const double xa = x[a], xb = x[a + 1];
        const double ya = y[a], yb = y[a + 1];
        x[a] = xa + xb;
        x[a + 1] = xa - xb;
        y[a] = ya + yb;
        y[a + 1] = ya - yb;
    }
}

// The split step of the real transform, fused with the squared magnitudes.
// The butterflies leave bin k of the half-length transform at position
// rev(k), the bit reversal of k; rather than exchange them into natural order
// first, the step reads each bin where it stands. Bin k of the spectrum is the
// conjugate of bin n - k, which the split step forms, so power[k] is taken from
// that bin with its imaginary part negated exactly as the mirror step stores it.
VIRED_KERNEL void split_power(const double *__restrict x, const double *__restrict y, uint32_t half,
                              const uint32_t *__restrict at_k, const uint32_t *__restrict at_q,
                              const double *__restrict cs, const double *__restrict sn,
                              double *__restrict power)
{
    const double re0 = x[0] + y[0];
    const double reh = x[0] - y[0];
    const double imh = 0.0;
    power[0] = re0 * re0;
    for (uint32_t k = 1; k < half; ++k) {
        const double xk = x[at_k[k]], yk = y[at_k[k]];
        const double xq = x[at_q[k]], yq = y[at_q[k]];
        const double c = cs[k];
        const double s = sn[k];
        const double yt = yk + yq;
        const double xt = xk - xq;
        const double re = ((xk + xq) + c * yt - s * xt) * 0.5;
        const double im = ((yq - yk) + s * yt + c * xt) * 0.5;
        const double im_lower = -im;
        power[k] = re * re + im_lower * im_lower;
    }
    power[half] = reh * reh + imh * imh;
}

}  // namespace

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
    // Fewer than m / 2 exchanges, two indices each.
    permutation_.reset(alloc_array<uint32_t>(2 * static_cast<uint64_t>(m)));
    if (!twiddles_ || !split_ || !permutation_) return false;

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

    // Where the butterflies leave each bin: the counter of the reordering
    // step holds rev(r) when it visits r; index m - 1 maps onto itself.
    uint32_t *at_k = permutation_.get();
    uint32_t *at_q = at_k + m;
    int64_t j = 0;
    const int64_t mv2 = m / 2;
    for (int64_t r = 0; r + 1 < static_cast<int64_t>(m); ++r) {
        at_k[r] = static_cast<uint32_t>(j);
        int64_t li = mv2;
        while (li <= j) {
            j -= li;
            li /= 2;
        }
        j += li;
    }
    at_k[m - 1] = m - 1;
    for (uint32_t k = 1; k < m; ++k) at_q[k] = at_k[m - k];
    at_q[0] = 0;
    return true;
}

void PowerSpectrum::compute(double *re, double *im, double *power) const
{
    const uint32_t m = half_;
    const double *tw = twiddles_.get();
    uint32_t lix = m;
    // General stages two at a time while two remain, the last one alone.
    for (; lix > 3 && lix / 2 > 3; lix /= 4) {
        const uint32_t h = lix / 2;
        const double *next = tw + lix;
        butterfly_stage_pair(re, im, m, h, tw, tw + h, next, next + h / 2);
        tw = next + h;
    }
    if (lix > 3) {
        const uint32_t lmx = lix / 2;
        if (lmx == 2) {
            butterfly_stage4(re, im, m, tw, tw + 2);
        } else {
            butterfly_stage(re, im, m, lmx, tw, tw + lmx);
        }
    }
    if (m >= 2) pair_stage(re, im, m);

    const double *split_cos = split_.get();
    const uint32_t *at_k = permutation_.get();
    split_power(re, im, m, at_k, at_k + m, split_cos, split_cos + m, power);
}

}  // namespace vired_detail
