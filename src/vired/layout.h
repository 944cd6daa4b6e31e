// A plan's parameters once checked, and the counts every stage derives from
// them (window, shift, transform and filter sizes, lanes per block). Not
// installed.
#ifndef VIRED_LAYOUT_H
#define VIRED_LAYOUT_H

#include <stdint.h>

#include "vired/vired.h"

namespace vired_detail {

// The parameters once checked, with the counts every stage derives from them.
struct Layout {
    vired_params params;   // fft_order and upper as resolved
    uint32_t frame_length;  // samples per window: seconds x rate, rounded down
    uint32_t frame_shift;   // samples from one window start to the next
    uint32_t half;          // fft_order / 2: the complex transform's length
    uint32_t filters_n;     // bins of the power spectrum, fft_order / 2 + 1
    uint32_t transformed;   // samples of a window that reach the spectrum
    uint32_t columns;       // values per row
    uint32_t lanes;         // frames per block: 8, 4 or 2, or 1 for the plain loop
};

// Which checks a set of parameters must pass.
enum class Rules {
    // The plan API: every parameter must mean something (finite edges in
    // order, finite emphasis, at least one coefficient and no more than the
    // filters, windows of two samples or more); fft_order 0 and upper 0 are
    // derived.
    kPlan,
    // The design's entries: only what their driver refuses (upper above
    // Nyquist, an order that is no power of two, no filters, durations that
    // are no 32-bit counts, tables of 2^32 elements or more). A window under
    // two samples is refused by the caller once it knows there are frames.
    kDesign,
};

int resolve(const vired_params &p, Rules rules, Layout *layout);

inline uint64_t frame_count(const Layout &layout, uint64_t samples)
{
    return layout.frame_shift != 0 ? samples / layout.frame_shift : 0;
}

}  // namespace vired_detail

#endif  // VIRED_LAYOUT_H
