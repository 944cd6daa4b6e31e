// The look for unusable samples: the first that is NaN, infinite or beyond a
// magnitude whose square would overflow a frame's energies. One pass over
// the samples, split over threads for a long signal. Not installed.
#ifndef VIRED_SAMPLE_SCAN_H
#define VIRED_SAMPLE_SCAN_H

#include <stddef.h>
#include <stdint.h>

namespace vired_detail {

// The threads a scan of n samples runs on: `requested` (0 for the library's
// choice, as for a call's frames), and never fewer than about half a million
// samples each, where starting a thread costs more than it saves.
uint32_t scan_threads(uint32_t requested, uint64_t n);

// The index of the first of samples[0 .. n - 1] that is not within
// [-limit, limit] (NaN never is), or n when every one is.
size_t first_unusable(const double *samples, size_t n, double limit, uint32_t threads);
size_t first_unusable(const float *samples, size_t n, double limit, uint32_t threads);

}  // namespace vired_detail

#endif  // VIRED_SAMPLE_SCAN_H
