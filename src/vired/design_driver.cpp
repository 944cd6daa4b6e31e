// The design's driver: _compute_mfcc is the plan's frame loop under the
// design's rules on the parameters and outputs.
#include "design_driver.h"

#include <stdint.h>

#include "plan_impl.h"
#include "vired_func.h"

namespace vired_detail {

int design_compute(const double *data, FILE *file, const WAVE_INFO *header, uint32_t data_length,
                   uint32_t sample_rate, uint32_t filter_bank_size, uint32_t mfcc_size, uint32_t fft_order,
                   double lower_frequency, double upper_frequency, double emphasis_factor,
                   double window_length, double window_shift, double **mfcc_ptr, uint32_t *mfcc_length)
{
    const vired_params p{sample_rate,     filter_bank_size, mfcc_size,     fft_order,    lower_frequency,
                         upper_frequency, emphasis_factor,  window_length, window_shift, VIRED_KIND_MFCC};
    vired_plan plan;
    // Arguments with no meaning are refused before anything is allocated,
    // leaving both outputs as the caller set them.
    if (resolve(p, Rules::kDesign, &plan.layout) != VIRED_OK) return VIRED_FAILURE;
    const Layout &l = plan.layout;
    // Frames come from the shift alone; the last ones may reach past the data.
    const uint32_t number_of_frames = static_cast<uint32_t>(frame_count(l, data_length));
    if (number_of_frames > 0 && l.frame_length < 2) return VIRED_FAILURE;
    // Without a frame no table is used, and a header's sample rate alone
    // could make them huge: the result is the empty matrix.
    if (number_of_frames > 0 && build_bank(&plan) != VIRED_OK) return VIRED_FAILURE;

    *mfcc_length = number_of_frames;
    HeapArray<double> matrix(alloc_array<double>(static_cast<uint64_t>(number_of_frames) * mfcc_size));
    *mfcc_ptr = nullptr;
    if (!matrix) return VIRED_FAILURE;
    if (number_of_frames == 0) {
        *mfcc_ptr = matrix.release();
        return VIRED_SUCCESS;
    }
    if (build_frame_tables(&plan) != VIRED_OK) return VIRED_FAILURE;

    Workspace work;
    if (!work.init(l)) return VIRED_FAILURE;
    double prior = 0.0;
    int status;
    if (data != nullptr) {
        MemorySource<double> source(data, 0, data_length, l.frame_length);
        if (!source.init()) return VIRED_FAILURE;
        status = run_frames(plan, work, source, 0, number_of_frames, &prior, matrix.get());
    } else {
        WaveSource source(file, header, data_length, l.frame_length);
        if (!source.init()) return VIRED_FAILURE;
        status = run_frames(plan, work, source, 0, number_of_frames, &prior, matrix.get());
    }
    if (status != VIRED_OK) return VIRED_FAILURE;
    *mfcc_ptr = matrix.release();
    return VIRED_SUCCESS;
}

}  // namespace vired_detail

extern "C" {

/* ---- the driver ------------------------------------------------------------ */

int _compute_mfcc(double *data_ptr, FILE *audio_file_ptr, WAVE_INFO header, uint32_t data_length,
                  uint32_t sample_rate, uint32_t filter_bank_size, uint32_t mfcc_size, uint32_t fft_order,
                  double lower_frequency, double upper_frequency, double emphasis_factor,
                  double window_length, double window_shift, double **mfcc_ptr, uint32_t *mfcc_length)
{
    return vired_detail::design_compute(data_ptr, audio_file_ptr, &header, data_length, sample_rate,
                                        filter_bank_size, mfcc_size, fft_order, lower_frequency,
                                        upper_frequency, emphasis_factor, window_length, window_shift,
                                        mfcc_ptr, mfcc_length);
}

}  // extern "C"
