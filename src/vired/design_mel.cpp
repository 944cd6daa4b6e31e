// The design's mel filter bank and DCT matrix; the plan builds its bank with
// mel_filter_bank, which also says where each filter may be non-zero.
//
// Every floating-point operation below is written in the order in which it is
// evaluated; the build forbids contraction into fused multiply-add.
#include "vired_func.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "design_common.h"
#include "frame_kernels.h"

using namespace vired_design;

extern "C" {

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

}  // extern "C"
