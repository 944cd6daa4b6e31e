// Parameters checked once: the plan API's rules and the design's, and the
// counts every later stage derives from them.
#include "layout.h"

#include <math.h>
#include <stdint.h>

#include "block_kernels.h"
#include "vired_func.h"

namespace vired_detail {
namespace {

constexpr uint64_t kMaxCount32 = UINT32_MAX;

bool is_power_of_two_from_2(uint32_t n) { return n >= 2 && (n & (n - 1)) == 0; }

// A count derived from seconds x rate: the product must be a number in
// [0, 2^32) to mean anything as a 32-bit count.
bool is_count(double product) { return product >= 0.0 && product < 4294967296.0; }

}  // namespace

int resolve(const vired_params &given, Rules rules, Layout *layout)
{
    vired_params p = given;
    const bool plan = rules == Rules::kPlan;
    const double nyquist = 0.5 * static_cast<double>(p.sample_rate);

    if (plan) {
        if (p.sample_rate == 0) return VIRED_E_RATE;
        if (p.kind != VIRED_KIND_MFCC && p.kind != VIRED_KIND_FBANK) return VIRED_E_KIND;
        if (p.filters == 0) return VIRED_E_FILTERS;
        if (p.kind == VIRED_KIND_MFCC && (p.coefficients == 0 || p.coefficients > p.filters)) {
            return VIRED_E_COEFFICIENTS;
        }
        if (!isfinite(p.lower) || p.lower < 0.0 || !isfinite(p.upper) || p.upper < 0.0) return VIRED_E_EDGES;
        if (p.upper == 0.0) p.upper = nyquist;
        if (p.upper > nyquist) return VIRED_E_UPPER_ABOVE_NYQUIST;
        if (!(p.lower < p.upper)) return VIRED_E_EDGES;
        if (!isfinite(p.emphasis)) return VIRED_E_EMPHASIS;
    } else if (p.upper > nyquist) {
        return VIRED_FAILURE;
    }

    const double length_product = p.window_length * static_cast<double>(p.sample_rate);
    const double shift_product = p.window_shift * static_cast<double>(p.sample_rate);
    if (!is_count(length_product)) return plan ? VIRED_E_WINDOW_LENGTH : VIRED_FAILURE;
    if (!is_count(shift_product)) return plan ? VIRED_E_WINDOW_SHIFT : VIRED_FAILURE;
    // Rounded down, never to nearest: 0.7 s at 22050 Hz is 15434.999999999998.
    const uint32_t frame_length = static_cast<uint32_t>(floor(length_product));
    const uint32_t frame_shift = static_cast<uint32_t>(floor(shift_product));
    if (plan) {
        // Emphasis reads position frame_length - 1 and the window divides by
        // frame_length - 1: a frame needs at least two samples.
        if (frame_length < 2) return VIRED_E_WINDOW_TOO_SHORT;
        if (frame_shift == 0) return VIRED_E_WINDOW_SHIFT;
        if (p.fft_order == 0) {
            uint64_t order = 2;
            while (order < frame_length) order *= 2;
            if (order > (1u << 31)) return VIRED_E_FFT_ORDER;
            p.fft_order = static_cast<uint32_t>(order);
        }
    }
    if (!is_power_of_two_from_2(p.fft_order)) return plan ? VIRED_E_FFT_ORDER : VIRED_FAILURE;
    if (!plan && p.filters == 0) return VIRED_FAILURE;
    const uint32_t filters_n = p.fft_order / 2 + 1;
    const uint32_t dct_rows = plan && p.kind == VIRED_KIND_FBANK ? 0 : p.coefficients;
    if (static_cast<uint64_t>(filters_n) * p.filters > kMaxCount32 ||
        static_cast<uint64_t>(dct_rows) * p.filters > kMaxCount32) {
        return plan ? VIRED_E_TABLES_TOO_LARGE : VIRED_FAILURE;
    }
    if (!plan) p.kind = VIRED_KIND_MFCC;

    layout->params = p;
    layout->frame_length = frame_length;
    layout->frame_shift = frame_shift;
    layout->half = p.fft_order / 2;
    layout->filters_n = filters_n;
    // Only the first fft_order conditioned samples reach the spectrum; the
    // rest of a longer window matters only through its last raw sample,
    // which the emphasis carries into the next frame.
    layout->transformed = frame_length < p.fft_order ? frame_length : p.fft_order;
    layout->columns = p.kind == VIRED_KIND_FBANK ? p.filters : p.coefficients;
    // Blocks keep a window and a transform per lane; past this size the
    // plain loop's one of each is kept, so that a call's memory stays that
    // of one frame for very long windows.
    constexpr uint32_t kLongestBlockWindow = 16384;
    layout->lanes = frame_length <= kLongestBlockWindow && p.fft_order <= kLongestBlockWindow
                        ? block_lanes_requested(p.fft_order)
                        : 1;
    return VIRED_OK;
}

}  // namespace vired_detail
