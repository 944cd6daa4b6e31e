#include "frame_kernels.h"

#include <string.h>

#include "vec4.h"

namespace vired_detail {
namespace {

constexpr uint32_t kLanes = 4;
constexpr uint32_t kBatch = 4;

VIRED_KERNEL void condition_kernel(const double *__restrict s, uint32_t count, double prior, double e,
                                   const double *__restrict h, uint32_t half, double *__restrict re,
                                   double *__restrict im)
{
    // Emphasis takes the raw samples, so each term reads the source, never a
    // value already emphasised; the window then multiplies the result.
    const uint32_t pairs = count / 2;
    re[0] = (s[0] - prior * e) * h[0];
    im[0] = (s[1] - s[0] * e) * h[1];
    uint32_t i = 1;
    // Eight samples at a time, split into their even and odd halves.
    for (; i + 4 <= pairs; i += 4) {
        const uint32_t k = 2 * i;
        const v4d w0 = (load4(s + k) - load4(s + k - 1) * e) * load4(h + k);
        const v4d w1 = (load4(s + k + 4) - load4(s + k + 3) * e) * load4(h + k + 4);
        store4(re + i, __builtin_shufflevector(w0, w1, 0, 2, 4, 6));
        store4(im + i, __builtin_shufflevector(w0, w1, 1, 3, 5, 7));
    }
    for (; i < pairs; ++i) {
        re[i] = (s[2 * i] - s[2 * i - 1] * e) * h[2 * i];
        im[i] = (s[2 * i + 1] - s[2 * i] * e) * h[2 * i + 1];
    }
    uint32_t next = pairs;
    if (count % 2 != 0) {
        re[pairs] = (s[count - 1] - s[count - 2] * e) * h[count - 1];
        im[pairs] = 0.0;
        next = pairs + 1;
    }
    // The window is followed by zeros up to the transform's length.
    for (uint32_t j = next; j < half; ++j) {
        re[j] = 0.0;
        im[j] = 0.0;
    }
}

// Sixteen coefficients at a time in four vectors, which stay in registers
// over the filters; filter-major, so that each coefficient's sum still runs
// over the filters in ascending order. Rows of `transposed` are `stride`
// long, a multiple of sixteen, zero past the last coefficient.
VIRED_KERNEL void cepstrum_kernel(const double *__restrict transposed, uint32_t mfcc_size, uint64_t stride,
                                  uint32_t filter_count, const double *__restrict logsp,
                                  double *__restrict row)
{
    const double divisor = static_cast<double>(filter_count);
    for (uint64_t i0 = 0; i0 < mfcc_size; i0 += 16) {
        v4d acc0 = v4d{0.0, 0.0, 0.0, 0.0}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
        const double *__restrict d = transposed + i0;
        for (uint32_t j = 0; j < filter_count; ++j) {
            const double l = logsp[j];
            const double *__restrict dj = d + static_cast<uint64_t>(j) * stride;
            acc0 = acc0 + load4(dj) * l;
            acc1 = acc1 + load4(dj + 4) * l;
            acc2 = acc2 + load4(dj + 8) * l;
            acc3 = acc3 + load4(dj + 12) * l;
        }
        double sums[16];
        store4(sums, acc0 / divisor);
        store4(sums + 4, acc1 / divisor);
        store4(sums + 8, acc2 / divisor);
        store4(sums + 12, acc3 / divisor);
        for (uint64_t i = i0; i < mfcc_size && i < i0 + 16; ++i) row[i] = sums[i - i0];
    }
}

// K groups of four filters side by side, each lane's sum over the bins in
// ascending order; sums receives 4 K energies.
template <int K>
inline __attribute__((always_inline)) void filter_batch(const double *__restrict weights,
                                                        const uint32_t *__restrict start,
                                                        const uint64_t *__restrict offset, uint32_t rows,
                                                        const double *__restrict power, double *sums)
{
    const double *__restrict w[K];
    const double *__restrict p[K];
    v4d acc[K];
    for (int k = 0; k < K; ++k) {
        w[k] = weights + offset[k];
        p[k] = power + start[k];
        acc[k] = v4d{0.0, 0.0, 0.0, 0.0};
    }
    for (uint32_t t = 0; t < rows; ++t) {
        for (int k = 0; k < K; ++k) acc[k] = acc[k] + load4(w[k] + 4 * t) * p[k][t];
    }
    for (int k = 0; k < K; ++k) memcpy(sums + 4 * k, &acc[k], sizeof acc[k]);
}

// Four filters per vector and up to four groups side by side, so that that
// many independent sums are in flight.
VIRED_KERNEL void filter_lanes(const double *__restrict weights, const uint32_t *__restrict start,
                               const uint32_t *__restrict rows, const uint64_t *__restrict offset,
                               uint32_t filter_count, const double *__restrict power,
                               double *__restrict energies)
{
    const uint32_t groups = (filter_count + kLanes - 1) / kLanes;
    for (uint32_t g = 0; g < groups; g += kBatch) {
        double sums[kLanes * kBatch];
        const uint32_t b = g / kBatch;
        switch (groups - g >= kBatch ? kBatch : groups - g) {
        case 4: filter_batch<4>(weights, start + g, offset + g, rows[b], power, sums); break;
        case 3: filter_batch<3>(weights, start + g, offset + g, rows[b], power, sums); break;
        case 2: filter_batch<2>(weights, start + g, offset + g, rows[b], power, sums); break;
        default: filter_batch<1>(weights, start + g, offset + g, rows[b], power, sums); break;
        }
        const uint32_t first = g * kLanes;
        for (uint32_t l = 0; l < kLanes * kBatch && first + l < filter_count; ++l)
            energies[first + l] = sums[l];
    }
}

}  // namespace

void condition_frame(const double *s, uint32_t count, double prior, double emphasis_factor,
                     const double *hamming, uint32_t half, double *re, double *im)
{
    condition_kernel(s, count, prior, emphasis_factor, hamming, half, re, im);
}

bool SparseFilters::init(const double *filters, uint32_t filters_n, uint32_t filter_bank_size,
                         const FilterRun *runs)
{
    dense_ = filters;
    filters_n_ = filters_n;
    filter_count_ = filter_bank_size;
    const uint64_t fbs = filter_bank_size;
    const uint64_t batches = (fbs + kLanes * kBatch - 1) / (kLanes * kBatch);
    const uint64_t groups = batches * kBatch;

    start_.reset(alloc_array<uint32_t>(groups));
    rows_.reset(alloc_array<uint32_t>(batches));
    offset_.reset(alloc_array<uint64_t>(groups));
    HeapArray<uint32_t> first(alloc_array<uint32_t>(groups));
    HeapArray<uint32_t> end(alloc_array<uint32_t>(groups));
    if (!start_ || !rows_ || !offset_ || !first || !end) return false;

    // A zero weight adds a term 0 * power[i], which is +0 and changes no sum
    // as long as the power is finite and every weight is a finite,
    // non-negative number (the running sum then never holds -0, and holds
    // +0 until the first non-zero term). So a filter may be summed, in
    // ascending order and with the same bits, over any run of bins that
    // holds all its non-zero weights: here a run that holds those of all the
    // filters of its group, as long as the longest run in its batch.
    sparse_ = true;
    for (uint64_t g = 0; g < groups; ++g) {
        int64_t lo = -1, hi = -1;
        for (uint64_t j = g * kLanes; j < fbs && j < (g + 1) * kLanes; ++j) {
            // Only a column's run can hold anything but 0.0.
            const uint64_t from = runs != nullptr ? runs[j].first : 0;
            const uint64_t to = runs != nullptr ? runs[j].end : filters_n;
            for (uint64_t i = from; i < to; ++i) {
                const double w = filters[i * fbs + j];
                if (!(w >= 0.0) || w - w != 0.0) sparse_ = false;
                if (w != 0.0) {
                    if (lo < 0 || static_cast<int64_t>(i) < lo) lo = static_cast<int64_t>(i);
                    if (static_cast<int64_t>(i) > hi) hi = static_cast<int64_t>(i);
                }
            }
        }
        first[g] = lo < 0 ? 0 : static_cast<uint32_t>(lo);
        end[g] = lo < 0 ? 0 : static_cast<uint32_t>(hi + 1);
    }
    if (!sparse_) return true;

    uint64_t total = 0;
    for (uint64_t b = 0; b < batches; ++b) {
        uint32_t rows = 0;
        for (uint64_t g = b * kBatch; g < (b + 1) * kBatch; ++g)
            rows = end[g] - first[g] > rows ? end[g] - first[g] : rows;
        rows_[b] = rows;
        for (uint64_t g = b * kBatch; g < (b + 1) * kBatch; ++g) {
            // Lengthened downwards where it would run past the last bin.
            start_[g] = first[g] < filters_n - rows ? first[g] : filters_n - rows;
            offset_[g] = total;
            // The groups that complete the last batch hold no filter and are not run.
            if (g * kLanes < fbs) total += static_cast<uint64_t>(rows) * kLanes;
        }
    }

    weights_.reset(alloc_array<double>(total));
    if (!weights_) return false;
    for (uint64_t g = 0; g * kLanes < fbs; ++g) {
        double *block = weights_.get() + offset_[g];
        for (uint64_t t = 0; t < rows_[g / kBatch]; ++t) {
            for (uint64_t l = 0; l < kLanes && g * kLanes + l < fbs; ++l) {
                block[t * kLanes + l] = filters[(start_[g] + t) * fbs + g * kLanes + l];
            }
        }
    }
    return true;
}

void SparseFilters::apply(const double *power, bool finite, double *energies) const
{
    const uint64_t fbs = filter_count_;
    if (!sparse_ || !finite) {
        // An infinite or NaN bin reaches every filter through its zero
        // weights (0 * inf is NaN), so the full product is taken.
        for (uint64_t j = 0; j < fbs; ++j) {
            double acc = 0.0;
            for (uint64_t i = 0; i < filters_n_; ++i) acc += dense_[i * fbs + j] * power[i];
            energies[j] = acc;
        }
        return;
    }
    filter_lanes(weights_.get(), start_.get(), rows_.get(), offset_.get(), filter_count_, power, energies);
}

bool Cepstrum::init(const double *s2dct, uint32_t mfcc_size, uint32_t filter_bank_size)
{
    mfcc_size_ = mfcc_size;
    filter_count_ = filter_bank_size;
    stride_ = (static_cast<uint64_t>(mfcc_size) + 15) / 16 * 16;
    const uint64_t fbs = filter_bank_size;
    transposed_.reset(alloc_array<double>(stride_ * fbs));
    if (!transposed_) return false;
    for (uint64_t i = 0; i < mfcc_size; ++i) {
        for (uint64_t j = 0; j < fbs; ++j) transposed_[j * stride_ + i] = s2dct[i * fbs + j];
    }
    return true;
}

void Cepstrum::apply(const double *logsp, double *row) const
{
    cepstrum_kernel(transposed_.get(), mfcc_size_, stride_, filter_count_, logsp, row);
}

}  // namespace vired_detail
