// The engine's building blocks as the design's C interface names them: frame
// conditioning, the spectral transform, the mel filter bank and the DCT, and
// the driver `_compute_mfcc` (the plan's frame loop under the design's rules).
// The plan builds its tables with the builders here.
//
// Every floating-point operation below is written in the order in which it is
// evaluated; the build forbids contraction into fused multiply-add, so the
// results depend only on the C library's sin, cos, log, log10 and pow.
#include "vired_func.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "plan_impl.h"
#include "crmath.h"

// The engine's correctly rounded elementary functions.
namespace crm = vired_detail::crm;

namespace {

using vired_detail::alloc_array;
using vired_detail::HeapArray;
using DoubleBlock = HeapArray<double>;

constexpr double kPi = 3.141592653589793;

// A zero-filled block of `count` doubles, or null. A count of zero still gets
// a distinct, non-null block, so that an empty table or matrix can be told
// apart from a failed allocation and released like any other.
double *alloc_doubles(uint64_t count) { return alloc_array<double>(count); }

}  // namespace

extern "C" {

/* ---- frame conditioning ------------------------------------------------- */

uint32_t _min(uint32_t a, uint32_t b) { return a <= b ? a : b; }
uint32_t _max(uint32_t a, uint32_t b) { return a >= b ? a : b; }

int _apply_emphasis(double *frame, uint32_t length, double emphasis_factor, double *prior)
{
    if (length == 0) return VIRED_SUCCESS;
    const double prior_orig = frame[length - 1];
    // Every term takes the raw samples, so they are kept aside before the
    // frame is overwritten.
    DoubleBlock frame_orig(alloc_doubles(length));
    if (!frame_orig) return VIRED_FAILURE;
    memcpy(frame_orig.get(), frame, static_cast<size_t>(length) * sizeof(double));
    frame[0] = frame_orig[0] - *prior * emphasis_factor;
    for (uint32_t k = 1; k < length; ++k) {
        frame[k] = frame_orig[k] - frame_orig[k - 1] * emphasis_factor;
    }
    *prior = prior_orig;
    return VIRED_SUCCESS;
}

double *_precompute_hamming(uint32_t frame_length)
{
    // The symmetric window: k runs over 0 .. N-1 and the argument is k times
    // 2π/(N-1), not 2πk divided by N-1.
    const double arg = 6.283185307179586 / (static_cast<double>(frame_length) - 1.0);
    double *coefficients = alloc_doubles(frame_length);
    if (coefficients == nullptr) return nullptr;
    for (uint32_t k = 0; k < frame_length; ++k) coefficients[k] = static_cast<double>(k) * arg;
    crm::cos_array(coefficients, coefficients, frame_length);
    for (uint32_t k = 0; k < frame_length; ++k) coefficients[k] = 0.54 - 0.46 * coefficients[k];
    return coefficients;
}

int _apply_hamming(double *frame, uint32_t frame_length, double *coefficients)
{
    for (uint32_t k = 0; k < frame_length; ++k) frame[k] = frame[k] * coefficients[k];
    return VIRED_SUCCESS;
}

/* ---- the spectral transform --------------------------------------------- */

double *_precompute_sin_table(uint32_t m)
{
    const double arg = 2.0 * kPi / static_cast<double>(m);
    // Three quarters of a turn: sines at k, cosines at m/4 + k.
    const uint32_t size = m - m / 4 + 1;
    double *table = alloc_doubles(size);
    if (table == nullptr) return nullptr;
    table[0] = 0.0;
    for (uint32_t k = 1; k < size; ++k) table[k] = static_cast<double>(k) * arg;
    crm::sin_array(table + 1, table + 1, size - 1);
    // sin(π) computes to about 1.2e-16; it is read as the cosine of a quarter
    // turn, which must be exactly 0 for the twiddle -i to be exact.
    table[m / 2] = 0.0;
    return table;
}

int fft(double *x, double *y, uint32_t m, double *sin_table)
{
    // Counters are 64-bit so that the group counter, which runs one span past
    // m, cannot overflow for the longest transforms.
    const int64_t n = m;
    const int64_t mv2 = n / 2;
    const int64_t quarter = n / 4;

    // Decimation in frequency: group spans n, n/2, ..., 4, each stage with
    // the twiddle index outside so that each table pair is fetched once.
    int64_t lf = 1;
    int64_t lix = n;
    int64_t lmx = lix / 2;
    if (lix > 3) {
        for (;;) {
            for (int64_t j = 0; j < lmx; ++j) {
                const double c = sin_table[quarter + j * lf];
                const double s = sin_table[j * lf];
                for (int64_t li = lix; li <= n; li += lix) {
                    const int64_t a = j + (li - lix);
                    const int64_t b = a + lmx;
                    const double t1 = x[a] - x[b];
                    const double t2 = y[a] - y[b];
                    x[a] = x[a] + x[b];
                    y[a] = y[a] + y[b];
                    x[b] = c * t1 + s * t2;
                    y[b] = c * t2 - s * t1;
                }
            }
            lf = 2 * lf;
            lix = lmx;
            if (lix <= 3) break;
            lmx = lix / 2;
        }
    }

    // Span 2: the twiddle is 1, so no multiplication and no table access.
    for (int64_t i = 0; i < mv2; ++i) {
        const int64_t a = 2 * i;
        const int64_t b = a + 1;
        const double xa = x[a];
        const double ya = y[a];
        x[a] = xa + x[b];
        x[b] = xa - x[b];
        y[a] = ya + y[b];
        y[b] = ya - y[b];
    }

    // Bit reversal back to natural order, with j advanced by a reversed-carry
    // addition. Index 0 and index n-1 map onto themselves.
    const int64_t mm1 = n - 1;
    int64_t j = 0;
    for (int64_t r = 0; r < mm1; ++r) {
        if (r < j) {
            const double tx = x[r];
            x[r] = x[j];
            x[j] = tx;
            const double ty = y[r];
            y[r] = y[j];
            y[j] = ty;
        }
        int64_t li = mv2;
        while (li <= j) {
            j = j - li;
            li = li / 2;
        }
        j = j + li;
    }
    return 0;
}

int rfft(double *x, double *y, uint32_t m, double *sin_table_full, double *sin_table_half)
{
    const int64_t n = m;
    const int64_t mv2 = n / 2;
    const int64_t quarter = n / 4;

    // Even samples become the real parts, odd samples the imaginary parts of
    // a complex sequence of half the length; ascending order keeps this safe
    // in place.
    for (int64_t i = 0; i < mv2; ++i) {
        x[i] = x[2 * i];
        y[i] = x[2 * i + 1];
    }
    fft(x, y, static_cast<uint32_t>(mv2), sin_table_half);

    x[mv2] = x[0] - y[0];
    x[0] = x[0] + y[0];
    y[0] = 0.0;
    y[mv2] = 0.0;

    // Split step: bins n-1 down to mv2+1 are written into the upper half,
    // so the lower half it still reads stays intact.
    for (int64_t k = 1; k < mv2; ++k) {
        const int64_t q = mv2 - k;
        const double c = sin_table_full[quarter + k];
        const double s = sin_table_full[k];
        const double yt = y[k] + y[q];
        const double xt = x[k] - x[q];
        x[n - k] = ((x[k] + x[q]) + c * yt - s * xt) * 0.5;
        y[n - k] = ((y[q] - y[k]) + s * yt + c * xt) * 0.5;
    }
    // The lower bins are the conjugates of the upper ones.
    for (int64_t k = 1; k < mv2; ++k) {
        x[k] = x[n - k];
        y[k] = -y[n - k];
    }
    return 0;
}

int _compute_power(double *frame, double *power, uint32_t fft_order, double *sin_table_full,
                   double *sin_table_half)
{
    const uint64_t n = fft_order;
    const uint64_t m = n / 2 + 1;
    DoubleBlock tmp(alloc_doubles(n + m));
    if (!tmp) return VIRED_FAILURE;
    rfft(frame, tmp.get(), fft_order, sin_table_full, sin_table_half);
    power[0] = frame[0] * frame[0];
    for (uint64_t k = 1; k < m; ++k) power[k] = frame[k] * frame[k] + tmp[k] * tmp[k];
    return VIRED_SUCCESS;
}

/* ---- mel filter bank and DCT -------------------------------------------- */

double _hz2mel(double f) { return 2595.0 * crm::log10(1.0 + f / 700.0); }

double _mel2hz(double m) { return 700.0 * (crm::exp10(m / 2595.0) - 1.0); }

uint32_t _round(double x)
{
    if (x < 0.0) return 0;
    const double r = floor(x + 0.5);
    // NaN, infinity and values past the 64-bit range have no integer to
    // truncate to; they give 0, as the hardware conversion's low 32 bits do.
    if (!(r < 9223372036854775808.0)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(r));
}

double *_create_mel_filter_bank(uint32_t fft_order, uint32_t filter_bank_size, uint32_t sample_rate,
                                double upper_frequency, double lower_frequency)
{
    return vired_detail::mel_filter_bank(fft_order, filter_bank_size, sample_rate, upper_frequency,
                                         lower_frequency, nullptr);
}

}  // extern "C"

