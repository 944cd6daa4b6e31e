// Kaldi-compatible filterbank and MFCC features (include/vired/vired_kaldi.h).
//
// Per frame, in Kaldi's order: the frame's samples (reflected at the signal's
// edges for centred frames), dither, the DC offset removed, the raw log
// energy, pre-emphasis within the frame (its first sample against itself),
// the window, zeros up to the transform length, the windowed log energy, the
// power spectrum (or its square root), the mel filters, the floored log, and
// for MFCCs the orthonormal DCT-II, the lifter and the energy in place of C0.
// Everything is double; the float32 implementations agree to their rounding.
//
// Framing, windows, the mel bank and the floored log are the frame layer's
// (frame/). The transform is the engine's PowerSpectrum when its length is a
// power of two (always, with round_to_power_of_two); a frame of any other
// length goes through the frame layer's mixed-radix transform.
#include "vired/vired_kaldi.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <new>

#include "frame/frame_fft.h"
#include "frame/frame_framing.h"
#include "frame/frame_log.h"
#include "frame/frame_mel.h"
#include "frame/frame_window.h"
#include "frame_kernels.h"
#include "crmath.h"
#include "parallel.h"
#include "transform.h"
#include "vec4.h"
#include "vired_func.h"

// The engine's correctly rounded elementary functions.
namespace crm = vired_detail::crm;

using vired_detail::alloc_array;
using vired_detail::HeapArray;
using vired_detail::load4;
using vired_detail::store4;
using vired_detail::v4d;

struct vired_kaldi_plan {
    vired_kaldi_options options;
    uint32_t window = 0;   // samples per frame
    uint32_t shift = 0;    // samples per shift
    uint32_t length = 0;   // transform length
    bool pow2 = false;     // the transform is the PowerSpectrum
    uint32_t bins = 0;     // mel filters
    uint32_t columns = 0;
    HeapArray<double> window_fn;   // window samples
    vired_detail::PowerSpectrum spectrum;  // (pow2)
    vired_detail::frame::RealPower any_length;  // (not pow2)
    vired_detail::frame::Framing framing;
    HeapArray<double> filters;  // bin-major: (length / 2 + 1) rows of `bins` weights
    vired_detail::SparseFilters filter_bank;
    HeapArray<double> dct;  // num_ceps rows of `bins`
    HeapArray<double> lifter;  // num_ceps factors
};

