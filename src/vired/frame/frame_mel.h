// Mel filter banks: triangular filters equally spaced on a mel scale, as a
// bin-major matrix of (transform length / 2 + 1) rows and one column per
// filter, the form SparseFilters takes.
#ifndef VIRED_FRAME_MEL_H
#define VIRED_FRAME_MEL_H

#include <stdint.h>

namespace vired_detail {
namespace frame {

enum class MelScale : uint32_t {
    kHtk,     // 2595 log10(1 + f / 700)
    kKaldi,   // 1127 ln(1 + f / 700)
    kSlaney,  // linear below 1 kHz (f / (200/3)), logarithmic above (27 steps per factor 6.4)
};

double hz_to_mel(MelScale scale, double hz);
double mel_to_hz(MelScale scale, double mel);

enum class Triangle : uint32_t {
    // Kaldi's: a bin's weight is linear in the mel of its frequency, strictly
    // inside the filter's edges; the Nyquist bin belongs to no filter.
    kMel,
    // librosa's and transformers': linear in hertz between the edges turned
    // back into hertz, max(0, min(rising, falling)), every bin up to Nyquist.
    kHertz,
};

enum class MelNorm : uint32_t {
    kNone,
    kSlaney,  // (kHertz) each filter scaled by 2 / (its upper edge - its lower edge) in Hz: unit area
};

struct MelBank {
    MelScale scale = MelScale::kKaldi;
    Triangle triangle = Triangle::kMel;
    MelNorm norm = MelNorm::kNone;
    uint32_t filters = 0;
    uint32_t length = 0;  // the transform length: bin i stands at i rate / length
    double sample_rate = 0.0;
    double low = 0.0, high = 0.0;  // Hz, the lowest and the highest edge

    // Writes the zero-filled matrix w. False when a filter covers no bin (no
    // positive weight).
    bool build(double *w) const;
};

}  // namespace frame
}  // namespace vired_detail

#endif  // VIRED_FRAME_MEL_H