double *vired_detail::mel_filter_bank(uint32_t fft_order, uint32_t filter_bank_size, uint32_t sample_rate,
                                      double upper_frequency, double lower_frequency, FilterRun *runs)
{
    const double step_frequency = static_cast<double>(sample_rate) / static_cast<double>(fft_order);
    const double melmax = _hz2mel(upper_frequency);
    const double melmin = _hz2mel(lower_frequency);
    const double melstep = (melmax - melmin) / (static_cast<double>(filter_bank_size) + 1.0);

    const uint64_t fbs = filter_bank_size;
    const int64_t top_bin = fft_order / 2;
    const uint64_t filters_n = static_cast<uint64_t>(top_bin) + 1;
    DoubleBlock filters(alloc_doubles(filters_n * fbs));
    if (!filters) return nullptr;
    DoubleBlock filter_edges(alloc_doubles(fbs + 2));
    if (!filter_edges) return nullptr;

    // Equally spaced in mel: filter k spans edges k, k+1, k+2.
    for (uint64_t e = 0; e < fbs + 2; ++e) {
        filter_edges[e] = _mel2hz(static_cast<double>(e) * melstep + melmin);
    }

    struct Bins {
        int64_t left, center, right;
    };
    auto bins_of = [&](uint64_t k) {
        return Bins{_round(filter_edges[k] / step_frequency), _round(filter_edges[k + 1] / step_frequency),
                    _round(filter_edges[k + 2] / step_frequency)};
    };

    // Refuse, before writing anything, arguments that would place a weight
    // beyond the Nyquist bin (an odd order, or an upper edge above half the
    // rate): the writes of one filter run from its left foot + 1 through its
    // peak (when it rises) and on to its right foot - 1.
    for (uint64_t k = 0; k < fbs; ++k) {
        const Bins b = bins_of(k);
        int64_t highest = -1;
        int64_t cursor = b.left + 1;
        if (b.left < b.center) {
            highest = b.center;
            cursor = b.center + 1;
        }
        if (b.right - 1 >= cursor) highest = b.right - 1;
        if (highest > top_bin) return nullptr;
    }

    double *const matrix = filters.get();
    for (uint64_t k = 0; k < fbs; ++k) {
        const Bins b = bins_of(k);
        const double width_frequency = static_cast<double>(b.right - b.left) * step_frequency;
        const double height_frequency = 2.0 / width_frequency;

        // Each weight is a bin distance times a slope divided out first.
        int64_t current_frequency = b.left + 1;
        const double left_slope =
            b.center != b.left ? height_frequency / static_cast<double>(b.center - b.left) : 0.0;
        for (; current_frequency < b.center; ++current_frequency) {
            matrix[static_cast<uint64_t>(current_frequency) * fbs + k] =
                static_cast<double>(current_frequency - b.left) * left_slope;
        }
        if (b.left < b.center) {
            matrix[static_cast<uint64_t>(b.center) * fbs + k] = height_frequency;
            current_frequency = b.center + 1;
        }
        const double right_slope =
            b.center != b.right ? height_frequency / static_cast<double>(b.center - b.right) : 0.0;
        for (; current_frequency < b.right; ++current_frequency) {
            matrix[static_cast<uint64_t>(current_frequency) * fbs + k] =
                static_cast<double>(current_frequency - b.right) * right_slope;
        }
        // The bins written run from the left foot + 1 to the cursor's end.
        if (runs != nullptr) {
            const bool written = current_frequency > b.left + 1;
            runs[k].first = written ? static_cast<uint32_t>(b.left + 1) : 0;
            runs[k].end = written ? static_cast<uint32_t>(current_frequency) : 0;
        }
    }
    return filters.release();
}