namespace {

namespace fr = vired_detail::frame;

constexpr double kPi = 3.141592653589793;
// The floor of every log, as Kaldi's: the float epsilon.
constexpr double kLogFloor = static_cast<double>(FLT_EPSILON);
constexpr uint64_t kMaxSamples = uint64_t{1} << 40;

struct StatusText {
    const char *message;
    const char *option;
};

const StatusText kStatus[VIRED_KALDI_STATUS_COUNT] = {
    {"success", ""},
    {"the kind is neither fbank nor MFCC", "kind"},
    {"the sample frequency is not a positive finite rate", "sample_frequency"},
    {"the frame is shorter than two samples or longer than 2^24 - 1", "frame_length_ms"},
    {"the frame shift is shorter than one sample or longer than 2^24 - 1", "frame_shift_ms"},
    {"the pre-emphasis coefficient is not between 0 and 1", "preemph_coeff"},
    {"the window type is not povey, hamming, hanning, rectangular or blackman", "window_type"},
    {"the Blackman coefficient is NaN or infinite", "blackman_coeff"},
    {"fewer than 3 mel bins", "num_mel_bins"},
    {"the low frequency is negative, NaN, or not below the high frequency", "low_freq"},
    {"the high frequency is above half the sample frequency, or gives an edge at or below 0", "high_freq"},
    {"a mel bin covers no frequency bin of the transform (too many mel bins for the frame)", "num_mel_bins"},
    {"the energy floor is negative, NaN or infinite", "energy_floor"},
    {"the number of cepstra is 0 or more than the number of mel bins", "num_ceps"},
    {"the cepstral lifter is negative, NaN or infinite", "cepstral_lifter"},
    {"the dither is negative, NaN or infinite", "dither"},
    {"a pointer that must not be NULL is NULL", ""},
    {"out of memory", ""},
    {"unknown sample format", ""},
    {"more samples than one call takes (2^40)", ""},
};

bool finite(double v) { return v - v == 0.0; }

// A frame's length or shift in samples, as Kaldi counts it: the product
// truncated. -1 when it is not finite or out of range.
int64_t samples_of(double rate, double ms)
{
    const double v = rate * 0.001 * ms;
    if (!finite(v) || !(v >= 0.0) || v >= 16777216.0) return -1;
    return static_cast<int64_t>(v);
}

// A 64-bit mix (splitmix64's finaliser): the dither noise is a function of
// the seed and the sample's place, so it is the same on every call.
uint64_t mix(uint64_t z)
{
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A standard normal deviate for sample j of frame f (Box-Muller over two
// uniforms in (0, 1]).
double gauss(uint64_t seed, uint64_t f, uint64_t j)
{
    const uint64_t base = mix(seed ^ mix(f * 0x100000001b3ULL + j));
    const double u1 = (static_cast<double>(base >> 11) + 1.0) * 0x1.0p-53;
    const double u2 = static_cast<double>(mix(base) >> 11) * 0x1.0p-53;
    return sqrt(-2.0 * crm::log(u1)) * crm::cos(2.0 * kPi * u2);
}

int check(const vired_kaldi_options &o)
{
    if (o.kind != VIRED_KALDI_FBANK && o.kind != VIRED_KALDI_MFCC) return VIRED_KALDI_E_KIND;
    if (!finite(o.sample_frequency) || !(o.sample_frequency > 0.0)) return VIRED_KALDI_E_SAMPLE_FREQUENCY;
    const int64_t window = samples_of(o.sample_frequency, o.frame_length_ms);
    if (window < 2) return VIRED_KALDI_E_FRAME_LENGTH;
    const int64_t shift = samples_of(o.sample_frequency, o.frame_shift_ms);
    if (shift < 1) return VIRED_KALDI_E_FRAME_SHIFT;
    if (!(o.preemph_coeff >= 0.0 && o.preemph_coeff <= 1.0)) return VIRED_KALDI_E_PREEMPH;
    if (o.window_type > VIRED_KALDI_WINDOW_BLACKMAN) return VIRED_KALDI_E_WINDOW_TYPE;
    if (!finite(o.blackman_coeff)) return VIRED_KALDI_E_BLACKMAN;
    if (o.num_mel_bins < 3) return VIRED_KALDI_E_NUM_MEL_BINS;
    const double nyquist = 0.5 * o.sample_frequency;
    if (!finite(o.high_freq) || o.high_freq > nyquist) return VIRED_KALDI_E_HIGH_FREQ;
    const double high = o.high_freq > 0.0 ? o.high_freq : nyquist + o.high_freq;
    if (!(high > 0.0)) return VIRED_KALDI_E_HIGH_FREQ;
    if (!finite(o.low_freq) || !(o.low_freq >= 0.0) || !(o.low_freq < high)) return VIRED_KALDI_E_LOW_FREQ;
    if (!finite(o.energy_floor) || !(o.energy_floor >= 0.0)) return VIRED_KALDI_E_ENERGY_FLOOR;
    if (o.kind == VIRED_KALDI_MFCC && (o.num_ceps == 0 || o.num_ceps > o.num_mel_bins)) {
        return VIRED_KALDI_E_NUM_CEPS;
    }
    if (!finite(o.cepstral_lifter) || !(o.cepstral_lifter >= 0.0)) return VIRED_KALDI_E_CEPSTRAL_LIFTER;
    if (!finite(o.dither) || !(o.dither >= 0.0)) return VIRED_KALDI_E_DITHER;
    return VIRED_KALDI_OK;
}

// The triangular filters: equal widths on Kaldi's mel scale between
// low_freq and the high edge, bin i of the transform at i * rate / length,
// the Nyquist bin in none. False when a filter covers no bin.
bool build_filters(const vired_kaldi_plan &p, double *w)
{
    const vired_kaldi_options &o = p.options;
    const double nyquist = 0.5 * o.sample_frequency;
    fr::MelBank bank;
    bank.scale = fr::MelScale::kKaldi;
    bank.triangle = fr::Triangle::kMel;
    bank.norm = fr::MelNorm::kNone;
    bank.filters = p.bins;
    bank.length = p.length;
    bank.sample_rate = o.sample_frequency;
    bank.low = o.low_freq;
    bank.high = o.high_freq > 0.0 ? o.high_freq : nyquist + o.high_freq;
    uint32_t empty = 0;
    return bank.build(w, &empty) && empty == 0;
}

int build(vired_kaldi_plan &p)
{
    const vired_kaldi_options &o = p.options;
    p.window = static_cast<uint32_t>(samples_of(o.sample_frequency, o.frame_length_ms));
    p.shift = static_cast<uint32_t>(samples_of(o.sample_frequency, o.frame_shift_ms));
    uint32_t length = p.window;
    if (o.round_to_power_of_two) {
        length = 1;
        while (length < p.window) length *= 2;
    }
    p.length = length;
    p.pow2 = (length & (length - 1)) == 0;
    p.bins = o.num_mel_bins;
    p.columns = o.kind == VIRED_KALDI_MFCC ? o.num_ceps : o.num_mel_bins + (o.use_energy ? 1 : 0);

    p.window_fn.reset(alloc_array<double>(p.window));
    if (!p.window_fn) return VIRED_KALDI_E_NO_MEMORY;
    // The option's numbering is the layer's (povey, hamming, hanning,
    // rectangular, blackman).
    fr::window_table(static_cast<fr::Window>(o.window_type), p.window, o.blackman_coeff, p.window_fn.get());
    p.framing.window = p.window;
    p.framing.shift = p.shift;
    p.framing.edges = o.snip_edges ? fr::Edges::kSnip : fr::Edges::kCentred;
    p.framing.padding = fr::Padding::kEdge;

    if (p.pow2) {
        HeapArray<double> sin_full(_precompute_sin_table(length));
        HeapArray<double> sin_half(_precompute_sin_table(length / 2));
        if (!sin_full || !sin_half || !p.spectrum.init(length, sin_full.get(), sin_half.get())) {
            return VIRED_KALDI_E_NO_MEMORY;
        }
    } else if (!p.any_length.init(length)) {
        return VIRED_KALDI_E_NO_MEMORY;
    }

    const uint64_t spectrum = length / 2 + 1;
    p.filters.reset(alloc_array<double>(spectrum * p.bins));
    if (!p.filters) return VIRED_KALDI_E_NO_MEMORY;
    if (!build_filters(p, p.filters.get())) return VIRED_KALDI_E_EMPTY_BIN;
    if (!p.filter_bank.init(p.filters.get(), static_cast<uint32_t>(spectrum), p.bins)) {
        return VIRED_KALDI_E_NO_MEMORY;
    }

    if (o.kind == VIRED_KALDI_MFCC) {
        const uint32_t ceps = o.num_ceps;
        p.dct.reset(alloc_array<double>(static_cast<uint64_t>(ceps) * p.bins));
        p.lifter.reset(alloc_array<double>(ceps));
        if (!p.dct || !p.lifter) return VIRED_KALDI_E_NO_MEMORY;
        const double n = static_cast<double>(p.bins);
        for (uint32_t k = 0; k < ceps; ++k) {
            const double scale = k == 0 ? sqrt(1.0 / n) : sqrt(2.0 / n);
            for (uint32_t j = 0; j < p.bins; ++j) {
                p.dct[static_cast<uint64_t>(k) * p.bins + j] =
                    scale * crm::cos(kPi / n * (static_cast<double>(j) + 0.5) * static_cast<double>(k));
            }
            // 1 + Q/2 sin(pi k / Q); for a Q so small that pi k / Q
            // overflows, the term is below any double's resolution of 1.
            const double q = o.cepstral_lifter;
            const double turn = q != 0.0 ? kPi * static_cast<double>(k) / q : 0.0;
            p.lifter[k] = finite(turn) ? 1.0 + 0.5 * q * crm::sin(turn) : 1.0;
        }
    }
    return VIRED_KALDI_OK;
}

// The per-call buffers: each call has its own, so a plan is shared freely.
struct Work {
    HeapArray<double> frame;  // the frame's samples as read
    HeapArray<double> windowed;  // the conditioned frame, zero from the window to the transform length
    HeapArray<double> packed;  // PowerSpectrum input: length / 2 real, then imaginary
    HeapArray<double> power;  // length / 2 + 1
    HeapArray<double> mel;  // bins
    HeapArray<double> bins;  // the transform's half-length spectrum, or the any-length transform's work

    bool init(const vired_kaldi_plan &p)
    {
        frame.reset(alloc_array<double>(p.window));
        windowed.reset(alloc_array<double>((static_cast<uint64_t>(p.length) + 7) / 8 * 8));
        packed.reset(alloc_array<double>(p.length));
        power.reset(alloc_array<double>(p.length / 2 + 1));
        mel.reset(alloc_array<double>(p.bins));
        bins.reset(alloc_array<double>(p.pow2 ? p.length : p.any_length.work_size()));
        return frame && windowed && packed && power && mel && bins;
    }
};

double log_floored(double v) { return fr::log_floored(v, kLogFloor, fr::LogBase::kNatural); }

// Sums in eight interleaved partial sums (two vectors of four lanes), added
// up in a fixed order at the end: the same bits on every machine and in
// both variants of the kernels, and eight additions in flight.
inline __attribute__((always_inline)) double fold(v4d a, v4d b)
{
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((b[0] + b[1]) + (b[2] + b[3]));
}

VIRED_KERNEL double sum(const double *__restrict x, uint32_t n)
{
    v4d a = {0.0, 0.0, 0.0, 0.0}, b = a;
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        a += load4(x + j);
        b += load4(x + j + 4);
    }
    for (uint32_t k = 0; j < n; ++j, ++k) {
        if (k < 4)
            a[k] += x[j];
        else
            b[k - 4] += x[j];
    }
    return fold(a, b);
}

VIRED_KERNEL double sum_squares(const double *__restrict x, uint32_t n)
{
    v4d a = {0.0, 0.0, 0.0, 0.0}, b = a;
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const v4d u = load4(x + j), v = load4(x + j + 4);
        a += u * u;
        b += v * v;
    }
    for (uint32_t k = 0; j < n; ++j, ++k) {
        if (k < 4)
            a[k] += x[j] * x[j];
        else
            b[k - 4] += x[j] * x[j];
    }
    return fold(a, b);
}

VIRED_KERNEL void subtract(double *__restrict x, uint32_t n, double v)
{
    uint32_t j = 0;
    const v4d v4 = {v, v, v, v};
    for (; j + 4 <= n; j += 4) store4(x + j, load4(x + j) - v4);
    for (; j < n; ++j) x[j] -= v;
}

// Pre-emphasis within the frame (its first sample against itself) and the
// window, from `in` into `out`.
VIRED_KERNEL void emphasise_and_window(const double *__restrict in, uint32_t n, double c,
                                       const double *__restrict win, double *__restrict out)
{
    out[0] = (in[0] - c * in[0]) * win[0];
    const v4d c4 = {c, c, c, c};
    uint32_t j = 1;
    for (; j + 4 <= n; j += 4) store4(out + j, (load4(in + j) - c4 * load4(in + j - 1)) * load4(win + j));
    for (; j < n; ++j) out[j] = (in[j] - c * in[j - 1]) * win[j];
}

// The frame's mean taken away, pre-emphasis and the window in one pass,
// written straight into the transform's packed input: y[j] = ((w[j] - mean)
// - c (w[j-1] - mean)) win[j], the same operations as subtract() followed by
// emphasise_and_window(), stored as re[i] = y[2i], im[i] = y[2i + 1], zero
// from y[n] to y[2 half - 1].
inline double conditioned(const double *w, uint32_t j, double mean, double c, const double *win)
{
    const double here = w[j] - mean;
    const double before = j == 0 ? here : w[j - 1] - mean;
    return (here - c * before) * win[j];
}

// y[j] of the packed input: even samples are the real parts, odd ones the
// imaginary parts. Two plain stores, not a store through a pointer chosen
// between the two restrict-qualified arrays, which a sanitized build
// miscompiled into a wild write.
inline void store_packed(double *__restrict re, double *__restrict im, uint32_t j, double y)
{
    if (j % 2 == 0) {
        re[j / 2] = y;
    } else {
        im[j / 2] = y;
    }
}

VIRED_KERNEL void condition_packed(const double *__restrict w, uint32_t n, double mean, double c,
                                   const double *__restrict win, uint32_t half, double *__restrict re,
                                   double *__restrict im)
{
    uint32_t j = 0;
    for (; j < 8 && j < n; ++j) store_packed(re, im, j, conditioned(w, j, mean, c, win));
    const v4d m4 = {mean, mean, mean, mean}, c4 = {c, c, c, c};
    for (; j + 8 <= n; j += 8) {
        const v4d a = load4(w + j) - m4, b = load4(w + j + 4) - m4;
        const v4d ap = load4(w + j - 1) - m4, bp = load4(w + j + 3) - m4;
        const v4d ya = (a - c4 * ap) * load4(win + j);
        const v4d yb = (b - c4 * bp) * load4(win + j + 4);
        store4(re + j / 2, __builtin_shufflevector(ya, yb, 0, 2, 4, 6));
        store4(im + j / 2, __builtin_shufflevector(ya, yb, 1, 3, 5, 7));
    }
    for (; j < n; ++j) store_packed(re, im, j, conditioned(w, j, mean, c, win));
    for (; j < 2 * half; ++j) store_packed(re, im, j, 0.0);
}

// Sum of the squares of x[j] - v: subtract() then sum_squares(), in one pass.
VIRED_KERNEL double sum_squares_about(const double *__restrict x, uint32_t n, double v)
{
    v4d a = {0.0, 0.0, 0.0, 0.0}, b = a;
    const v4d v4 = {v, v, v, v};
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const v4d u = load4(x + j) - v4, t = load4(x + j + 4) - v4;
        a += u * u;
        b += t * t;
    }
    for (uint32_t k = 0; j < n; ++j, ++k) {
        const double d = x[j] - v;
        if (k < 4)
            a[k] += d * d;
        else
            b[k - 4] += d * d;
    }
    return fold(a, b);
}

