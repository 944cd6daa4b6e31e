// The plan behind every entry: checked parameters, the tables built from
// them, and the frame loop that runs over any source of samples. The plan API
// (vired.h), the design's two entries and the Python bindings all end here.
// Not installed.
#ifndef VIRED_PLAN_IMPL_H
#define VIRED_PLAN_IMPL_H

#include <stdint.h>
#include <stdio.h>

#include "cwave_func.h"
#include "block_kernels.h"
#include "frame_kernels.h"
#include "transform.h"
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

// What a plan and one call over it allocate, by part, in bytes: upper bounds
// known before anything is built.
struct Footprint {
    uint64_t filter_bank;  // the dense bank and its runs of non-zero weights
    uint64_t dct;          // the DCT matrix and its transpose (MFCCs only)
    uint64_t tables;       // sine tables, the window, twiddles and split factors
    uint64_t call;         // one call's working buffers
};
Footprint footprint(const Layout &layout);
uint64_t table_bytes(const Layout &layout);
uint64_t call_bytes(const Layout &layout);

// Where a frame's window comes from: `window(start)` returns frame_length
// samples beginning at signal sample `start`, zero past the end of the
// signal, or null when they cannot be had (a failed read).
//
// `windows` gives the windows of `count` frames, `shift` samples apart from
// `start` on, all valid at once, in out[0 .. count-1]; `slots` is the
// caller's room for lanes windows, the same buffer at every call of one
// computation. False when a read fails.
class WindowSource {
public:
    virtual ~WindowSource() = default;
    virtual const double *window(uint64_t start) = 0;
    virtual bool windows(uint64_t start, uint32_t shift, uint32_t count, uint32_t frame_length, double *slots,
                         const double **out);
};

// The working buffers of one call: each thread that computes has its own.
struct Workspace {
    HeapArray<double> packed;  // the transform's input: real parts, then imaginary
    HeapArray<double> bins;    // the half-length spectrum, 2 * half
    HeapArray<double> power;   // filters_n bins
    HeapArray<double> logsp;   // one floored log energy per filter
    HeapArray<double> block;   // the block kernels' buffers, when lanes > 1
    HeapArray<double> slots;   // room for lanes windows, when lanes > 1
    bool init(const Layout &layout);
};

}  // namespace vired_detail

struct vired_plan {
    vired_detail::Layout layout{};
    vired_detail::HeapArray<double> filters;  // bin-major, filters_n x filters
    vired_detail::HeapArray<vired_detail::FilterRun> filter_runs;  // where each filter may be non-zero
    vired_detail::HeapArray<double> s2dct;    // coefficients x filters (MFCC only)
    vired_detail::HeapArray<double> sin_table_full;
    vired_detail::HeapArray<double> sin_table_half;
    vired_detail::HeapArray<double> hamming;
    vired_detail::PowerSpectrum spectrum;
    vired_detail::SparseFilters filter_bank;
    vired_detail::Cepstrum cepstrum;
    vired_detail::FrameBlocks blocks;  // when layout.lanes > 1, in place of the three above
};

namespace vired_detail {

// The mel filter bank, and for MFCCs the DCT matrix.
int build_bank(vired_plan *plan);
// Everything the frames need besides: sine tables, window, the kernels' tables.
int build_frame_tables(vired_plan *plan);

// Frames first .. first + count - 1 of the source into `out`, row by row.
// `prior` carries the raw last sample of the previous frame's window into the
// first frame's pre-emphasis, and leaves with that of the last frame.
int run_frames(const vired_plan &plan, Workspace &work, WindowSource &source, uint64_t first, uint64_t count,
               double *prior, double *out);

// The design's driver over a signal in memory (data non-null) or an open WAVE
// file, with its rules on the outputs after a failure.
int design_compute(const double *data, FILE *file, const WAVE_INFO *header, uint32_t data_length,
                   uint32_t sample_rate, uint32_t filter_bank_size, uint32_t mfcc_size, uint32_t fft_order,
                   double lower_frequency, double upper_frequency, double emphasis_factor,
                   double window_length, double window_shift, double **mfcc_ptr, uint32_t *mfcc_length);

}  // namespace vired_detail

#endif  // VIRED_PLAN_IMPL_H