extern "C" {

double *_create_dct_matrix(uint32_t mfcc_size, uint32_t filter_bank_size)
{
    const uint64_t fbs = filter_bank_size;
    double *s2dct = alloc_doubles(static_cast<uint64_t>(mfcc_size) * fbs);
    if (s2dct == nullptr) return nullptr;
    for (uint64_t i = 0; i < mfcc_size; ++i) {
        const double frequency = (static_cast<double>(i) * kPi) / static_cast<double>(filter_bank_size);
        double *row = s2dct + i * fbs;
        if (fbs == 0) continue;
        row[0] = 0.5 * frequency;
        for (uint64_t j = 1; j < fbs; ++j) row[j] = (static_cast<double>(j) + 0.5) * frequency;
        crm::cos_array(row, row, fbs);
        row[0] = row[0] * 0.5;
    }
    return s2dct;
}

/* ---- the driver ------------------------------------------------------------ */

int _compute_mfcc(double *data_ptr, FILE *audio_file_ptr, WAVE_INFO header, uint32_t data_length,
                  uint32_t sample_rate, uint32_t filter_bank_size, uint32_t mfcc_size, uint32_t fft_order,
                  double lower_frequency, double upper_frequency, double emphasis_factor,
                  double window_length, double window_shift, double **mfcc_ptr, uint32_t *mfcc_length)
{
    return vired_detail::design_compute(data_ptr, audio_file_ptr, &header, data_length, sample_rate,
                                        filter_bank_size, mfcc_size, fft_order, lower_frequency,
                                        upper_frequency, emphasis_factor, window_length, window_shift,
                                        mfcc_ptr, mfcc_length);
}

}  // extern "C"