// re[i] = y[2i], im[i] = y[2i + 1] for i < half.
VIRED_KERNEL void deinterleave(const double *__restrict y, uint32_t half, double *__restrict re,
                               double *__restrict im)
{
    uint32_t i = 0;
    for (; i + 4 <= half; i += 4) {
        const v4d lo = load4(y + 2 * i), hi = load4(y + 2 * i + 4);
        store4(re + i, __builtin_shufflevector(lo, hi, 0, 2, 4, 6));
        store4(im + i, __builtin_shufflevector(lo, hi, 1, 3, 5, 7));
    }
    for (; i < half; ++i) {
        re[i] = y[2 * i];
        im[i] = y[2 * i + 1];
    }
}

// The power spectrum of w[0 .. length-1], bins 0 .. length/2; false when a
// bin is infinite or NaN.
bool power_spectrum(const vired_kaldi_plan &p, Work &work, const double *__restrict w)
{
    const uint32_t n = p.length;
    double *power = work.power.get();
    if (p.pow2) {
        const uint32_t half = n / 2;
        double *re = work.packed.get();
        double *im = re + half;
        deinterleave(w, half, re, im);
        return p.spectrum.compute(re, im, power, work.bins.get());
    }
    return p.any_length.compute(w, power, work.bins.get());
}

