/*
 * vired: the two stateless entries, for programs written against them.
 *
 * compute_mfcc_from_data() analyses samples held in memory, and
 * compute_mfcc_from_file() a mono PCM WAVE file read frame by frame. Each frame
 * is pre-emphasised (the filter's memory carried from one window to the next),
 * Hamming-windowed, transformed by a real FFT into a power spectrum, weighed by
 * triangular unit-area mel filters, floored at 1e-5, log-compressed and turned
 * into cepstral coefficients by a DCT divided by the number of filters. New
 * programs use the plan API of <vired/vired.h>, which gives the same bits,
 * keeps its tables from call to call and says why it refuses.
 *
 * These entries check only that the upper edge is at most half the sample
 * rate, that fft_order is a power of two of at least 2, that there is a
 * filter, and that the window and shift are 32-bit counts of samples. Other
 * parameters are computed as given: a lower edge at or above the upper gives
 * an all-zero filter bank (every row the same constant, whatever the signal),
 * NaN edges the same, and a NaN emphasis all-NaN rows.
 *
 * Ownership: on success *mfcc_ptr receives a matrix of *mfcc_length rows of
 * mfcc_size doubles, row-major, from calloc, which the caller releases with
 * free(). The output pointers must not be NULL. Failures are reported by
 * result code only; nothing is printed.
 */
#ifndef VIRED_ENTRIES_H
#define VIRED_ENTRIES_H

#include <stdint.h>

#if defined(VIRED_BUILDING) && defined(__GNUC__)
#define VIRED_ENTRY __attribute__((visibility("default")))
#else
#define VIRED_ENTRY
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VIRED_SUCCESS 0
#define VIRED_FAILURE 1

/* MFCCs of data_ptr[0 .. data_length - 1] at sample_rate Hz; data_ptr is only read. */
VIRED_ENTRY int compute_mfcc_from_data(double *data_ptr, uint32_t data_length, uint32_t sample_rate,
                                       uint32_t filter_bank_size, uint32_t mfcc_size, uint32_t fft_order,
                                       double lower_frequency, double upper_frequency, double emphasis_factor,
                                       double window_length, double window_shift, double **mfcc_ptr,
                                       uint32_t *mfcc_length);

/* MFCCs of the mono PCM WAVE file at audio_file_path, which is never loaded
   whole. *data_length and *sample_rate receive the file's sample count and
   rate once it has been opened. */
VIRED_ENTRY int compute_mfcc_from_file(const char *audio_file_path, uint32_t filter_bank_size,
                                       uint32_t mfcc_size, uint32_t fft_order, double lower_frequency,
                                       double upper_frequency, double emphasis_factor, double window_length,
                                       double window_shift, uint32_t *data_length, uint32_t *sample_rate,
                                       double **mfcc_ptr, uint32_t *mfcc_length);

#ifdef __cplusplus
}
#endif

#endif /* VIRED_ENTRIES_H */
