// A complex transform of any length, and the power spectrum of a real frame
// of any length through it: mixed radix (4, 2, 3, 5, and any other prime
// factor up to kLargestButterfly by its own direct butterfly), self-sorting
// (Stockham: each stage reads one buffer and writes the other, so the bins
// come out in natural order without a permutation), twiddles tabled once per
// plan from the engine's correctly rounded sine and cosine. A length with a
// larger prime factor (401, a prime) is a convolution with a chirp instead
// (Bluestein's), through the transform of a power of two of at least 2n - 1
// points. Either costs O(n log n).
#ifndef VIRED_FRAME_FFT_H
#define VIRED_FRAME_FFT_H

#include <stdint.h>

#include <memory>

#include "transform.h"

namespace vired_detail {
namespace frame {

// The largest prime factor a length may have for its own butterfly.
constexpr uint32_t kLargestButterfly = 31;

class ComplexFft {
public:
    // n >= 1; false when an allocation fails.
    bool init(uint32_t n);
    uint32_t size() const { return n_; }
    // Doubles of work forward() takes.
    uint64_t work_size() const
    {
        return chirp_ ? 4 * static_cast<uint64_t>(m_) : 2 * static_cast<uint64_t>(n_);
    }
    // True when forward4 runs the four transforms in vector lanes (no chirp).
    bool lanes() const { return !chirp_; }
    // The forward transform (exp(-2 pi i j k / n)) of re + i im, in place;
    // work holds 2 n doubles of the caller's.
    void forward(double *re, double *im, double *work) const;
    // Four transforms at once, element i of transform l at [4 i + l] of re,
    // im; work holds 8 n doubles. Each lane's values are those forward()
    // gives its transform alone. Only where lanes().
    void forward4(double *re, double *im, double *work) const;

private:
    bool init_chirp();
    void forward_chirp(double *re, double *im, double *work) const;

    uint32_t n_ = 0;
    bool chirp_ = false;
    uint32_t m_ = 0;  // chirp: the power of two the convolution runs at
    std::unique_ptr<ComplexFft> inner_;  // chirp: the transform of m_ points
    HeapArray<double> chirp_table_;  // chirp: cos, sin of -pi j^2 / n, j < n
    HeapArray<double> kernel_;  // chirp: the transform of the conjugate chirp, m_ re then m_ im
    uint32_t stages_ = 0;
    uint32_t radix_[32] = {};
    HeapArray<double> twiddles_;  // per stage, per p < m, per k in 1 .. r-1: cosine, sine
    HeapArray<double> roots_;     // the r-th roots of a generic radix: r cosines, r sines, per stage
    uint64_t twiddle_at_[32] = {};
    uint64_t root_at_[32] = {};
};

// |X[k]|^2 for k = 0 .. n/2 of a real frame x[0 .. n-1]. An even n runs the
// complex transform of n/2 points over the pairs (x[2i], x[2i+1]) and splits
// it; an odd n the transform of n points over x.
class RealPower {
public:
    bool init(uint32_t n);
    uint32_t size() const { return n_; }
    // Doubles of work a call needs (the caller's, so one plan serves any
    // number of threads).
    uint64_t work_size() const
    {
        const uint64_t lanes = 8 * static_cast<uint64_t>(n_) + 8;
        const uint64_t one = 2 * static_cast<uint64_t>(n_) + fft_.work_size();
        return lanes > one ? lanes : one;
    }
    // True when compute4_packed and compute4_lanes may be called: an even n
    // whose half-length transform runs in lanes.
    bool lanes() const { return n_ % 2 == 0 && fft_.lanes(); }
    // power receives n/2 + 1 bins; true when every one is finite.
    bool compute(const double *x, double *power, double *work) const;
    // Four frames x[0 .. 3] at once into power[0 .. 3], each row the bits
    // compute() gives that frame alone (an even n runs them in vector lanes);
    // true when every bin of the four is finite.
    bool compute4(const double *const *x, double *const *power, double *work) const;
    // The same for an even n over frames already packed in lanes: sample 2i
    // of frame l at re[4 i + l], sample 2i + 1 at im[4 i + l], i < n / 2
    // (both overwritten); work holds 4 n doubles.
    bool compute4_packed(double *re, double *im, double *const *power, double *work) const;
    // compute4_packed() with the bins left in lanes: bin k of frame l at
    // power[4 k + l], (n / 2 + 1) * 4 doubles.
    bool compute4_lanes(double *re, double *im, double *power, double *work) const;

private:
    uint32_t n_ = 0;
    ComplexFft fft_;
    HeapArray<double> split_;  // even n: cos, sin of 2 pi k / n for k = 0 .. n/2
};

}  // namespace frame
}  // namespace vired_detail

#endif  // VIRED_FRAME_FFT_H
