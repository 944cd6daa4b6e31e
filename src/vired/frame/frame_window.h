// Window tables: every window a feature kind applies to its frames, named by
// one enum, each sample computed once when a plan is built.
#ifndef VIRED_FRAME_WINDOW_H
#define VIRED_FRAME_WINDOW_H

#include <stdint.h>

namespace vired_detail {
namespace frame {

enum class Window : uint32_t {
    // Symmetric windows over n samples: the argument of sample i is
    // i * (2 pi / (n - 1)), so the last sample mirrors the first.
    kPovey,        // (0.5 - 0.5 cos x)^0.85
    kHamming,      // 0.54 - 0.46 cos x (the design's MFCC window and Kaldi's "hamming")
    kHanning,      // 0.5 - 0.5 cos x
    kRectangular,  // 1
    kBlackman,     // b - 0.5 cos x + (0.5 - b) cos 2x, b the Blackman coefficient
    // Periodic: the argument is i * (2 pi / n), the symmetric window of n + 1
    // samples without its last, as spectral analysis uses it.
    kHannPeriodic,  // 0.5 - 0.5 cos x
};

// The window's n samples into out (n >= 2); blackman_coeff is read for
// kBlackman alone.
void window_table(Window window, uint32_t n, double blackman_coeff, double *out);

}  // namespace frame
}  // namespace vired_detail

#endif  // VIRED_FRAME_WINDOW_H