// One frame: `w` holds its window samples (p.window of them, changed here);
// the row goes to `row`.
void compute_frame(const vired_kaldi_plan &p, Work &work, double *__restrict w, uint64_t frame_index,
                   double *row)
{
    const vired_kaldi_options &o = p.options;
    const uint32_t n = p.window;
    if (o.dither != 0.0) {
        for (uint32_t j = 0; j < n; ++j) w[j] += o.dither * gauss(o.dither_seed, frame_index, j);
    }
    const bool energy = o.use_energy != 0;
    double log_energy = 0.0;
    bool finite_power;
    if (p.pow2 && (!energy || o.raw_energy)) {
        // The common road: one pass from the samples to the transform's input.
        const double mean = o.remove_dc_offset ? sum(w, n) / static_cast<double>(n) : 0.0;
        if (energy) log_energy = log_floored(sum_squares_about(w, n, mean));
        const uint32_t half = p.length / 2;
        double *re = work.packed.get();
        double *im = re + half;
        condition_packed(w, n, mean, o.preemph_coeff, p.window_fn.get(), half, re, im);
        finite_power = p.spectrum.compute(re, im, work.power.get(), work.bins.get());
    } else {
        if (o.remove_dc_offset) subtract(w, n, sum(w, n) / static_cast<double>(n));
        if (energy && o.raw_energy) log_energy = log_floored(sum_squares(w, n));
        // The tail from n to the transform length stays zero from the start.
        double *__restrict y = work.windowed.get();
        emphasise_and_window(w, n, o.preemph_coeff, p.window_fn.get(), y);
        if (energy && !o.raw_energy) log_energy = log_floored(sum_squares(y, n));
        finite_power = power_spectrum(p, work, y);
    }
    if (energy && o.energy_floor > 0.0) {
        const double floor = crm::log(o.energy_floor);
        if (log_energy < floor) log_energy = floor;
    }

    double *power = work.power.get();
    const uint32_t spectrum = p.length / 2 + 1;
    const bool mfcc = o.kind == VIRED_KALDI_MFCC;
    if (!mfcc && !o.use_power) {
        for (uint32_t k = 0; k < spectrum; ++k) power[k] = sqrt(power[k]);
    }
    double *mel = work.mel.get();
    p.filter_bank.apply(power, finite_power, mel);
    const uint32_t bins = p.bins;
    if (mfcc || o.use_log_fbank) {
        for (uint32_t b = 0; b < bins; ++b) mel[b] = log_floored(mel[b]);
    }

    if (!mfcc) {
        double *dst = row;
        if (energy && !o.htk_compat) *dst++ = log_energy;
        memcpy(dst, mel, static_cast<size_t>(bins) * sizeof(double));
        if (energy && o.htk_compat) dst[bins] = log_energy;
        return;
    }
    const uint32_t ceps = o.num_ceps;
    for (uint32_t k = 0; k < ceps; ++k) {
        const double *d = p.dct.get() + static_cast<uint64_t>(k) * bins;
        double acc = 0.0;
        for (uint32_t b = 0; b < bins; ++b) acc += d[b] * mel[b];
        row[k] = acc * p.lifter[k];
    }
    if (energy) row[0] = log_energy;
    if (o.htk_compat) {
        double c0 = row[0];
        for (uint32_t k = 0; k + 1 < ceps; ++k) row[k] = row[k + 1];
        if (!energy) c0 *= sqrt(2.0);
        row[ceps - 1] = c0;
    }
}

