#include "frame_kernels.h"

#include <string.h>

namespace vired_detail {
namespace {

VIRED_KERNEL void condition_kernel(const double *__restrict s, uint32_t count, double prior, double e,
                                   const double *__restrict h, uint32_t half, double *__restrict re,
                                   double *__restrict im)
{
    // Emphasis takes the raw samples, so each term reads the source, never a
    // value already emphasised; the window then multiplies the result.
    const uint32_t pairs = count / 2;
    re[0] = (s[0] - prior * e) * h[0];
    im[0] = (s[1] - s[0] * e) * h[1];
    for (uint32_t i = 1; i < pairs; ++i) {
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
    for (uint32_t i = next; i < half; ++i) {
        re[i] = 0.0;
        im[i] = 0.0;
    }
}

VIRED_KERNEL void cepstrum_kernel(const double *__restrict transposed, uint32_t mfcc_size,
                                  uint32_t filter_count, const double *__restrict logsp,
                                  double *__restrict row)
{
    for (uint32_t i = 0; i < mfcc_size; ++i) row[i] = 0.0;
    // Filter-major, so that each coefficient's sum still runs over the
    // filters in ascending order while the coefficients fill vector lanes.
    for (uint32_t j = 0; j < filter_count; ++j) {
        const double l = logsp[j];
        const double *__restrict d = transposed + static_cast<uint64_t>(j) * mfcc_size;
        for (uint32_t i = 0; i < mfcc_size; ++i) row[i] = row[i] + d[i] * l;
    }
    const double divisor = static_cast<double>(filter_count);
    for (uint32_t i = 0; i < mfcc_size; ++i) row[i] = row[i] / divisor;
}

}  // namespace

void condition_frame(const double *s, uint32_t count, double prior, double emphasis_factor,
                     const double *hamming, uint32_t half, double *re, double *im)
{
    condition_kernel(s, count, prior, emphasis_factor, hamming, half, re, im);
}

bool SparseFilters::init(const double *filters, uint32_t filters_n, uint32_t filter_bank_size)
{
    dense_ = filters;
    filters_n_ = filters_n;
    filter_count_ = filter_bank_size;
    const uint64_t fbs = filter_bank_size;

    first_.reset(alloc_array<uint32_t>(fbs));
    length_.reset(alloc_array<uint32_t>(fbs));
    offset_.reset(alloc_array<uint64_t>(fbs));
    if (!first_ || !length_ || !offset_) return false;

    // Skipping a zero weight drops a term 0 * power[i], which is +0 and
    // changes no sum as long as the power is finite and every weight is a
    // finite, non-negative number (the running sum then never holds -0).
    sparse_ = true;
    uint64_t total = 0;
    for (uint64_t j = 0; j < fbs; ++j) {
        int64_t first = -1, last = -1;
        for (uint64_t i = 0; i < filters_n; ++i) {
            const double w = filters[i * fbs + j];
            if (!(w >= 0.0) || w - w != 0.0) sparse_ = false;
            if (w != 0.0) {
                if (first < 0) first = static_cast<int64_t>(i);
                last = static_cast<int64_t>(i);
            }
        }
        first_[j] = first < 0 ? 0 : static_cast<uint32_t>(first);
        length_[j] = first < 0 ? 0 : static_cast<uint32_t>(last - first + 1);
        offset_[j] = total;
        total += length_[j];
    }
    if (!sparse_) return true;

    weights_.reset(alloc_array<double>(total));
    if (!weights_) return false;
    for (uint64_t j = 0; j < fbs; ++j) {
        for (uint32_t t = 0; t < length_[j]; ++t) {
            weights_[offset_[j] + t] = filters[(static_cast<uint64_t>(first_[j]) + t) * fbs + j];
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
    for (uint64_t j = 0; j < fbs; ++j) {
        const double *w = weights_.get() + offset_[j];
        const double *p = power + first_[j];
        double acc = 0.0;
        for (uint32_t t = 0; t < length_[j]; ++t) acc += w[t] * p[t];
        energies[j] = acc;
    }
}

bool Cepstrum::init(const double *s2dct, uint32_t mfcc_size, uint32_t filter_bank_size)
{
    mfcc_size_ = mfcc_size;
    filter_count_ = filter_bank_size;
    const uint64_t fbs = filter_bank_size;
    transposed_.reset(alloc_array<double>(static_cast<uint64_t>(mfcc_size) * fbs));
    if (!transposed_) return false;
    for (uint64_t i = 0; i < mfcc_size; ++i) {
        for (uint64_t j = 0; j < fbs; ++j) transposed_[j * mfcc_size + i] = s2dct[i * fbs + j];
    }
    return true;
}

void Cepstrum::apply(const double *logsp, double *row) const
{
    cepstrum_kernel(transposed_.get(), mfcc_size_, filter_count_, logsp, row);
}

}  // namespace vired_detail
