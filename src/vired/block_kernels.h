// Frames in blocks, one frame per vector lane: pre-emphasis and the window,
// the half-length transform with its split step and squared magnitudes, the
// filter sums, the floored logarithm and the DCT, for up to lanes() frames at
// once. Lane k of every vector belongs to frame k of the block and goes
// through exactly the operations, in the order, that the per-frame kernels
// perform for that frame, so every bit of a result is the same; only the
// butterflies of different frames share an instruction. The variants are 8
// lanes (AVX-512), 4 (AVX2) and 2 (the x86-64 baseline or any other
// processor), chosen once per plan by the processor; one lane is the plain
// per-frame loop over PowerSpectrum, SparseFilters and Cepstrum (frame_loop.cpp),
// which the baseline build runs by default.
#ifndef VIRED_BLOCK_KERNELS_H
#define VIRED_BLOCK_KERNELS_H

#include <stdint.h>

#include "frame_kernels.h"
#include "transform.h"

namespace vired_detail {

// The widest block the processor and the build run: 8, 4 or 2. The block
// taken by default for transforms of fft_order points is the widest of 4 or
// more lanes whose transform stays within 256 KB, else the plain loop (1);
// an environment variable VIRED_KERNELS (plain, sse2, avx2 or avx512)
// chooses another for tests and benchmarks, narrowed to what is available.
uint32_t block_lanes_available();
uint32_t block_lanes_requested(uint32_t fft_order);

// The block's work arrays (real and imaginary parts, power spectrum,
// energies) stand kBlockGap doubles apart, so that no two of them start a
// power of two of bytes apart: at such distances the same element of each
// falls in the same cache set, and a butterfly's eight streams, or the split
// step's four, evicted one another (4096 points in 4 lanes: 1.06x the plain
// loop's time without the gaps, 0.81x with them). 192 bytes: three lines.
constexpr uint32_t kBlockGap = 24;
// The arrays start on a cache line (64 bytes) however the buffer was
// allocated, so that no lane's vector straddles two; the buffer holds this
// many doubles more for it.
constexpr uint32_t kBlockAlign = 8;

// Doubles of the working buffer that FrameBlocks::compute() takes for
// transforms of 2 * half points, filters filters and lanes lanes.
uint64_t block_work_doubles(uint32_t half, uint32_t filters, uint32_t lanes);

struct BlockTables {
    uint32_t fft_order = 0;           // a power of two of at least 2
    const double *sin_table_full = nullptr;   // the exported tables for fft_order
    const double *sin_table_half = nullptr;   // and for fft_order / 2
    const double *hamming = nullptr;  // frame_length coefficients
    uint32_t frame_length = 0;        // at least 2
    double emphasis_factor = 0.0;
    const double *filters = nullptr;  // bin-major, fft_order / 2 + 1 rows of filter_bank_size
    uint32_t filter_bank_size = 0;    // at least 1
    const FilterRun *runs = nullptr;  // where each column may be non-zero, or null: all of it
    const double *s2dct = nullptr;    // mfcc_size rows of filter_bank_size
    uint32_t mfcc_size = 0;
    bool log_energies = false;  // rows of floored log energies instead of coefficients
};

class FrameBlocks {
public:
    // lanes: 2, 4 or 8, narrowed to what the processor runs; a plan whose
    // lanes are 1 runs the plain loop and builds nothing here. The tables
    // must outlive the object. False only when an allocation fails.
    bool init(const BlockTables &tables, uint32_t lanes);

    uint32_t lanes() const { return lanes_; }
    // Doubles per output row: mfcc_size, or filter_bank_size for log energies.
    uint32_t columns() const { return columns_; }
    // Doubles of the working buffer that compute() takes (one per caller).
    uint64_t work_doubles() const;

    // Computes count (1 .. lanes()) consecutive frames in work, work_doubles()
    // doubles at any address a double may have. windows[k] holds
    // frame k's frame_length samples, zeros past the end of the data;
    // prior is the raw sample carried into frame 0 (the last of the window
    // before it, 0.0 for the first frame); frame k > 0 takes the last sample
    // of windows[k - 1]. Row k goes to out + k * columns(). Nothing of the
    // object is written, so threads may share it, each with its own work.
    void compute(const double *const *windows, uint32_t count, double prior, double *out, double *work) const;

private:
    BlockTables t_{};
    uint32_t lanes_ = 1;
    uint32_t columns_ = 0;
    uint32_t half_ = 0;
    uint32_t filters_n_ = 0;
    bool sparse_ = false;  // every weight finite and not negative

    // Per general stage of the transform, lmx cosines then lmx sines; the
    // split step's cosines and sines; where bin k stands after the in-place
    // transform (bit reversal); per group of filters summed side by side,
    // each filter's first bin, the group's run length, where its weights
    // start, and the weights; the DCT filter-major, rows padded to whole
    // groups.
    HeapArray<double> twiddles_;
    HeapArray<double> split_;
    HeapArray<uint32_t> position_;
    HeapArray<uint32_t> group_start_;
    HeapArray<uint32_t> group_length_;
    HeapArray<uint64_t> group_offset_;
    HeapArray<double> group_weights_;
    bool trivial_ = false;  // the zero-angle and quarter-turn twiddles are exactly (1, 0) and (0, 1)
    HeapArray<double> dct_;
    uint32_t dct_stride_ = 0;
};

}  // namespace vired_detail

#endif  // VIRED_BLOCK_KERNELS_H
