// The driver's per-frame work besides the transform: conditioning a frame
// into the transform's packed input, the mel filter bank as runs of non-zero
// weights, and the DCT with the coefficients in vector lanes. Each value is
// formed by the same operations, in the same order, as the exported building
// blocks form it.
#ifndef VIRED_FRAME_KERNELS_H
#define VIRED_FRAME_KERNELS_H

#include <stdint.h>

#include "transform.h"

namespace vired_detail {

// The bins a filter's column was written at, first .. end - 1 (first = end
// = 0 when none was): every other weight of the column is 0.0.
struct FilterRun {
    uint32_t first;
    uint32_t end;
};

// The one NaN of every result row: quiet, sign clear (bits
// 0x7ff8000000000000). Two NaNs that meet in an addition or a product leave
// one of them by operand order, and the compiler orders the operands of a
// commutative operation as it likes (IEEE fixes every other result of it
// whatever the order): left as they came, the sign and payload of a NaN
// would differ between the kernels' variants, the plain loop's own clones
// and processors (x86's default NaN has the sign set, ARM's not).
constexpr double kResultNaN = __builtin_bit_cast(double, uint64_t{0x7ff8000000000000});

inline double result_value(double v) { return v == v ? v : kResultNaN; }

// Every NaN of row[0 .. count - 1] becomes kResultNaN.
inline void settle_nans(double *row, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) row[i] = result_value(row[i]);
}

// _create_mel_filter_bank(), which it implements, also giving each filter's
// run when runs (filter_bank_size of them) is not null.
double *mel_filter_bank(uint32_t fft_order, uint32_t filter_bank_size, uint32_t sample_rate,
                        double upper_frequency, double lower_frequency, FilterRun *runs);

// Pre-emphasis and the Hamming window over the first `count` samples of `s`
// (count >= 2), written as the packed input of the half-length complex
// transform: re[i] = w[2i], im[i] = w[2i+1], zero from w[count] up to
// w[2 * half - 1]. `prior` stands for the sample before s[0].
void condition_frame(const double *s, uint32_t count, double prior, double emphasis_factor,
                     const double *hamming, uint32_t half, double *re, double *im);

class SparseFilters {
public:
    // filters is the bin-major matrix of filters_n rows and filter_bank_size
    // columns; runs, when not null, gives where each column may be non-zero
    // (mel_filter_bank), so that only those weights are looked at. Returns
    // false only when an allocation fails.
    bool init(const double *filters, uint32_t filters_n, uint32_t filter_bank_size,
              const FilterRun *runs = nullptr);

    // energies[j] = sum over bins, ascending, of weight * power, bit for bit
    // as the full product over every bin gives it. `finite` says that no
    // bin of power is infinite or NaN.
    void apply(const double *power, bool finite, double *energies) const;

private:
    const double *dense_ = nullptr;
    uint32_t filters_n_ = 0;
    uint32_t filter_count_ = 0;
    bool sparse_ = false;  // every weight finite and not negative
    // Filters four at a time, one per vector lane, and four such groups side
    // by side, so that four independent sums are in flight. Group g covers
    // the bins start_[g] .. start_[g] + rows_[g / 4] - 1, a run that holds
    // every non-zero weight of its filters, the same length for the four
    // groups of a batch; it holds that block of the matrix bin-major, four
    // weights per bin (zero for a lane past the last filter).
    HeapArray<uint32_t> start_;
    HeapArray<uint32_t> rows_;
    HeapArray<uint64_t> offset_;
    HeapArray<double> weights_;
};

class Cepstrum {
public:
    bool init(const double *s2dct, uint32_t mfcc_size, uint32_t filter_bank_size);

    // row[i] = (sum over j, ascending, of s2dct[i][j] * logsp[j]) / filter_bank_size.
    void apply(const double *logsp, double *row) const;

private:
    uint32_t mfcc_size_ = 0;
    uint32_t filter_count_ = 0;
    uint64_t stride_ = 0;           // coefficients per filter row, rounded up to sixteen
    HeapArray<double> transposed_;  // filter-major: lanes are the coefficients
};

}  // namespace vired_detail

#endif  // VIRED_FRAME_KERNELS_H