inline double sample_at(const void *samples, int format, uint64_t i)
{
    switch (format) {
    case VIRED_KALDI_FLOAT32: return static_cast<double>(static_cast<const float *>(samples)[i]);
    case VIRED_KALDI_INT16: return static_cast<double>(static_cast<const int16_t *>(samples)[i]);
    default: return static_cast<const double *>(samples)[i];
    }
}

// Frames first .. first + count - 1 of the signal into their rows of `out`.
template <int Format>
void compute_range(const vired_kaldi_plan &p, Work &work, const void *samples, size_t n, uint64_t first,
                   uint64_t count, double *out)
{
    double *w = work.frame.get();
    const int64_t total = static_cast<int64_t>(n);
    for (size_t f = first; f < first + count; ++f) {
        const int64_t start = p.framing.start(f);
        if (Format == VIRED_KALDI_FLOAT64 && start >= 0 && start + p.window <= total) {
            memcpy(w, static_cast<const double *>(samples) + start,
                   static_cast<size_t>(p.window) * sizeof(double));
        } else if (start >= 0 && start + p.window <= total) {
            for (uint32_t j = 0; j < p.window; ++j)
                w[j] = sample_at(samples, Format, static_cast<uint64_t>(start) + j);
        } else {
            // Centred frames past an edge take the signal mirrored about
            // it, the edge sample repeated: -1 is 0, n is n - 1.
            for (uint32_t j = 0; j < p.window; ++j)
                w[j] = sample_at(samples, Format, p.framing.index(start + j, total));
        }
        compute_frame(p, work, w, f, out + static_cast<uint64_t>(f) * p.columns);
    }
}

