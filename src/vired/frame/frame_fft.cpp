#include "frame_fft.h"

#include <new>

#include "crmath.h"
#include "vec4.h"

namespace vired_detail {
namespace frame {

namespace crm = vired_detail::crm;

namespace {

constexpr double kPi = 3.141592653589793;

bool finite(double v) { return v - v == 0.0; }

// cos and sin of -2 pi j / n, j reduced below n: the twiddle exp(-2 pi i j / n).
void root(uint64_t j, uint64_t n, double *c, double *s)
{
    j %= n;
    const double x = 2.0 * kPi * static_cast<double>(j) / static_cast<double>(n);
    *c = crm::cos(x);
    *s = -crm::sin(x);
}

// A value of the transform: one double, or four in vector lanes (the same
// transform of four frames at once, every lane's operations those of the
// scalar road, in the same order). Elements are L doubles apart.
template <int L>
struct Lane;
template <>
struct Lane<1> {
    typedef double T;
    static inline __attribute__((always_inline)) T load(const double *p) { return *p; }
    static inline __attribute__((always_inline)) void store(double *p, T v) { *p = v; }
};
template <>
struct Lane<4> {
    typedef v4d T;
    static inline __attribute__((always_inline)) T load(const double *p) { return load4(p); }
    static inline __attribute__((always_inline)) void store(double *p, T v) { store4(p, v); }
};

// One stage of radix R over a sequence of n = R m points at stride s (the
// s interleaved sub-transforms of the stages before): for each p < m and
// q < s, the R points x[q + s (p + j m)] combine into y[q + s (R p + k)],
// bin k scaled by the twiddle w_n^(p k).
template <uint32_t R, int L>
inline __attribute__((always_inline)) void stage(uint32_t m, uint32_t s, const double *__restrict xr,
                                                 const double *__restrict xi, double *__restrict yr,
                                                 double *__restrict yi, const double *__restrict tw)
{
    typedef typename Lane<L>::T T;
    for (uint32_t p = 0; p < m; ++p) {
        const double *w = tw + 2 * (R - 1) * static_cast<uint64_t>(p);
        for (uint32_t q = 0; q < s; ++q) {
            T ar[R], ai[R], br[R], bi[R];
            for (uint32_t j = 0; j < R; ++j) {
                const uint64_t at = L * (q + static_cast<uint64_t>(s) * (p + j * m));
                ar[j] = Lane<L>::load(xr + at);
                ai[j] = Lane<L>::load(xi + at);
            }
            if (R == 2) {
                br[0] = ar[0] + ar[1];
                bi[0] = ai[0] + ai[1];
                br[1] = ar[0] - ar[1];
                bi[1] = ai[0] - ai[1];
            } else if (R == 3) {
                // exp(-2 pi i / 3) = -1/2 - i sqrt(3)/2.
                const double h = 0.8660254037844386;
                const T tr = ar[1] + ar[2], ti = ai[1] + ai[2];
                const T ur = ar[0] - 0.5 * tr, ui = ai[0] - 0.5 * ti;
                const T vr = h * (ar[1] - ar[2]), vi = h * (ai[1] - ai[2]);
                br[0] = ar[0] + tr;
                bi[0] = ai[0] + ti;
                br[1] = ur + vi;
                bi[1] = ui - vr;
                br[2] = ur - vi;
                bi[2] = ui + vr;
            } else if (R == 4) {
                const T t0r = ar[0] + ar[2], t0i = ai[0] + ai[2];
                const T t1r = ar[0] - ar[2], t1i = ai[0] - ai[2];
                const T t2r = ar[1] + ar[3], t2i = ai[1] + ai[3];
                const T t3r = ar[1] - ar[3], t3i = ai[1] - ai[3];
                br[0] = t0r + t2r;
                bi[0] = t0i + t2i;
                br[2] = t0r - t2r;
                bi[2] = t0i - t2i;
                // t1 - i t3 and t1 + i t3.
                br[1] = t1r + t3i;
                bi[1] = t1i - t3r;
                br[3] = t1r - t3i;
                bi[3] = t1i + t3r;
            } else {
                // R == 5: exp(-2 pi i k / 5) = c_k - i s_k.
                const double c1 = 0.30901699437494745, c2 = -0.8090169943749475;
                const double s1 = 0.9510565162951535, s2 = 0.5877852522924731;
                const T b1r = ar[1] + ar[4], b1i = ai[1] + ai[4];
                const T b2r = ar[2] + ar[3], b2i = ai[2] + ai[3];
                const T d1r = ar[1] - ar[4], d1i = ai[1] - ai[4];
                const T d2r = ar[2] - ar[3], d2i = ai[2] - ai[3];
                br[0] = ar[0] + b1r + b2r;
                bi[0] = ai[0] + b1i + b2i;
                const T r1r = ar[0] + c1 * b1r + c2 * b2r, r1i = ai[0] + c1 * b1i + c2 * b2i;
                const T r2r = ar[0] + c2 * b1r + c1 * b2r, r2i = ai[0] + c2 * b1i + c1 * b2i;
                const T i1r = s1 * d1r + s2 * d2r, i1i = s1 * d1i + s2 * d2i;
                const T i2r = s2 * d1r - s1 * d2r, i2i = s2 * d1i - s1 * d2i;
                // r - i t = (r.re + t.im) + i (r.im - t.re).
                br[1] = r1r + i1i;
                bi[1] = r1i - i1r;
                br[4] = r1r - i1i;
                bi[4] = r1i + i1r;
                br[2] = r2r + i2i;
                bi[2] = r2i - i2r;
                br[3] = r2r - i2i;
                bi[3] = r2i + i2r;
            }
            const uint64_t out = q + static_cast<uint64_t>(s) * R * p;
            Lane<L>::store(yr + L * out, br[0]);
            Lane<L>::store(yi + L * out, bi[0]);
            for (uint32_t k = 1; k < R; ++k) {
                const double c = w[2 * (k - 1)], sn = w[2 * (k - 1) + 1];
                const uint64_t at = L * (out + static_cast<uint64_t>(s) * k);
                Lane<L>::store(yr + at, br[k] * c - bi[k] * sn);
                Lane<L>::store(yi + at, br[k] * sn + bi[k] * c);
            }
        }
    }
}

// The same stage for any other radix r: each bin a direct sum over the r
// points with the r-th roots of unity (cosines, then sines, in roots).
template <int L>
inline __attribute__((always_inline)) void stage_generic(uint32_t r, uint32_t m, uint32_t s,
                                                         const double *__restrict xr,
                                                         const double *__restrict xi, double *__restrict yr,
                                                         double *__restrict yi, const double *__restrict tw,
                                                         const double *__restrict roots)
{
    typedef typename Lane<L>::T T;
    for (uint32_t p = 0; p < m; ++p) {
        const double *w = tw + 2 * static_cast<uint64_t>(r - 1) * p;
        for (uint32_t q = 0; q < s; ++q) {
            const uint64_t out = q + static_cast<uint64_t>(s) * r * p;
            // Four bins at a time: four independent sums in flight, each
            // over the points in ascending order.
            for (uint32_t k0 = 0; k0 < r; k0 += 4) {
                const uint32_t ks = r - k0 < 4 ? r - k0 : 4;
                T sr[4] = {T{}, T{}, T{}, T{}}, si[4] = {T{}, T{}, T{}, T{}};
                uint32_t jk[4] = {0, 0, 0, 0};
                for (uint32_t j = 0; j < r; ++j) {
                    const uint64_t at =
                        L * (q + static_cast<uint64_t>(s) * (p + static_cast<uint64_t>(j) * m));
                    const T ar = Lane<L>::load(xr + at), ai = Lane<L>::load(xi + at);
                    for (uint32_t u = 0; u < 4; ++u) {
                        if (u >= ks) break;
                        const double c = roots[jk[u]], sn = roots[r + jk[u]];
                        sr[u] += ar * c - ai * sn;
                        si[u] += ar * sn + ai * c;
                        jk[u] += k0 + u;
                        if (jk[u] >= r) jk[u] -= r;
                    }
                }
                for (uint32_t u = 0; u < ks; ++u) {
                    const uint32_t k = k0 + u;
                    const uint64_t at = L * (out + static_cast<uint64_t>(s) * k);
                    if (k == 0) {
                        Lane<L>::store(yr + at, sr[u]);
                        Lane<L>::store(yi + at, si[u]);
                    } else {
                        const double c = w[2 * (k - 1)], sn = w[2 * (k - 1) + 1];
                        Lane<L>::store(yr + at, sr[u] * c - si[u] * sn);
                        Lane<L>::store(yi + at, sr[u] * sn + si[u] * c);
                    }
                }
            }
        }
    }
}

// Every stage, ping-ponging between (re, im) and work; the result lands in
// re, im. Compiled for the baseline and AVX2 through its two callers.
template <int L>
inline __attribute__((always_inline)) void run(uint32_t n, uint32_t stages, const uint32_t *radix,
                                               const double *twiddles, const uint64_t *twiddle_at,
                                               const double *roots, const uint64_t *root_at, double *re,
                                               double *im, double *work)
{
    double *xr = re, *xi = im;
    double *yr = work, *yi = work + static_cast<uint64_t>(L) * n;
    uint32_t s = 1;
    uint32_t len = n;
    for (uint32_t t = 0; t < stages; ++t) {
        const uint32_t r = radix[t];
        const uint32_t m = len / r;
        const double *tw = twiddles + twiddle_at[t];
        switch (r) {
        case 2: stage<2, L>(m, s, xr, xi, yr, yi, tw); break;
        case 3: stage<3, L>(m, s, xr, xi, yr, yi, tw); break;
        case 4: stage<4, L>(m, s, xr, xi, yr, yi, tw); break;
        case 5: stage<5, L>(m, s, xr, xi, yr, yi, tw); break;
        default: stage_generic<L>(r, m, s, xr, xi, yr, yi, tw, roots + root_at[t]); break;
        }
        double *tr = xr, *ti = xi;
        xr = yr;
        xi = yi;
        yr = tr;
        yi = ti;
        s *= r;
        len = m;
    }
    if (xr != re) {
        for (uint64_t i = 0; i < static_cast<uint64_t>(L) * n; ++i) {
            re[i] = xr[i];
            im[i] = xi[i];
        }
    }
}

VIRED_KERNEL void run1(uint32_t n, uint32_t stages, const uint32_t *radix, const double *twiddles,
                       const uint64_t *twiddle_at, const double *roots, const uint64_t *root_at, double *re,
                       double *im, double *work)
{
    run<1>(n, stages, radix, twiddles, twiddle_at, roots, root_at, re, im, work);
}

VIRED_KERNEL void run4(uint32_t n, uint32_t stages, const uint32_t *radix, const double *twiddles,
                       const uint64_t *twiddle_at, const double *roots, const uint64_t *root_at, double *re,
                       double *im, double *work)
{
    run<4>(n, stages, radix, twiddles, twiddle_at, roots, root_at, re, im, work);
}

}  // namespace

bool ComplexFft::init(uint32_t n)
{
    n_ = n;
    stages_ = 0;
    chirp_ = false;
    uint32_t largest = 1;
    for (uint32_t rest = n, f = 2; rest > 1;) {
        if (rest % f == 0) {
            largest = f;
            rest /= f;
        } else {
            ++f;
            if (static_cast<uint64_t>(f) * f > rest) f = rest;
        }
    }
    if (largest > kLargestButterfly) return init_chirp();
    // Fours first, then a two, threes, fives, and the other primes ascending.
    uint32_t rest = n;
    while (rest % 4 == 0) {
        radix_[stages_++] = 4;
        rest /= 4;
    }
    for (uint32_t f = 2; rest > 1;) {
        if (rest % f == 0) {
            radix_[stages_++] = f;
            rest /= f;
        } else {
            f = f == 2 ? 3 : f + 2;
            if (static_cast<uint64_t>(f) * f > rest) f = rest;
        }
    }
    uint64_t tw = 0, ro = 0;
    uint64_t len = n;
    for (uint32_t t = 0; t < stages_; ++t) {
        const uint32_t r = radix_[t];
        twiddle_at_[t] = tw;
        root_at_[t] = ro;
        tw += 2 * (len / r) * (r - 1);
        if (r > 5) ro += 2 * static_cast<uint64_t>(r);
        len /= r;
    }
    twiddles_.reset(alloc_array<double>(tw));
    roots_.reset(alloc_array<double>(ro));
    if (!twiddles_ || !roots_) return false;
    len = n;
    for (uint32_t t = 0; t < stages_; ++t) {
        const uint32_t r = radix_[t];
        const uint64_t m = len / r;
        double *w = twiddles_.get() + twiddle_at_[t];
        for (uint64_t p = 0; p < m; ++p) {
            for (uint32_t k = 1; k < r; ++k) {
                root(p * k, len, &w[2 * ((r - 1) * p + k - 1)], &w[2 * ((r - 1) * p + k - 1) + 1]);
            }
        }
        if (r > 5) {
            double *g = roots_.get() + root_at_[t];
            for (uint32_t j = 0; j < r; ++j) root(j, r, &g[j], &g[r + j]);
        }
        len = m;
    }
    return true;
}

bool ComplexFft::init_chirp()
{
    const uint32_t n = n_;
    chirp_ = true;
    m_ = 1;
    while (m_ < 2 * n - 1) m_ *= 2;
    const uint32_t m = m_;
    inner_.reset(new (std::nothrow) ComplexFft);
    chirp_table_.reset(alloc_array<double>(2 * static_cast<uint64_t>(n)));
    kernel_.reset(alloc_array<double>(2 * static_cast<uint64_t>(m)));
    HeapArray<double> work(alloc_array<double>(2 * static_cast<uint64_t>(m)));
    if (!inner_ || !chirp_table_ || !kernel_ || !work || !inner_->init(m)) return false;
    // exp(-i pi j^2 / n) = exp(-2 pi i (j^2 mod 2n) / 2n): the angle reduced exactly.
    for (uint64_t j = 0; j < n; ++j)
        root(j * j % (2 * static_cast<uint64_t>(n)), 2 * static_cast<uint64_t>(n), &chirp_table_[2 * j],
             &chirp_table_[2 * j + 1]);
    // The kernel: the conjugate chirp at 0 .. n-1 and, wrapped, at m-n+1 .. m-1.
    double *kr = kernel_.get(), *ki = kr + m;
    for (uint32_t j = 0; j < n; ++j) {
        kr[j] = chirp_table_[2 * j];
        ki[j] = -chirp_table_[2 * j + 1];
        if (j != 0) {
            kr[m - j] = kr[j];
            ki[m - j] = ki[j];
        }
    }
    inner_->forward(kr, ki, work.get());
    return true;
}

// X[k] = w_k sum_j (x_j w_j) conj(w_(k-j)), w_j = exp(-i pi j^2 / n): the
// convolution by products of transforms of m_ points, its inverse as the
// conjugate of the forward transform of the conjugate, over m_.
void ComplexFft::forward_chirp(double *re, double *im, double *work) const
{
    const uint32_t n = n_, m = m_;
    double *ar = work, *ai = work + m, *inner_work = work + 2 * static_cast<uint64_t>(m);
    const double *w = chirp_table_.get();
    for (uint32_t j = 0; j < n; ++j) {
        const double c = w[2 * j], s = w[2 * j + 1];
        ar[j] = re[j] * c - im[j] * s;
        ai[j] = re[j] * s + im[j] * c;
    }
    for (uint32_t j = n; j < m; ++j) {
        ar[j] = 0.0;
        ai[j] = 0.0;
    }
    inner_->forward(ar, ai, inner_work);
    const double *kr = kernel_.get(), *ki = kr + m;
    for (uint32_t j = 0; j < m; ++j) {
        const double xr = ar[j] * kr[j] - ai[j] * ki[j];
        const double xi = ar[j] * ki[j] + ai[j] * kr[j];
        ar[j] = xr;
        ai[j] = -xi;
    }
    inner_->forward(ar, ai, inner_work);
    const double scale = 1.0 / static_cast<double>(m);  // a power of two: exact
    for (uint32_t k = 0; k < n; ++k) {
        const double cr = ar[k] * scale, ci = -ai[k] * scale;
        const double c = w[2 * k], s = w[2 * k + 1];
        re[k] = cr * c - ci * s;
        im[k] = cr * s + ci * c;
    }
}

void ComplexFft::forward(double *re, double *im, double *work) const
{
    if (chirp_) {
        forward_chirp(re, im, work);
        return;
    }
    run1(n_, stages_, radix_, twiddles_.get(), twiddle_at_, roots_.get(), root_at_, re, im, work);
}

void ComplexFft::forward4(double *re, double *im, double *work) const
{
    run4(n_, stages_, radix_, twiddles_.get(), twiddle_at_, roots_.get(), root_at_, re, im, work);
}

bool RealPower::init(uint32_t n)
{
    n_ = n;
    if (n % 2 != 0) return fft_.init(n);
    const uint32_t half = n / 2;
    split_.reset(alloc_array<double>(2 * (static_cast<uint64_t>(half) + 1)));
    if (!split_) return false;
    for (uint32_t k = 0; k <= half; ++k) root(k, n, &split_[2 * k], &split_[2 * k + 1]);
    return fft_.init(half);
}

namespace {

// The split of the half-length transform into the real frame's bins:
// with Z the transform of z[i] = x[2i] + i x[2i+1], the even samples'
// transform is E = (Z[k] + conj Z[half-k]) / 2, the odd ones' O = (Z[k] -
// conj Z[half-k]) / 2i, and X[k] = E + w^k O with w = exp(-2 pi i / n).
template <int L>
inline __attribute__((always_inline)) typename Lane<L>::T split_power(const double *re, const double *im,
                                                                      uint32_t k, uint32_t half,
                                                                      const double *split)
{
    typedef typename Lane<L>::T T;
    const uint32_t a = k == half ? 0 : k;
    const uint32_t b = k == 0 ? 0 : half - k;
    const T zr = Lane<L>::load(re + L * a), zi = Lane<L>::load(im + L * a);
    const T cr = Lane<L>::load(re + L * b), ci = -Lane<L>::load(im + L * b);
    const T er = 0.5 * (zr + cr), ei = 0.5 * (zi + ci);
    // (Z - conj Z') / 2i = ((zi - ci) - i (zr - cr)) / 2.
    const T orr = 0.5 * (zi - ci), oi = -0.5 * (zr - cr);
    const double c = split[2 * k], sn = split[2 * k + 1];
    const T xr = er + (orr * c - oi * sn);
    const T xi = ei + (orr * sn + oi * c);
    return xr * xr + xi * xi;
}

// The four frames' bins; true when every one is finite (p - p is 0 for a
// finite p and NaN for any other).
VIRED_KERNEL bool split4(const double *re, const double *im, uint32_t half, const double *split,
                         double *const *power)
{
    v4d spill = {0.0, 0.0, 0.0, 0.0};
    for (uint32_t k = 0; k <= half; ++k) {
        const v4d p = split_power<4>(re, im, k, half, split);
        spill += p - p;
        for (int l = 0; l < 4; ++l) power[l][k] = p[l];
    }
    return spill[0] == 0.0 && spill[1] == 0.0 && spill[2] == 0.0 && spill[3] == 0.0;
}

// The same bins left in lanes: power[4 k + l] is bin k of frame l.
VIRED_KERNEL bool split4_lanes(const double *re, const double *im, uint32_t half, const double *split,
                               double *power)
{
    v4d spill = {0.0, 0.0, 0.0, 0.0};
    for (uint32_t k = 0; k <= half; ++k) {
        const v4d p = split_power<4>(re, im, k, half, split);
        spill += p - p;
        store4(power + 4 * static_cast<uint64_t>(k), p);
    }
    return spill[0] == 0.0 && spill[1] == 0.0 && spill[2] == 0.0 && spill[3] == 0.0;
}

}  // namespace

bool RealPower::compute(const double *x, double *power, double *work) const
{
    const uint32_t n = n_;
    bool all_finite = true;
    if (n % 2 != 0) {
        double *re = work, *im = work + n;
        for (uint32_t i = 0; i < n; ++i) {
            re[i] = x[i];
            im[i] = 0.0;
        }
        fft_.forward(re, im, work + 2 * static_cast<uint64_t>(n));
        for (uint32_t k = 0; k <= n / 2; ++k) {
            power[k] = re[k] * re[k] + im[k] * im[k];
            all_finite = all_finite && finite(power[k]);
        }
        return all_finite;
    }
    const uint32_t half = n / 2;
    double *re = work, *im = work + half;
    for (uint32_t i = 0; i < half; ++i) {
        re[i] = x[2 * i];
        im[i] = x[2 * i + 1];
    }
    fft_.forward(re, im, work + n);
    for (uint32_t k = 0; k <= half; ++k) {
        power[k] = split_power<1>(re, im, k, half, split_.get());
        all_finite = all_finite && finite(power[k]);
    }
    return all_finite;
}

bool RealPower::compute4(const double *const *x, double *const *power, double *work) const
{
    const uint32_t n = n_;
    if (!lanes()) {
        bool all_finite = true;
        for (int l = 0; l < 4; ++l) all_finite = compute(x[l], power[l], work) && all_finite;
        return all_finite;
    }
    const uint32_t half = n / 2;
    double *re = work, *im = work + 4 * static_cast<uint64_t>(half);
    for (uint32_t i = 0; i < half; ++i) {
        for (int l = 0; l < 4; ++l) {
            re[4 * i + l] = x[l][2 * i];
            im[4 * i + l] = x[l][2 * i + 1];
        }
    }
    return compute4_packed(re, im, power, work + 4 * static_cast<uint64_t>(n));
}

bool RealPower::compute4_lanes(double *re, double *im, double *power, double *work) const
{
    fft_.forward4(re, im, work);
    return split4_lanes(re, im, n_ / 2, split_.get(), power);
}

bool RealPower::compute4_packed(double *re, double *im, double *const *power, double *work) const
{
    fft_.forward4(re, im, work);
    return split4(re, im, n_ / 2, split_.get(), power);
}

}  // namespace frame
}  // namespace vired_detail
