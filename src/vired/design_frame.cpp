// The design's frame conditioning: pre-emphasis and the Hamming window.
//
// Every floating-point operation below is written in the order in which it is
// evaluated; the build forbids contraction into fused multiply-add.
#include "vired_func.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "design_common.h"

using namespace vired_design;

extern "C" {

/* ---- frame conditioning ------------------------------------------------- */

uint32_t _min(uint32_t a, uint32_t b) { return a <= b ? a : b; }
uint32_t _max(uint32_t a, uint32_t b) { return a >= b ? a : b; }

int _apply_emphasis(double *frame, uint32_t length, double emphasis_factor, double *prior)
{
    if (length == 0) return VIRED_SUCCESS;
    const double prior_orig = frame[length - 1];
    // Every term takes the raw samples, so they are kept aside before the
    // frame is overwritten.
    DoubleBlock frame_orig(alloc_doubles(length));
    if (!frame_orig) return VIRED_FAILURE;
    memcpy(frame_orig.get(), frame, static_cast<size_t>(length) * sizeof(double));
    frame[0] = frame_orig[0] - *prior * emphasis_factor;
    for (uint32_t k = 1; k < length; ++k) {
        frame[k] = frame_orig[k] - frame_orig[k - 1] * emphasis_factor;
    }
    *prior = prior_orig;
    return VIRED_SUCCESS;
}

double *_precompute_hamming(uint32_t frame_length)
{
    // The symmetric window: k runs over 0 .. N-1 and the argument is k times
    // 2π/(N-1), not 2πk divided by N-1.
    const double arg = 6.283185307179586 / (static_cast<double>(frame_length) - 1.0);
    double *coefficients = alloc_doubles(frame_length);
    if (coefficients == nullptr) return nullptr;
    for (uint32_t k = 0; k < frame_length; ++k) coefficients[k] = static_cast<double>(k) * arg;
    crm::cos_array(coefficients, coefficients, frame_length);
    for (uint32_t k = 0; k < frame_length; ++k) coefficients[k] = 0.54 - 0.46 * coefficients[k];
    return coefficients;
}

int _apply_hamming(double *frame, uint32_t frame_length, double *coefficients)
{
    for (uint32_t k = 0; k < frame_length; ++k) frame[k] = frame[k] * coefficients[k];
    return VIRED_SUCCESS;
}

}  // extern "C"
