// Blocks of frames, one frame per vector lane. Every vector operation below
// is the operation that the per-frame kernels (frame_kernels.cpp,
// transform.cpp) perform on one frame, applied to K frames at once; the
// operands of lane k all belong to frame k, so no lane sees another's values
// and each frame's bits are those of the plain loop. The build forbids
// contracting a multiply and an add.
#include "block_kernels.h"
#include "crmath.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vec4.h"

// The 4- and 8-lane variants exist for x86-64 alone; a baseline build and
// any other processor run 2 lanes (or the plain loop).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(VIRED_NO_MULTIVERSION)
#define VIRED_BLOCK_VARIANTS 1
#endif

namespace vired_detail {
namespace {

constexpr double kEnergyFloor = 1e-5;
constexpr uint32_t kMaxLanes = 8;
constexpr uint32_t kDctRows = 8;  // coefficients summed side by side
constexpr uint32_t kFilterGroup = 8;  // filters summed side by side

template <int K>
struct Lanes {
    typedef double V __attribute__((vector_size(8 * K)));
};

template <typename V>
inline __attribute__((always_inline)) V ld(const double *p)
{
    V v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
inline __attribute__((always_inline)) void st(double *p, V v)
{
    memcpy(p, &v, sizeof v);
}

// Every lane *p. GCC builds a 4-lane vector of one double with a duplicate
// and an insert, two shuffles on the pipes that also run the block's
// additions, however it is written; one broadcast from memory is a load
// alone (16 kHz, 4 lanes: 0.96x the time per frame). Clang emits the
// broadcast from the plain form, and rejects a 256-bit operand in a
// function that is not itself built for AVX.
template <typename V>
inline __attribute__((always_inline)) V splat(const double *p)
{
#if defined(VIRED_BLOCK_VARIANTS) && !defined(__clang__)
    if constexpr (sizeof(V) == 4 * sizeof *p) {
        V v;
        __asm__("vbroadcastsd {%1, %0|%0, %1}" : "=x"(v) : "m"(*p));
        return v;
    }
#endif
    V v;
#pragma GCC unroll 16
    for (unsigned k = 0; k < sizeof v / sizeof *p; ++k) v[k] = *p;
    return v;
}

// Rows r[0] .. r[K-1] become columns: lane k of r[t] is element t of row k.
inline __attribute__((always_inline)) void transpose(Lanes<2>::V *r)
{
    typedef Lanes<2>::V V;
    const V a = r[0], b = r[1];
    r[0] = __builtin_shufflevector(a, b, 0, 2);
    r[1] = __builtin_shufflevector(a, b, 1, 3);
}

inline __attribute__((always_inline)) void transpose(Lanes<4>::V *r)
{
    typedef Lanes<4>::V V;
    const V lo01 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
    const V hi01 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
    const V lo23 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
    const V hi23 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
    r[0] = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
    r[2] = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
    r[3] = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
}

inline __attribute__((always_inline)) void transpose(Lanes<8>::V *r)
{
    typedef Lanes<8>::V V;
    V a[8], b[8];
#pragma GCC unroll 16
    for (int i = 0; i < 8; i += 2) {
        a[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        a[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 8; i += 4) {
#pragma GCC unroll 16
        for (int j = 0; j < 2; ++j) {
            b[i + j] = __builtin_shufflevector(a[i + j], a[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            b[i + j + 2] = __builtin_shufflevector(a[i + j], a[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    }
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) {
        r[j] = __builtin_shufflevector(b[j], b[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[j + 4] = __builtin_shufflevector(b[j], b[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// A butterfly of the decimation in frequency with the twiddle (c, s).
// The zero-angle twiddle (1, 0) and the quarter turn (0, 1) drop their
// multiplications by 1.0 only: 1.0 * t is t, bit for bit, for every t that
// is not a signalling NaN, and t, a difference, never is one. The products
// with 0.0 stay, since 0 * inf and 0 * NaN are NaN and 0 * -t is -0.0.
enum Twiddle { kGeneral, kOne, kQuarter };

template <Twiddle W, typename V>
inline __attribute__((always_inline)) void butterfly(V &xa, V &ya, V &xb, V &yb, V c, V s)
{
    const V t1 = xa - xb;
    const V t2 = ya - yb;
    xa = xa + xb;
    ya = ya + yb;
    if (W == kGeneral) {
        xb = c * t1 + s * t2;
        yb = c * t2 - s * t1;
    } else if (W == kOne) {
        const V zero = {};
        xb = t1 + zero * t2;
        yb = t2 - zero * t1;
    } else {
        const V zero = {};
        xb = zero * t1 + t2;
        yb = zero * t2 - t1;
    }
}

struct KernelArgs {
    const double *const *windows;  // kMaxLanes entries, absent lanes repeat a present one
    double prior[kMaxLanes];
    uint32_t count;        // frames present
    uint32_t transformed;  // min(frame_length, fft_order)
    uint32_t half;
    double emphasis;
    const double *hamming;
    const double *twiddles;
    bool trivial;
    const double *split_cos;
    const double *split_sin;
    const uint32_t *position;
    bool sparse;
    const uint32_t *group_start;  // kFilterGroup per group: each filter's first bin
    const uint32_t *group_length;
    const uint64_t *group_offset;
    const double *group_weights;  // per group, bin-major rows of kFilterGroup weights
    const double *dense;
    uint32_t filter_count;
    const double *dct;  // filter-major, rows of dct_stride coefficients
    uint32_t dct_stride;
    uint32_t mfcc_size;
    bool log_energies;
    double *work;
    double *out;
};

template <int K, Twiddle A, Twiddle B, Twiddle C>
inline __attribute__((always_inline)) void stage_pair_column(double *x, double *y, uint32_t m, uint32_t h,
                                                             uint32_t j, const double *ca, const double *sa,
                                                             const double *cb, const double *sb)
{
    typedef typename Lanes<K>::V V;
    const uint32_t q = h / 2;
    const V ca0 = splat<V>(ca + j), sa0 = splat<V>(sa + j);
    const V ca1 = splat<V>(ca + q + j), sa1 = splat<V>(sa + q + j);
    const V cb0 = splat<V>(cb + j), sb0 = splat<V>(sb + j);
    for (uint32_t base = 0; base < m; base += 2 * h) {
        double *x0 = x + static_cast<uint64_t>(base + j) * K, *x1 = x0 + q * K, *x2 = x0 + h * K,
               *x3 = x2 + q * K;
        double *y0 = y + static_cast<uint64_t>(base + j) * K, *y1 = y0 + q * K, *y2 = y0 + h * K,
               *y3 = y2 + q * K;
        V a0x = ld<V>(x0), a1x = ld<V>(x1), a2x = ld<V>(x2), a3x = ld<V>(x3);
        V a0y = ld<V>(y0), a1y = ld<V>(y1), a2y = ld<V>(y2), a3y = ld<V>(y3);
        butterfly<A>(a0x, a0y, a2x, a2y, ca0, sa0);
        butterfly<B>(a1x, a1y, a3x, a3y, ca1, sa1);
        butterfly<C>(a0x, a0y, a1x, a1y, cb0, sb0);
        butterfly<C>(a2x, a2y, a3x, a3y, cb0, sb0);
        st(x0, a0x);
        st(x1, a1x);
        st(x2, a2x);
        st(x3, a3x);
        st(y0, a0y);
        st(y1, a1y);
        st(y2, a2y);
        st(y3, a3y);
    }
}

// Two consecutive general stages, spans 2h and h: each element meets the
// same two butterflies, in the same order, as in two separate passes.
template <int K>
inline __attribute__((always_inline)) void stage_pair(double *x, double *y, uint32_t m, uint32_t h,
                                                      const double *ca, const double *sa, const double *cb,
                                                      const double *sb, bool trivial)
{
    const uint32_t q = h / 2;
    for (uint32_t j = 0; j < q; ++j) {
        if (trivial && j == 0) {
            // Twiddle 0 of both stages and twiddle h/2 of the first.
            stage_pair_column<K, kOne, kQuarter, kOne>(x, y, m, h, j, ca, sa, cb, sb);
        } else if (trivial && 2 * j == q) {
            // Twiddle q/2 of the second stage, a quarter turn.
            stage_pair_column<K, kGeneral, kGeneral, kQuarter>(x, y, m, h, j, ca, sa, cb, sb);
        } else {
            stage_pair_column<K, kGeneral, kGeneral, kGeneral>(x, y, m, h, j, ca, sa, cb, sb);
        }
    }
}

// Three consecutive general stages, spans 2h, h and h/2 (h a multiple of
// four), on the eight elements j + t h/4 of each group: the first stage
// pairs t with t + 4 (twiddles j + t h/4 of its table), the second t with
// t + 2 within each half (twiddles j and j + h/4), the third t with t + 1
// (twiddle j). Each element meets the same three butterflies, in the same
// order, as in three passes; the multiplications by 1.0 stay (1.0 * t is t),
// so the bits are those of the trivial twiddles' shortcuts too.
template <int K>
inline __attribute__((always_inline)) void stage_triple(double *x, double *y, uint32_t m, uint32_t h,
                                                        const double *ta, const double *tb, const double *tc)
{
    typedef typename Lanes<K>::V V;
    const uint32_t e = h / 4;  // the distance between the eight elements
    const double *ca = ta, *sa = ta + h, *cb = tb, *sb = tb + h / 2, *cc = tc, *sc = tc + e;
    for (uint32_t j = 0; j < e; ++j) {
        for (uint32_t base = 0; base < m; base += 2 * h) {
            double *xs[8], *ys[8];
            V vx[8], vy[8];
#pragma GCC unroll 8
            for (int t = 0; t < 8; ++t) {
                xs[t] = x + (static_cast<uint64_t>(base + j) + static_cast<uint64_t>(t) * e) * K;
                ys[t] = y + (static_cast<uint64_t>(base + j) + static_cast<uint64_t>(t) * e) * K;
                vx[t] = ld<V>(xs[t]);
                vy[t] = ld<V>(ys[t]);
            }
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t) {
                butterfly<kGeneral>(vx[t], vy[t], vx[t + 4], vy[t + 4], splat<V>(ca + j + t * e),
                                    splat<V>(sa + j + t * e));
            }
#pragma GCC unroll 2
            for (int t = 0; t < 2; ++t) {
                const V c = splat<V>(cb + j + t * e), s = splat<V>(sb + j + t * e);
                butterfly<kGeneral>(vx[t], vy[t], vx[t + 2], vy[t + 2], c, s);
                butterfly<kGeneral>(vx[t + 4], vy[t + 4], vx[t + 6], vy[t + 6], c, s);
            }
            const V c = splat<V>(cc + j), s = splat<V>(sc + j);
#pragma GCC unroll 4
            for (int t = 0; t < 8; t += 2) butterfly<kGeneral>(vx[t], vy[t], vx[t + 1], vy[t + 1], c, s);
#pragma GCC unroll 8
            for (int t = 0; t < 8; ++t) {
                st(xs[t], vx[t]);
                st(ys[t], vy[t]);
            }
        }
    }
}

template <int K, Twiddle A>
inline __attribute__((always_inline)) void stage_column(double *x, double *y, uint32_t m, uint32_t lmx,
                                                        uint32_t j, const double *c, const double *s)
{
    typedef typename Lanes<K>::V V;
    const V cv = splat<V>(c), sv = splat<V>(s);
    for (uint32_t base = 0; base < m; base += 2 * lmx) {
        double *xa = x + static_cast<uint64_t>(base + j) * K, *xb = xa + lmx * K;
        double *ya = y + static_cast<uint64_t>(base + j) * K, *yb = ya + lmx * K;
        V ax = ld<V>(xa), bx = ld<V>(xb), ay = ld<V>(ya), by = ld<V>(yb);
        butterfly<A>(ax, ay, bx, by, cv, sv);
        st(xa, ax);
        st(xb, bx);
        st(ya, ay);
        st(yb, by);
    }
}

template <int K>
inline __attribute__((always_inline)) void stage(double *x, double *y, uint32_t m, uint32_t lmx,
                                                 const double *c, const double *s, bool trivial)
{
    for (uint32_t j = 0; j < lmx; ++j) {
        if (trivial && j == 0) {
            stage_column<K, kOne>(x, y, m, lmx, j, c + j, s + j);
        } else if (trivial && 2 * j == lmx) {
            stage_column<K, kQuarter>(x, y, m, lmx, j, c + j, s + j);
        } else {
            stage_column<K, kGeneral>(x, y, m, lmx, j, c + j, s + j);
        }
    }
}

// Spans 4 and 2 on each group of four elements, in place.
template <int K, bool Trivial>
inline __attribute__((always_inline)) void last_stages(double *x, double *y, uint32_t m, const double *c,
                                                       const double *s)
{
    typedef typename Lanes<K>::V V;
    const V c0 = splat<V>(c), c1 = splat<V>(c + 1), s0 = splat<V>(s), s1 = splat<V>(s + 1);
    for (uint32_t g = 0; g < m; g += 4) {
        double *xg = x + static_cast<uint64_t>(g) * K, *yg = y + static_cast<uint64_t>(g) * K;
        V x0 = ld<V>(xg), x1 = ld<V>(xg + K), x2 = ld<V>(xg + 2 * K), x3 = ld<V>(xg + 3 * K);
        V y0 = ld<V>(yg), y1 = ld<V>(yg + K), y2 = ld<V>(yg + 2 * K), y3 = ld<V>(yg + 3 * K);
        // Span 4: (0, 2) with twiddle 0, (1, 3) with twiddle 1.
        butterfly<Trivial ? kOne : kGeneral>(x0, y0, x2, y2, c0, s0);
        butterfly<Trivial ? kQuarter : kGeneral>(x1, y1, x3, y3, c1, s1);
        // Span 2: no multiplication.
        st(xg, x0 + x1);
        st(xg + K, x0 - x1);
        st(xg + 2 * K, x2 + x3);
        st(xg + 3 * K, x2 - x3);
        st(yg, y0 + y1);
        st(yg + K, y0 - y1);
        st(yg + 2 * K, y2 + y3);
        st(yg + 3 * K, y2 - y3);
    }
}

// The stages from span lix down (lix >= 4) on `size` elements, a multiple of
// lix; tw points at the twiddles of the stage of span lix.
template <int K>
inline __attribute__((always_inline)) void stages_from(double *x, double *y, uint32_t size, uint32_t lix,
                                                       const double *tw, bool trivial)
{
    for (; lix > 4 && lix / 2 > 4; lix /= 4) {
        const uint32_t h = lix / 2;
        const double *next = tw + lix;
        stage_pair<K>(x, y, size, h, tw, tw + h, next, next + h / 2, trivial);
        tw = next + h;
    }
    if (lix > 4) {
        const uint32_t lmx = lix / 2;
        stage<K>(x, y, size, lmx, tw, tw + lmx, trivial);
        tw += lix;
    }
    if (trivial) {
        last_stages<K, true>(x, y, size, tw, tw + 2);
    } else {
        last_stages<K, false>(x, y, size, tw, tw + 2);
    }
}

// The transform's groups of at most this many elements per lane are
// finished one after the other, every remaining stage in turn, while their
// real and imaginary parts (32 KB) stay in the first- and second-level
// caches; only the stages of wider spans pass over the whole block (groups
// of 16 KB took more of those passes and ran slower: 4096 points in 4
// lanes, 0.80x the plain loop's time against 0.75x). A block of 2048-point
// frames is 64 KB in 4 lanes, 128 KB in 8: stage after stage over all of it,
// each pass came from the second level, and the 4- and 8-lane kernels ran
// slower than the plain loop, whose one frame fits the first. Each group's
// butterflies take the same inputs whatever the order of the groups, so the
// bits are those of stage after stage.
constexpr uint32_t kGroupDoubles = 2048;

template <int K>
inline __attribute__((always_inline)) void transform(double *x, double *y, uint32_t m, const double *tw,
                                                     bool trivial)
{
    const uint32_t leaf = kGroupDoubles / K;
    uint32_t lix = m;
    while (lix > leaf) {
        const uint32_t h = lix / 2;
        // As few passes as the stages allow: three stages at a time while
        // three or more than four remain, else two (one stage left would
        // cost a pass of its own; the groups are then half as wide).
        const uint32_t ratio = lix / leaf;
        if (ratio >= 8 && ratio != 16) {
            const double *tb = tw + lix, *tc = tb + h;
            stage_triple<K>(x, y, m, h, tw, tb, tc);
            tw = tc + h / 2;
            lix /= 8;
        } else {
            const double *next = tw + lix;
            stage_pair<K>(x, y, m, h, tw, tw + h, next, next + h / 2, trivial);
            tw = next + h;
            lix /= 4;
        }
    }
    for (uint32_t base = 0; base < m; base += lix) {
        const uint64_t at = static_cast<uint64_t>(base) * K;
        stages_from<K>(x + at, y + at, lix, lix, tw, trivial);
    }
}

template <typename V>
inline __attribute__((always_inline)) V split_bin(V xk, V yk, V xq, V yq, V c, V s)
{
    const V yt = yk + yq;
    const V xt = xk - xq;
    const V re = ((xk + xq) + c * yt - s * xt) * 0.5;
    const V im = ((yq - yk) + s * yt + c * xt) * 0.5;
    const V im_lower = -im;
    return re * re + im_lower * im_lower;
}

// Bins k and m - k of the split step and their squared magnitudes (one bin
// when k is m/2), each added to the lanes' side sum.
template <int K>
inline __attribute__((always_inline)) void split_pair(const double *x, const double *y, const uint32_t *pos,
                                                      const double *cs, const double *sn, double *power,
                                                      uint32_t m, uint32_t k, typename Lanes<K>::V &total)
{
    typedef typename Lanes<K>::V V;
    const uint32_t q = m - k;
    const uint64_t pk = static_cast<uint64_t>(pos[k]) * K, pq = static_cast<uint64_t>(pos[q]) * K;
    const V xk = ld<V>(x + pk), yk = ld<V>(y + pk), xq = ld<V>(x + pq), yq = ld<V>(y + pq);
    const V lower = split_bin(xk, yk, xq, yq, splat<V>(cs + k), splat<V>(sn + k));
    st(power + static_cast<uint64_t>(k) * K, lower);
    total = total + lower;
    if (q != k) {
        const V upper = split_bin(xq, yq, xk, yk, splat<V>(cs + q), splat<V>(sn + q));
        st(power + static_cast<uint64_t>(q) * K, upper);
        total = total + upper;
    }
}

// The DCT for R coefficients from i0 on, side by side, each summed over the
// filters in ascending order, then divided by the number of filters.
template <int K, int R>
inline __attribute__((always_inline)) void dct_rows(const KernelArgs &a, const double *logs, uint32_t i0)
{
    typedef typename Lanes<K>::V V;
    const uint32_t fbs = a.filter_count;
    V acc[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) acc[r] = V{};
    for (uint32_t j = 0; j < fbs; ++j) {
        const V l = ld<V>(logs + static_cast<uint64_t>(j) * K);
        const double *d = a.dct + static_cast<uint64_t>(j) * a.dct_stride + i0;
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) acc[r] = acc[r] + d[r] * l;
    }
    const double divisor = static_cast<double>(fbs);
    const uint32_t mfcc = a.mfcc_size;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        const V c = acc[r] / divisor;
        for (uint32_t k = 0; k < a.count; ++k)
            a.out[static_cast<uint64_t>(k) * mfcc + i0 + r] = result_value(c[k]);
    }
}

// Floored natural logarithms of the energies of `count` lanes, in place:
// energy[j K + k] for filter j of frame k. The block's one logarithm site.
template <int K>
inline __attribute__((always_inline)) void floored_logs(double *energy, uint32_t filters, uint32_t count)
{
    // Floored natural logarithms, in the correctly rounded log's vector
    // lanes: an energy below the floor takes the floor, whose log is the
    // plan's log_floor (the same correctly rounded value); the strict
    // comparison lets a NaN energy through as NaN.
    for (uint32_t j = 0; j < filters; ++j) {
        double *ej = energy + static_cast<uint64_t>(j) * K;
        for (uint32_t k = 0; k < count; ++k) ej[k] = ej[k] < kEnergyFloor ? kEnergyFloor : ej[k];
        if (count < K) crm::log_array(ej, ej, count);
    }
    if (count == K) crm::log_array(energy, energy, static_cast<size_t>(filters) * K);
}

template <int K>
inline __attribute__((always_inline)) void block_body(const KernelArgs &a)
{
    typedef typename Lanes<K>::V V;
    const uint32_t m = a.half;
    const uint64_t mk = static_cast<uint64_t>(m) * K;
    double *const x = a.work;
    double *const y = x + mk + kBlockGap;
    double *const power = y + mk + kBlockGap;
    double *const energy = power + mk + K + kBlockGap;

    // Pre-emphasis and the window, lane k from frame k's samples: K samples
    // of each frame are loaded as rows and transposed into lane order. Even
    // positions become the real parts, odd ones the imaginary parts.
    {
        const double e = a.emphasis;
        // The rows and the window in locals: each store below may alias
        // anything (memcpy), and the compiler read them again after every
        // one from KernelArgs.
        const double *w[K];
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) w[k] = a.windows[k];
        const double *const hamming = a.hamming;
        const uint32_t cnt = a.transformed;
        V prev = ld<V>(a.prior);
        uint32_t n = 0;
        for (; n + K <= cnt; n += K) {
            V r[K];
#pragma GCC unroll 16
            for (int k = 0; k < K; ++k) r[k] = ld<V>(w[k] + n);
            transpose(r);
#pragma GCC unroll 16
            for (int t = 0; t < K; t += 2) {
                const V w0 = (r[t] - prev * e) * splat<V>(hamming + n + t);
                const V w1 = (r[t + 1] - r[t] * e) * splat<V>(hamming + n + t + 1);
                prev = r[t + 1];
                st(x + static_cast<uint64_t>((n + t) / 2) * K, w0);
                st(y + static_cast<uint64_t>((n + t) / 2) * K, w1);
            }
        }
        for (; n < cnt; ++n) {
            V r;
#pragma GCC unroll 16
            for (int k = 0; k < K; ++k) r[k] = w[k][n];
            const V v = (r - prev * e) * hamming[n];
            prev = r;
            st((n % 2 == 0 ? x : y) + static_cast<uint64_t>(n / 2) * K, v);
        }
        // The window is followed by zeros up to the transform's length: the
        // even positions from n on in x, the odd ones in y.
        const V zero = {};
        for (uint32_t i = (n + 1) / 2; i < m; ++i) st(x + static_cast<uint64_t>(i) * K, zero);
        for (uint32_t i = n / 2; i < m; ++i) st(y + static_cast<uint64_t>(i) * K, zero);
    }

    // The half-length transform in place: the widest stages over the whole
    // block, then each cached group through the rest. Bin k then stands at
    // position[k].
    if (m >= 4) {
        transform<K>(x, y, m, a.twiddles, a.trivial);
    } else if (m == 2) {
        const V x0 = ld<V>(x), x1 = ld<V>(x + K), y0 = ld<V>(y), y1 = ld<V>(y + K);
        st(x, x0 + x1);
        st(x + K, x0 - x1);
        st(y, y0 + y1);
        st(y + K, y0 - y1);
    }

    // The split step and the squared magnitudes; bins k and m - k share
    // their four inputs. A lane's bins are summed on the side: the sum is
    // finite when every bin is (an overflow of the sum only sends a finite
    // block down the full product, which gives the same bits).
    V total = {};
    {
        const uint32_t *pos = a.position;
        const V x0 = ld<V>(x), y0 = ld<V>(y);
        const V re0 = x0 + y0;
        const V reh = x0 - y0;
        const V imh = {};
        const V p0 = re0 * re0, ph = reh * reh + imh * imh;
        st(power, p0);
        st(power + mk, ph);
        total = p0 + ph;
        // Bins k and m/2 - k side by side: their partners m - k and
        // m/2 + k stand right after them (the bit reversal of m/2 + j is
        // that of j plus one), so the four loads take two whole lines of
        // the transform wherever it stands, instead of four half lines.
        for (uint32_t k = 1; 4 * k < m; ++k) {
            split_pair<K>(x, y, pos, a.split_cos, a.split_sin, power, m, k, total);
            split_pair<K>(x, y, pos, a.split_cos, a.split_sin, power, m, m / 2 - k, total);
        }
        if (m >= 4) split_pair<K>(x, y, pos, a.split_cos, a.split_sin, power, m, m / 4, total);
        if (m >= 2) split_pair<K>(x, y, pos, a.split_cos, a.split_sin, power, m, m / 2, total);
    }
    const V zero_if_finite = total - total;
    bool finite = true;
#pragma GCC unroll 16
    for (int k = 0; k < K; ++k) finite = finite && zero_if_finite[k] == 0.0;

    // Filter energies: each filter over its run of non-zero weights when
    // every bin of every lane is finite (a zero weight then adds +0 to a sum
    // that is +0 or positive, changing nothing); otherwise the full product
    // over every bin, through which an infinite or NaN bin reaches every
    // filter (0 * inf is NaN).
    const uint32_t fbs = a.filter_count;
    if (a.sparse && finite) {
        // kFilterGroup filters side by side, each over the same number of
        // bins, its run padded with zero weights (the group's longest run):
        // independent sums that the processor overlaps, and one loop per
        // group instead of one per filter.
        for (uint32_t g0 = 0; g0 < fbs; g0 += kFilterGroup) {
            const uint32_t *start = a.group_start + g0;
            const double *wg = a.group_weights + a.group_offset[g0 / kFilterGroup];
            const double *p[kFilterGroup];
            V acc[kFilterGroup];
#pragma GCC unroll 8
            for (uint32_t f = 0; f < kFilterGroup; ++f) {
                p[f] = power + static_cast<uint64_t>(start[f]) * K;
                acc[f] = V{};
            }
            const uint32_t length = a.group_length[g0 / kFilterGroup];
            for (uint32_t i = 0; i < length; ++i) {
#pragma GCC unroll 8
                for (uint32_t f = 0; f < kFilterGroup; ++f)
                    acc[f] = acc[f] + wg[static_cast<uint64_t>(i) * kFilterGroup + f] *
                                          ld<V>(p[f] + static_cast<uint64_t>(i) * K);
            }
#pragma GCC unroll 8
            for (uint32_t f = 0; f < kFilterGroup; ++f) {
                if (g0 + f < fbs) st(energy + static_cast<uint64_t>(g0 + f) * K, acc[f]);
            }
        }
    } else {
        for (uint32_t j = 0; j < fbs; ++j) {
            V acc = {};
            for (uint32_t b = 0; b <= m; ++b) {
                acc = acc + a.dense[static_cast<uint64_t>(b) * fbs + j] *
                                ld<V>(power + static_cast<uint64_t>(b) * K);
            }
            st(energy + static_cast<uint64_t>(j) * K, acc);
        }
    }

    const uint32_t count = a.count;
    floored_logs<K>(energy, fbs, count);
    if (a.log_energies) {
        for (uint32_t k = 0; k < count; ++k) {
            double *row = a.out + static_cast<uint64_t>(k) * fbs;
            for (uint32_t j = 0; j < fbs; ++j)
                row[j] = result_value(energy[static_cast<uint64_t>(j) * K + k]);
        }
        return;
    }

    // The DCT: kDctRows coefficients side by side, each summed over the
    // filters in ascending order, then divided by the number of filters.
    const uint32_t mfcc = a.mfcc_size;
    for (uint32_t i0 = 0; i0 < mfcc; i0 += kDctRows) {
        switch (mfcc - i0 >= kDctRows ? kDctRows : mfcc - i0) {
        case 8: dct_rows<K, 8>(a, energy, i0); break;
        case 7: dct_rows<K, 7>(a, energy, i0); break;
        case 6: dct_rows<K, 6>(a, energy, i0); break;
        case 5: dct_rows<K, 5>(a, energy, i0); break;
        case 4: dct_rows<K, 4>(a, energy, i0); break;
        case 3: dct_rows<K, 3>(a, energy, i0); break;
        case 2: dct_rows<K, 2>(a, energy, i0); break;
        default: dct_rows<K, 1>(a, energy, i0); break;
        }
    }
}

#ifdef VIRED_BLOCK_VARIANTS
__attribute__((target("avx512f"))) void block8(const KernelArgs &a) { block_body<8>(a); }
__attribute__((target("avx2"))) void block4(const KernelArgs &a) { block_body<4>(a); }
#endif
void block2(const KernelArgs &a) { block_body<2>(a); }

bool is_exactly(double v, double want) { return memcmp(&v, &want, sizeof v) == 0; }

}  // namespace

uint32_t block_lanes_available()
{
#ifdef VIRED_BLOCK_VARIANTS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return 8;
    if (__builtin_cpu_supports("avx2")) return 4;
#endif
    return 2;
}

uint32_t block_lanes_requested(uint32_t fft_order)
{
    const uint32_t available = block_lanes_available();
    // Two lanes run slower than the plain loop's vectors within a frame
    // (measured on x86-64 without AVX2), so they are taken only on request.
    uint32_t lanes = available >= 4 ? available : 1;
    const char *want = getenv("VIRED_KERNELS");
    if (want == nullptr || *want == '\0') {
        // A block's transform (real and imaginary parts of every lane) of
        // more than 256 KB leaves the second-level cache to the passes over
        // it, and the blocks ran slower than one frame at a time (16384
        // points in 4 lanes, 512 KB: 1.04-1.07x the plain loop's time; 8192
        // points, 256 KB: 0.87x). Narrower blocks then, and the plain loop
        // below 4 lanes.
        constexpr uint64_t kLongestBlockBytes = 256 * 1024;
        while (lanes >= 4 && uint64_t{fft_order} * lanes * sizeof(double) > kLongestBlockBytes) lanes /= 2;
        return lanes >= 4 ? lanes : 1;
    }
    if (strcmp(want, "plain") == 0) {
        lanes = 1;
    } else if (strcmp(want, "sse2") == 0) {
        lanes = 2;
    } else if (strcmp(want, "avx2") == 0) {
        lanes = 4;
    } else if (strcmp(want, "avx512") == 0) {
        lanes = 8;
    }
    return lanes < available ? lanes : available;
}

bool FrameBlocks::init(const BlockTables &tables, uint32_t lanes)
{
    t_ = tables;
    const uint32_t available = block_lanes_available();
    if (lanes > available) lanes = available;
    lanes_ = lanes >= 8 ? 8 : lanes >= 4 ? 4 : lanes >= 2 ? 2 : 1;
    columns_ = t_.log_energies ? t_.filter_bank_size : t_.mfcc_size;
    half_ = t_.fft_order / 2;
    filters_n_ = half_ + 1;
    const uint32_t m = half_;
    const uint64_t fbs = t_.filter_bank_size;
    if (lanes_ == 1) return true;

    // The transform's twiddles, per general stage (spans m .. 4), read from
    // the table built for m with stride 2^t: the cosine at m/4 + j 2^t, the
    // sine at j 2^t.
    uint64_t twiddle_count = 0;
    for (uint32_t lix = m; lix > 3; lix /= 2) twiddle_count += lix;
    twiddles_.reset(alloc_array<double>(twiddle_count));
    split_.reset(alloc_array<double>(2 * static_cast<uint64_t>(m)));
    position_.reset(alloc_array<uint32_t>(m));
    if (!twiddles_ || !split_ || !position_) return false;
    trivial_ = true;
    double *tw = twiddles_.get();
    uint64_t lf = 1;
    for (uint32_t lix = m; lix > 3; lix /= 2, lf *= 2) {
        const uint32_t lmx = lix / 2;
        for (uint32_t j = 0; j < lmx; ++j) {
            tw[j] = t_.sin_table_half[m / 4 + j * lf];
            tw[lmx + j] = t_.sin_table_half[j * lf];
        }
        // The kernels drop the multiplications by 1.0 of these twiddles.
        trivial_ = trivial_ && is_exactly(tw[0], 1.0) && is_exactly(tw[lmx], 0.0) &&
                   is_exactly(tw[lmx / 2], 0.0) && is_exactly(tw[lmx + lmx / 2], 1.0);
        tw += lix;
    }
    double *split_cos = split_.get();
    double *split_sin = split_cos + m;
    for (uint32_t k = 1; k < m; ++k) {
        split_cos[k] = t_.sin_table_full[t_.fft_order / 4 + k];
        split_sin[k] = t_.sin_table_full[k];
    }
    // After the in-place transform bin k stands at the bit reversal of k:
    // rev(2k) = rev(k) / 2 and rev(2k + 1) = rev(2k) + m / 2.
    position_[0] = 0;
    for (uint32_t k = 1; k < m; ++k)
        position_[k] = (k % 2 == 0) ? position_[k / 2] / 2 : position_[k - 1] + m / 2;

    // Each filter's run: its first to its last non-zero weight. A run may
    // stand for the whole column only when every weight is finite and not
    // negative; otherwise every frame takes the full product.
    HeapArray<uint32_t> run_first(alloc_array<uint32_t>(fbs));
    HeapArray<uint32_t> run_end(alloc_array<uint32_t>(fbs));
    if (!run_first || !run_end) return false;
    sparse_ = true;
    for (uint64_t j = 0; j < fbs; ++j) {
        // Only a column's run can hold anything but 0.0.
        const uint64_t from = t_.runs != nullptr ? t_.runs[j].first : 0;
        const uint64_t to = t_.runs != nullptr ? t_.runs[j].end : filters_n_;
        run_first[j] = UINT32_MAX;
        for (uint64_t i = from; i < to; ++i) {
            const double w = t_.filters[i * fbs + j];
            if (!(w >= 0.0) || w - w != 0.0) sparse_ = false;
            if (w != 0.0) {
                if (run_first[j] == UINT32_MAX) run_first[j] = static_cast<uint32_t>(i);
                run_end[j] = static_cast<uint32_t>(i + 1);
            }
        }
        if (run_first[j] == UINT32_MAX) run_first[j] = run_end[j] = 0;
    }
    // Groups of kFilterGroup filters (the last padded with empty ones, whose
    // sums are not kept), each filter's run padded with zero weights to the
    // group's longest, after its run or, at the top of the spectrum, before
    // it. With finite weights not negative and finite bins, a zero weight
    // adds +0 to a sum that is +0 or positive, so the sums keep their bits.
    const uint64_t groups = (fbs + kFilterGroup - 1) / kFilterGroup;
    group_start_.reset(alloc_array<uint32_t>(groups * kFilterGroup));
    group_length_.reset(alloc_array<uint32_t>(groups));
    group_offset_.reset(alloc_array<uint64_t>(groups));
    if (!group_start_ || !group_length_ || !group_offset_) return false;
    uint64_t total = 0;
    for (uint64_t g = 0; g < groups; ++g) {
        uint32_t length = 0;
        for (uint64_t j = g * kFilterGroup; j < fbs && j < (g + 1) * kFilterGroup; ++j) {
            if (run_end[j] - run_first[j] > length) length = run_end[j] - run_first[j];
        }
        group_length_[g] = length;
        group_offset_[g] = total;
        total += uint64_t{length} * kFilterGroup;
        for (uint64_t f = 0; f < kFilterGroup; ++f) {
            const uint64_t j = g * kFilterGroup + f;
            uint32_t first = j < fbs ? run_first[j] : 0;
            if (first + length > filters_n_) first = filters_n_ - length;
            group_start_[j] = first;
        }
    }
    group_weights_.reset(alloc_array<double>(total > 0 ? total : 1));
    if (!group_weights_) return false;
    for (uint64_t g = 0; g < groups; ++g) {
        for (uint64_t f = 0; f < kFilterGroup; ++f) {
            const uint64_t j = g * kFilterGroup + f;
            for (uint32_t i = 0; i < group_length_[g]; ++i) {
                const uint32_t b = group_start_[j] + i;
                const bool in_run = j < fbs && b >= run_first[j] && b < run_end[j];
                group_weights_[group_offset_[g] + uint64_t{i} * kFilterGroup + f] =
                    in_run ? t_.filters[b * fbs + j] : 0.0;
            }
        }
    }

    // The DCT filter-major, each row padded with zeros to a whole group.
    const uint64_t stride = (static_cast<uint64_t>(t_.mfcc_size) + kDctRows - 1) / kDctRows * kDctRows;
    dct_stride_ = static_cast<uint32_t>(stride);
    if (!t_.log_energies) {
        dct_.reset(alloc_array<double>(stride * fbs));
        if (!dct_) return false;
        for (uint64_t i = 0; i < t_.mfcc_size; ++i) {
            for (uint64_t j = 0; j < fbs; ++j) dct_[j * stride + i] = t_.s2dct[i * fbs + j];
        }
    }
    return true;
}

uint64_t block_work_doubles(uint32_t half, uint32_t filters, uint32_t lanes)
{
    // The transform's input and output, the power spectrum, the energies,
    // a gap after each of the first three, and room to start on a line.
    return (2 * static_cast<uint64_t>(half) + half + 1 + filters) * lanes + 3 * uint64_t{kBlockGap} +
           kBlockAlign;
}

uint64_t FrameBlocks::work_doubles() const { return block_work_doubles(half_, t_.filter_bank_size, lanes_); }

void FrameBlocks::compute(const double *const *windows, uint32_t count, double prior, double *out,
                          double *work) const
{
    const uint32_t last = t_.frame_length - 1;
    const double *lane_windows[kMaxLanes];
    KernelArgs a;
    for (uint32_t k = 0; k < kMaxLanes; ++k) lane_windows[k] = windows[k < count ? k : count - 1];
    a.windows = lane_windows;
    a.prior[0] = prior;
    for (uint32_t k = 1; k < kMaxLanes; ++k) a.prior[k] = lane_windows[k - 1][last];
    a.count = count;
    a.transformed = t_.frame_length < t_.fft_order ? t_.frame_length : t_.fft_order;
    a.half = half_;
    a.emphasis = t_.emphasis_factor;
    a.hamming = t_.hamming;
    a.twiddles = twiddles_.get();
    a.trivial = trivial_;
    a.split_cos = split_.get();
    a.split_sin = split_.get() + half_;
    a.position = position_.get();
    a.sparse = sparse_;
    a.group_start = group_start_.get();
    a.group_length = group_length_.get();
    a.group_offset = group_offset_.get();
    a.group_weights = group_weights_.get();
    a.dense = t_.filters;
    a.filter_count = t_.filter_bank_size;
    a.dct = dct_.get();
    a.dct_stride = dct_stride_;
    a.mfcc_size = t_.mfcc_size;
    a.log_energies = t_.log_energies;
    // Up to the next cache line: 1024 points in 4 lanes ran in 1.02x the
    // plain loop's time where malloc left the buffer, 0.88x on a line.
    const uintptr_t line = sizeof(double) * kBlockAlign;
    a.work = reinterpret_cast<double *>((reinterpret_cast<uintptr_t>(work) + line - 1) & ~(line - 1));
    a.out = out;
    // A short block runs in the narrowest variant that holds it: its lanes
    // are independent, so the bits are the same in any width.
    const uint32_t width = count <= 2 && lanes_ >= 2 ? 2 : count <= 4 && lanes_ >= 4 ? 4 : lanes_;
    switch (width) {
#ifdef VIRED_BLOCK_VARIANTS
    case 8: block8(a); break;
    case 4: block4(a); break;
#endif
    default: block2(a); break;
    }
}

}  // namespace vired_detail
