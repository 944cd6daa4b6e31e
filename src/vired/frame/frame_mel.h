// Mel filter banks: triangular filters equally spaced on a mel scale, as a
// bin-major matrix of (transform length / 2 + 1) rows and one column per
// filter, the form SparseFilters takes.
#ifndef VIRED_FRAME_MEL_H
#define VIRED_FRAME_MEL_H

#include <stdint.h>

#include "transform.h"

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
    // The design's MFCC: each edge rounded to its nearest bin, the weights
    // linear in bins between them, the peak on the centre bin.
    kBins,
};

enum class MelNorm : uint32_t {
    kNone,
    // Unit area in Hz: a filter's peak 2 / (its upper edge - its lower edge),
    // the edges as the triangle takes them (kHertz, kBins; not read by kMel).
    kSlaney,
};

struct MelBank {
    MelScale scale = MelScale::kKaldi;
    Triangle triangle = Triangle::kMel;
    MelNorm norm = MelNorm::kNone;
    uint32_t filters = 0;
    uint32_t length = 0;  // the transform length: bin i stands at i rate / length
    double sample_rate = 0.0;
    double low = 0.0, high = 0.0;  // Hz, the lowest and the highest edge

    // Writes the zero-filled matrix w; *empty (when not null) receives the
    // number of filters without a positive weight. False only for kBins, when
    // a weight would fall beyond the Nyquist bin (nothing is written then).
    bool build(double *w, uint32_t *empty = nullptr) const;
};

// A bank's non-zero weights as one run of bins per filter, applied to four
// frames at once (their bins in vector lanes): energy m of frame l is the
// sum over the run, bins ascending, of weight times bin. A weight of zero
// inside a run is kept, so a run is the span from a filter's first non-zero
// weight to its last.
class FilterRuns {
public:
    // w: the bin-major matrix MelBank::build gives. False when an
    // allocation fails.
    bool init(const double *w, uint32_t rows, uint32_t filters);
    uint32_t filters() const { return filters_; }
    // power[4 k + l] is bin k of frame l; energy[4 m + l] receives filter m's.
    void apply4(const double *power, double *energy) const;

private:
    uint32_t filters_ = 0;
    HeapArray<uint32_t> first_;   // per filter: its first bin
    HeapArray<uint32_t> count_;   // per filter: bins in its run
    HeapArray<uint64_t> at_;      // per filter: where its weights start
    HeapArray<double> weights_;
};

}  // namespace frame
}  // namespace vired_detail

#endif  // VIRED_FRAME_MEL_H
