/*
 * vired: mel-frequency cepstral coefficients of mono audio.
 *
 * compute_mfcc_from_data() analyses samples held in memory, and
 * compute_mfcc_from_file() a mono PCM WAVE file read frame by frame; both end
 * in the one driver _compute_mfcc(). Each frame is pre-emphasised (the filter's
 * memory carried from one window to the next), Hamming-windowed, transformed
 * by a real FFT into a power spectrum, weighed by triangular unit-area mel
 * filters, floored at 1e-5, log-compressed and turned into cepstral
 * coefficients by a DCT divided by the number of filters.
 *
 * Every operation and the order of every sum are fixed, so the results are the
 * same to the last bit wherever the same C library's sin, cos, log, log10 and
 * pow are used.
 *
 * Ownership: every table and matrix returned here comes from calloc and is
 * released by its receiver with free(). Failures are reported by result code
 * only; nothing is printed.
 */
#ifndef VIRED_VIRED_FUNC_H
#define VIRED_VIRED_FUNC_H

#include <stdint.h>
#include <stdio.h>

#include "cwave_func.h"

#if defined(_WIN32)
#define VIRED_EXPORT __declspec(dllexport)
#else
#define VIRED_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- engine entries: compute_mfcc_from_data, compute_mfcc_from_file ------ */

#ifdef __cplusplus
}
#endif
#include "vired/vired_func.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- the driver and its frame conditioning ------------------------------ */

/*
 * The one driver: samples from data_ptr, or, when it is null, from the open
 * stream audio_file_ptr described by header. Matrix ownership as above.
 */
VIRED_EXPORT int _compute_mfcc(double *data_ptr, FILE *audio_file_ptr, WAVE_INFO header, uint32_t data_length,
                               uint32_t sample_rate, uint32_t filter_bank_size, uint32_t mfcc_size,
                               uint32_t fft_order, double lower_frequency, double upper_frequency,
                               double emphasis_factor, double window_length, double window_shift,
                               double **mfcc_ptr, uint32_t *mfcc_length);

/* In-place pre-emphasis; *prior is the sample before frame[0] in, the raw last value out. */
VIRED_EXPORT int _apply_emphasis(double *frame, uint32_t length, double emphasis_factor, double *prior);
/* A new table of frame_length symmetric Hamming coefficients; the caller frees it. */
VIRED_EXPORT double *_precompute_hamming(uint32_t frame_length);
VIRED_EXPORT int _apply_hamming(double *frame, uint32_t frame_length, double *coefficients);
VIRED_EXPORT uint32_t _min(uint32_t a, uint32_t b);
VIRED_EXPORT uint32_t _max(uint32_t a, uint32_t b);

/* ---- the spectral transform --------------------------------------------- */

/* A new table of m - m/4 + 1 sines of 2*pi*k/m; the caller frees it. */
VIRED_EXPORT double *_precompute_sin_table(uint32_t m);
/* In-place forward complex DFT of length m (a power of two), unscaled. Allocates nothing. */
VIRED_EXPORT int fft(double *x, double *y, uint32_t m, double *sin_table);
/* In-place forward DFT of m real samples (m a power of two, at least 2). Allocates nothing. */
VIRED_EXPORT int rfft(double *x, double *y, uint32_t m, double *sin_table_full, double *sin_table_half);
/* power[0 .. fft_order/2] = squared magnitudes of frame's spectrum; frame is overwritten. */
VIRED_EXPORT int _compute_power(double *frame, double *power, uint32_t fft_order, double *sin_table_full,
                                double *sin_table_half);

/* ---- mel filter bank and DCT -------------------------------------------- */

VIRED_EXPORT double _hz2mel(double f);
VIRED_EXPORT double _mel2hz(double m);
VIRED_EXPORT uint32_t _round(double x);
/* A new bin-major (fft_order/2 + 1) x filter_bank_size matrix; the caller frees it. */
VIRED_EXPORT double *_create_mel_filter_bank(uint32_t fft_order, uint32_t filter_bank_size,
                                             uint32_t sample_rate, double upper_frequency,
                                             double lower_frequency);
/* A new row-major mfcc_size x filter_bank_size matrix; the caller frees it. */
VIRED_EXPORT double *_create_dct_matrix(uint32_t mfcc_size, uint32_t filter_bank_size);

#ifdef __cplusplus
}
#endif

#endif /* VIRED_VIRED_FUNC_H */
