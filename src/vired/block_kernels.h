// Frames in blocks, one frame per vector lane: pre-emphasis and the window,
// the half-length transform with its split step and squared magnitudes, the
// filter sums, the floored logarithm and the DCT, for up to lanes() frames at
// once. Lane k of every vector belongs to frame k of the block and goes
// through exactly the operations, in the order, that the per-frame kernels
// perform for that frame, so every bit of a result is the same; only the
// butterflies of different frames share an instruction. The variants are 8
// lanes (AVX-512), 4 (AVX2) and 2 (the x86-64 baseline or any other
// processor), chosen once per plan by the processor; one lane is the plain
// per-frame loop over PowerSpectrum, SparseFilters and Cepstrum, which the
// baseline build runs by default.
#ifndef VIRED_BLOCK_KERNELS_H
#define VIRED_BLOCK_KERNELS_H

#include <stdint.h>
#include <string.h>

#include "frame_kernels.h"
#include "transform.h"

namespace vired_detail {

// The widest block the processor and the build run: 8, 4 or 2. The block
// taken by default is the widest of 4 or more lanes, else the plain loop (1);
// an environment variable VIRED_KERNELS (plain, sse2, avx2 or avx512)
// chooses another for tests and benchmarks, narrowed to what is available.
uint32_t block_lanes_available();
uint32_t block_lanes_requested();

struct BlockTables {
    uint32_t fft_order = 0;           // a power of two of at least 2
    const double *sin_table_full = nullptr;   // the exported tables for fft_order
    const double *sin_table_half = nullptr;   // and for fft_order / 2
    const double *hamming = nullptr;  // frame_length coefficients
    uint32_t frame_length = 0;        // at least 2
    double emphasis_factor = 0.0;
    const double *filters = nullptr;  // bin-major, fft_order / 2 + 1 rows of filter_bank_size
    uint32_t filter_bank_size = 0;    // at least 1
    const double *s2dct = nullptr;    // mfcc_size rows of filter_bank_size
    uint32_t mfcc_size = 0;
    bool log_energies = false;  // rows of floored log energies instead of coefficients
};

class FrameBlocks {
public:
    // lanes: 0 for block_lanes_requested(), else 1, 2, 4 or 8 (a width the
    // processor lacks is narrowed). The tables must outlive the object.
    // False only when an allocation fails.
    bool init(const BlockTables &tables, uint32_t lanes = 0);

    uint32_t lanes() const { return lanes_; }
    // Doubles per output row: mfcc_size, or filter_bank_size for log energies.
    uint32_t columns() const { return columns_; }

    // Computes count (1 .. lanes()) consecutive frames. windows[k] holds
    // frame k's frame_length samples, zeros past the end of the data;
    // prior is the raw sample carried into frame 0 (the last of the window
    // before it, 0.0 for the first frame); frame k > 0 takes the last sample
    // of windows[k - 1]. Row k goes to out + k * columns().
    void compute(const double *const *windows, uint32_t count, double prior, double *out);

private:
    BlockTables t_{};
    uint32_t lanes_ = 1;
    uint32_t columns_ = 0;
    uint32_t half_ = 0;
    uint32_t filters_n_ = 0;
    bool sparse_ = false;  // every weight finite and not negative

    // The plain loop's kernels and buffers (one lane).
    PowerSpectrum spectrum_;
    SparseFilters filter_bank_;
    Cepstrum cepstrum_;
    HeapArray<double> packed_;
    HeapArray<double> power_;
    HeapArray<double> logsp_;

