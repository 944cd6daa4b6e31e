// A complex transform of any length, and the power spectrum of a real frame
// of any length through it: mixed radix (4, 2, 3, 5, and any other prime
// factor by its own direct butterfly), self-sorting (Stockham: each stage
// reads one buffer and writes the other, so the bins come out in natural
// order without a permutation), twiddles tabled once per plan from the
// engine's correctly rounded sine and cosine. Its cost is n times the sum of
// n's prime factors: n log n for the lengths frames have (400, 551 = 19 x 29,
// 1102...), quadratic only for a prime length.
#ifndef VIRED_FRAME_FFT_H
#define VIRED_FRAME_FFT_H

#include <stdint.h>

#include "transform.h"

namespace vired_detail {
namespace frame {

class ComplexFft {
public:
    // n >= 1; false when an allocation fails.
    bool init(uint32_t n);
    uint32_t size() const { return n_; }
    // The forward transform (exp(-2 pi i j k / n)) of re + i im, in place;
    // work holds 2 n doubles of the caller's.
    void forward(double *re, double *im, double *work) const;
    // Four transforms at once, element i of transform l at [4 i + l] of re,
    // im; work holds 8 n doubles. Each lane's values are those forward()
    // gives its transform alone.
    void forward4(double *re, double *im, double *work) const;

private:
    uint32_t n_ = 0;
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
    uint64_t work_size() const { return 8 * static_cast<uint64_t>(n_) + 8; }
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