// Every frame, on up to `threads` threads (frames are independent of one
// another, dither included); every range's buffers before any row.
template <int Format>
int compute_all(const vired_kaldi_plan &p, const void *samples, size_t n, uint32_t threads, double *out)
{
    const size_t rows = vired_kaldi_plan_frames(&p, n);
    if (rows == 0) return VIRED_KALDI_OK;
    const vired_detail::FrameRanges ranges =
        vired_detail::split_frames(rows, vired_detail::call_threads(threads, rows));
    std::unique_ptr<Work[]> works(new (std::nothrow) Work[ranges.count]);
    if (!works) return VIRED_KALDI_E_NO_MEMORY;
    for (uint64_t r = 0; r < ranges.count; ++r) {
        if (!works[r].init(p)) return VIRED_KALDI_E_NO_MEMORY;
    }
    auto range = [&](uint64_t r) {
        compute_range<Format>(p, works[r], samples, n, ranges.first(r), ranges.size(r), out);
        return 0;
    };
    vired_detail::for_ranges(ranges, range);
    return VIRED_KALDI_OK;
}

}  // namespace

extern "C" {

const char *vired_kaldi_strerror(int status)
{
    if (status < 0 || status >= VIRED_KALDI_STATUS_COUNT) return "unknown status";
    return kStatus[status].message;
}

const char *vired_kaldi_status_option(int status)
{
    if (status < 0 || status >= VIRED_KALDI_STATUS_COUNT) return "";
    return kStatus[status].option;
}

void vired_kaldi_options_init(vired_kaldi_options *o, uint32_t kind)
{
    if (o == nullptr) return;
    *o = vired_kaldi_options{};
    o->kind = kind;
    o->sample_frequency = 16000.0;
    o->frame_length_ms = 25.0;
    o->frame_shift_ms = 10.0;
    o->dither = 0.0;
    o->dither_seed = 0;
    o->preemph_coeff = 0.97;
    o->remove_dc_offset = 1;
    o->window_type = VIRED_KALDI_WINDOW_POVEY;
    o->blackman_coeff = 0.42;
    o->round_to_power_of_two = 1;
    o->snip_edges = 1;
    o->num_mel_bins = 23;
    o->low_freq = 20.0;
    o->high_freq = 0.0;
    o->use_energy = kind == VIRED_KALDI_MFCC ? 1 : 0;
    o->raw_energy = 1;
    o->energy_floor = 0.0;
    o->htk_compat = 0;
    o->use_log_fbank = 1;
    o->use_power = 1;
    o->num_ceps = 13;
    o->cepstral_lifter = 22.0;
}

int vired_kaldi_plan_create(const vired_kaldi_options *o, vired_kaldi_plan **plan)
{
    if (o == nullptr || plan == nullptr) return VIRED_KALDI_E_NULL;
    const int status = check(*o);
    if (status != VIRED_KALDI_OK) return status;
    vired_kaldi_plan *p = new (std::nothrow) vired_kaldi_plan;
    if (p == nullptr) return VIRED_KALDI_E_NO_MEMORY;
    p->options = *o;
    // Flags are kept as 0 or 1.
    vired_kaldi_options &k = p->options;
    k.remove_dc_offset = k.remove_dc_offset != 0;
    k.round_to_power_of_two = k.round_to_power_of_two != 0;
    k.snip_edges = k.snip_edges != 0;
    k.use_energy = k.use_energy != 0;
    k.raw_energy = k.raw_energy != 0;
    k.htk_compat = k.htk_compat != 0;
    k.use_log_fbank = k.use_log_fbank != 0;
    k.use_power = k.use_power != 0;
    const int built = build(*p);
    if (built != VIRED_KALDI_OK) {
        delete p;
        return built;
    }
    *plan = p;
    return VIRED_KALDI_OK;
}

void vired_kaldi_plan_free(vired_kaldi_plan *plan) { delete plan; }

const vired_kaldi_options *vired_kaldi_plan_options(const vired_kaldi_plan *plan)
{
    return plan != nullptr ? &plan->options : nullptr;
}

size_t vired_kaldi_plan_frames(const vired_kaldi_plan *plan, size_t samples)
{
    if (plan == nullptr) return 0;
    return static_cast<size_t>(plan->framing.frames(samples));
}

size_t vired_kaldi_plan_columns(const vired_kaldi_plan *plan) { return plan != nullptr ? plan->columns : 0; }
uint32_t vired_kaldi_plan_window(const vired_kaldi_plan *plan) { return plan != nullptr ? plan->window : 0; }
uint32_t vired_kaldi_plan_shift(const vired_kaldi_plan *plan) { return plan != nullptr ? plan->shift : 0; }
uint32_t vired_kaldi_plan_fft_length(const vired_kaldi_plan *plan)
{
    return plan != nullptr ? plan->length : 0;
}

int vired_kaldi_plan_compute_as(const vired_kaldi_plan *plan, const void *samples, int format, size_t n,
                                double *out)
{
    return vired_kaldi_plan_compute_threads(plan, samples, format, n, 1, out);
}

int vired_kaldi_plan_compute_threads(const vired_kaldi_plan *plan, const void *samples, int format, size_t n,
                                     uint32_t threads, double *out)
{
    if (plan == nullptr || (samples == nullptr && n != 0)) return VIRED_KALDI_E_NULL;
    if (format != VIRED_KALDI_FLOAT64 && format != VIRED_KALDI_FLOAT32 && format != VIRED_KALDI_INT16) {
        return VIRED_KALDI_E_FORMAT;
    }
    if (static_cast<uint64_t>(n) > kMaxSamples) return VIRED_KALDI_E_TOO_MANY_SAMPLES;
    if (out == nullptr && vired_kaldi_plan_frames(plan, n) != 0) return VIRED_KALDI_E_NULL;
    switch (format) {
    case VIRED_KALDI_FLOAT32: return compute_all<VIRED_KALDI_FLOAT32>(*plan, samples, n, threads, out);
    case VIRED_KALDI_INT16: return compute_all<VIRED_KALDI_INT16>(*plan, samples, n, threads, out);
    default: return compute_all<VIRED_KALDI_FLOAT64>(*plan, samples, n, threads, out);
    }
}

int vired_kaldi_plan_compute(const vired_kaldi_plan *plan, const double *samples, size_t n, double *out)
{
    return vired_kaldi_plan_compute_as(plan, samples, VIRED_KALDI_FLOAT64, n, out);
}

}  // extern "C"