    // The block kernels' tables: per general stage of the transform, lmx
    // cosines then lmx sines; the split step's cosines and sines; where bin k
    // stands after the in-place transform (bit reversal); each filter's run
    // of non-zero weights; the DCT matrix row-major; and the block buffers,
    // lanes_ doubles per element.
    HeapArray<double> twiddles_;
    HeapArray<double> split_;
    HeapArray<uint32_t> position_;
    HeapArray<uint32_t> run_first_;
    HeapArray<uint32_t> run_end_;
    HeapArray<uint64_t> run_offset_;
    HeapArray<double> run_weights_;
    bool trivial_ = false;  // the zero-angle and quarter-turn twiddles are exactly (1, 0) and (0, 1)
    uint32_t dct_stride_ = 0;
    double log_floor_ = 0.0;
    uint64_t dct_count_ = 0;  // the DCT's doubles at the start of work_
    HeapArray<double> work_;
};

// The windows of a block of consecutive frames, from the samples in memory
// or from a source read in ascending order. A window that lies within the
// data is used where it stands in memory; the others are copied, with zeros
// past the end of the data. When windows overlap (shift <= length), a
// source's block is one run of samples kept from block to block, so that
// every sample is read once; otherwise each window is read by itself.
class BlockWindows {
public:
    bool init(uint32_t lanes, uint32_t frame_length, uint32_t frame_shift, uint32_t data_length);

    // Frames first .. first + count - 1 (count <= lanes) of data.
    const double *const *from_memory(const double *data, uint32_t first, uint32_t count);

    // The same from read(dest, from_sample, number) -> bool, which delivers
    // samples of the data (never past data_length). False when it fails.
    template <typename Read>
    bool from_source(Read &&read, uint32_t first, uint32_t count);

    const double *const *windows() const { return windows_; }

private:
    uint32_t lanes_ = 0;
    uint32_t length_ = 0;
    uint32_t shift_ = 0;
    uint32_t data_length_ = 0;
    uint32_t prefetch_ = 1;  // blocks ahead
    HeapArray<double> buffer_;  // lanes windows, or one run of (lanes - 1) shifts plus a window
    uint64_t run_start_ = 0;
    uint64_t run_end_ = 0;  // samples run_start_ .. run_end_ - 1 are in buffer_
    const double *windows_[8] = {};
};

template <typename Read>
bool BlockWindows::from_source(Read &&read, uint32_t first, uint32_t count)
{
    const uint64_t start = static_cast<uint64_t>(first) * shift_;
    if (shift_ > length_) {
        for (uint32_t k = 0; k < count; ++k) {
            double *w = buffer_.get() + static_cast<uint64_t>(k) * length_;
            const uint64_t s = start + static_cast<uint64_t>(k) * shift_;
            const uint64_t e = s + length_ < data_length_ ? s + length_ : data_length_;
            const uint64_t n = e > s ? e - s : 0;
            if (n != 0 && !read(w, static_cast<uint32_t>(s), static_cast<uint32_t>(n))) return false;
            for (uint64_t i = n; i < length_; ++i) w[i] = 0.0;
            windows_[k] = w;
        }
        return true;
    }
    const uint64_t end = start + static_cast<uint64_t>(count - 1) * shift_ + length_;
    double *run = buffer_.get();
    uint64_t kept = 0;
    if (start >= run_start_ && start < run_end_) {
        kept = run_end_ - start;
        memmove(run, run + (start - run_start_), static_cast<size_t>(kept) * sizeof(double));
    }
    const uint64_t first_new = start + kept;
    const uint64_t data_end = end < data_length_ ? end : data_length_;
    if (data_end > first_new &&
        !read(run + kept, static_cast<uint32_t>(first_new), static_cast<uint32_t>(data_end - first_new))) {
        run_start_ = run_end_ = 0;
        return false;
    }
    const uint64_t filled = data_end > first_new ? data_end - start : kept;
    for (uint64_t i = filled; i < end - start; ++i) run[i] = 0.0;
    run_start_ = start;
    run_end_ = end;
    for (uint32_t k = 0; k < count; ++k) windows_[k] = run + static_cast<uint64_t>(k) * shift_;
    return true;
}

}  // namespace vired_detail

#endif  // VIRED_BLOCK_KERNELS_H
