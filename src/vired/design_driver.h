// The design's driver, _compute_mfcc, over the plan's frame loop: its rules
// on the parameters and on the outputs after a failure. Not installed.
#ifndef VIRED_DESIGN_DRIVER_H
#define VIRED_DESIGN_DRIVER_H

#include <stdint.h>
#include <stdio.h>

#include "cwave_func.h"

namespace vired_detail {

// The design's driver over a signal in memory (data non-null) or an open WAVE
// file, with its rules on the outputs after a failure.
int design_compute(const double *data, FILE *file, const WAVE_INFO *header, uint32_t data_length,
                   uint32_t sample_rate, uint32_t filter_bank_size, uint32_t mfcc_size, uint32_t fft_order,
                   double lower_frequency, double upper_frequency, double emphasis_factor,
                   double window_length, double window_shift, double **mfcc_ptr, uint32_t *mfcc_length);

}  // namespace vired_detail

#endif  // VIRED_DESIGN_DRIVER_H
