// The design's two entries, in a unit of their own: a program that links the
// static library and calls neither does not pull them in.
#include "plan_impl.h"
#include "vired_func.h"

extern "C" {

int compute_mfcc_from_data(double *data_ptr, uint32_t data_length, uint32_t sample_rate,
                           uint32_t filter_bank_size, uint32_t mfcc_size, uint32_t fft_order,
                           double lower_frequency, double upper_frequency, double emphasis_factor,
                           double window_length, double window_shift, double **mfcc_ptr,
                           uint32_t *mfcc_length)
{
    const WAVE_INFO no_file{};
    return vired_detail::design_compute(data_ptr, nullptr, &no_file, data_length, sample_rate,
                                        filter_bank_size, mfcc_size, fft_order, lower_frequency,
                                        upper_frequency, emphasis_factor, window_length, window_shift,
                                        mfcc_ptr, mfcc_length);
}

int compute_mfcc_from_file(const char *audio_file_path, uint32_t filter_bank_size, uint32_t mfcc_size,
                           uint32_t fft_order, double lower_frequency, double upper_frequency,
                           double emphasis_factor, double window_length, double window_shift,
                           uint32_t *data_length, uint32_t *sample_rate, double **mfcc_ptr,
                           uint32_t *mfcc_length)
{
    WAVE_INFO header{};
    FILE *audio_file_ptr = wave_open(audio_file_path, &header);
    if (audio_file_ptr == nullptr) return VIRED_FAILURE;
    const uint32_t data_length_loc = header.coNumSamples;
    const uint32_t sample_rate_loc = header.leSampleRate;
    const int ret =
        vired_detail::design_compute(nullptr, audio_file_ptr, &header, data_length_loc, sample_rate_loc,
                                     filter_bank_size, mfcc_size, fft_order, lower_frequency, upper_frequency,
                                     emphasis_factor, window_length, window_shift, mfcc_ptr, mfcc_length);
    // The stream is closed on every path; a failed close does not change the outcome.
    wave_close(audio_file_ptr);
    *data_length = data_length_loc;
    *sample_rate = sample_rate_loc;
    return ret;
}

}  // extern "C"
