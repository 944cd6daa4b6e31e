// The driver's power spectrum: the same real transform as rfft() followed by
// the squared magnitudes of _compute_power(), every value formed by the same
// operations in the same order, but planned once per analysis: the twiddles of
// each stage laid out contiguously, the last two stages writing the bins in natural order, and the
// butterflies of a stage run on several elements at once (the same operations
// per lane, so the bits are unchanged). Nothing here allocates per frame.
#ifndef VIRED_TRANSFORM_H
#define VIRED_TRANSFORM_H

#include <stdint.h>
#include <stdlib.h>

#include <memory>

// Hot kernels are compiled for the x86-64 baseline and for AVX2; the loader
// picks one by the processor. Both keep every lane's operations and order.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(VIRED_NO_MULTIVERSION)
#define VIRED_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define VIRED_KERNEL
#endif

namespace vired_detail {

struct FreeDeleter {
    void operator()(void *p) const noexcept { free(p); }
};
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

// A zero-filled heap array of `count` elements (at least one), or null.
template <typename T>
T *alloc_array(uint64_t count)
{
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(calloc(count != 0 ? static_cast<size_t>(count) : 1, sizeof(T)));
}

// The table _precompute_sin_table(m / 2) gives, taken from the one for m
// (m a power of two of at least 2) without a call of sin: entry k of the
// half table is sin(k * (2 pi / (m / 2))), and 2 pi / (m / 2) is exactly twice
// 2 pi / m (a power of two scales exactly), so k times it rounds to the same
// double as 2k * (2 pi / m): the argument of entry 2k of the full table. Both
// tables force the quarter-turn cosine to 0.0 at the same angle (m = 4, whose
// half table reaches past the full one, calls sin). A zero-filled heap array,
// or null.
double *half_sin_table(const double *sin_table_full, uint32_t m);

class PowerSpectrum {
public:
    // fft_order is a power of two of at least 2; the tables are those the
    // exported transforms take (for fft_order and fft_order / 2).
    bool init(uint32_t fft_order, const double *sin_table_full, const double *sin_table_half);

    // re[i] and im[i] hold samples 2i and 2i + 1 of the frame, i < fft_order / 2
    // (both are overwritten); power receives fft_order / 2 + 1 bins. Returns
    // true when every bin is finite (neither infinite nor NaN). The bins pass
    // through `bins`, 2 * half() doubles of the caller's, so that one plan
    // serves any number of threads.
    bool compute(double *re, double *im, double *power, double *bins) const;

    uint32_t half() const { return half_; }

private:
    uint32_t half_ = 0;          // length of the complex transform
    uint32_t stages_ = 0;        // general stages (group spans half .. 4)
    HeapArray<double> twiddles_; // per stage: lmx cosines, then lmx sines
    HeapArray<uint32_t> group_at_;     // where group b of four bins stands before the last two stages
    HeapArray<double> split_;    // per split bin k = 1 .. half-1: cosine, sine
};

}  // namespace vired_detail

#endif  // VIRED_TRANSFORM_H
