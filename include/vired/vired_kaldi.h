/* vired_kaldi: Kaldi-compatible filterbank and MFCC features.
 *
 * The features that Kaldi's compute-fbank-feats and compute-mfcc-feats write,
 * under the option names and defaults of kaldi-native-fbank, computed in
 * double precision: per frame a DC offset removed, pre-emphasis within the
 * frame, a window (Povey's by default), a power spectrum, triangular filters
 * on Kaldi's mel scale 1127 ln(1 + f / 700), a log floored at the float
 * epsilon, and for MFCCs an orthonormal DCT-II and a sine lifter; optionally
 * the frame's log energy. Results agree with the float32 implementations to
 * their rounding, not bit for bit.
 *
 * A plan holds the checked options and every table. It is made once, never
 * changes, and may be used by any number of threads at once.
 *
 *     vired_kaldi_options o;
 *     vired_kaldi_options_init(&o, VIRED_KALDI_FBANK);
 *     o.num_mel_bins = 80;
 *     vired_kaldi_plan *plan;
 *     int status = vired_kaldi_plan_create(&o, &plan);
 *     if (status != VIRED_KALDI_OK) { puts(vired_kaldi_strerror(status)); return 1; }
 *     size_t rows = vired_kaldi_plan_frames(plan, n);
 *     double *out = malloc(rows * vired_kaldi_plan_columns(plan) * sizeof(double));
 *     status = vired_kaldi_plan_compute(plan, samples, n, out);
 *     vired_kaldi_plan_free(plan);
 *
 * Ownership: a plan made by vired_kaldi_plan_create is released by
 * vired_kaldi_plan_free; samples and output buffers are the caller's, and no
 * function keeps a pointer to them after it returns. A function that returns
 * a status other than VIRED_KALDI_OK leaves its outputs untouched.
 */
#ifndef VIRED_VIRED_KALDI_H
#define VIRED_VIRED_KALDI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VIRED_BUILDING) && defined(__GNUC__)
#define VIRED_KALDI_API __attribute__((visibility("default")))
#else
#define VIRED_KALDI_API
#endif

/* ---- statuses ----------------------------------------------------------- */

enum {
    VIRED_KALDI_OK = 0,
    /* options; each names the field that is wrong */
    VIRED_KALDI_E_KIND = 1,             /* kind: neither VIRED_KALDI_FBANK nor VIRED_KALDI_MFCC */
    VIRED_KALDI_E_SAMPLE_FREQUENCY = 2, /* sample_frequency: not a positive finite rate */
    VIRED_KALDI_E_FRAME_LENGTH = 3,     /* frame_length_ms: under two samples, or 2^24 or more */
    VIRED_KALDI_E_FRAME_SHIFT = 4,      /* frame_shift_ms: under one sample, or 2^24 or more */
    VIRED_KALDI_E_PREEMPH = 5,          /* preemph_coeff: outside 0 to 1 */
    VIRED_KALDI_E_WINDOW_TYPE = 6,      /* window_type: not a VIRED_KALDI_WINDOW_* */
    VIRED_KALDI_E_BLACKMAN = 7,         /* blackman_coeff: NaN or infinite */
    VIRED_KALDI_E_NUM_MEL_BINS = 8,     /* num_mel_bins: fewer than 3 */
    VIRED_KALDI_E_LOW_FREQ = 9,         /* low_freq: negative, NaN, or not below the high edge */
    VIRED_KALDI_E_HIGH_FREQ = 10,       /* high_freq: above half the rate, or 0 or less reaching below 0 */
    VIRED_KALDI_E_EMPTY_BIN = 11,       /* num_mel_bins: a filter that covers no frequency bin */
    VIRED_KALDI_E_ENERGY_FLOOR = 12,    /* energy_floor: negative, NaN or infinite */
    VIRED_KALDI_E_NUM_CEPS = 13,        /* num_ceps: 0, or more than num_mel_bins */
    VIRED_KALDI_E_CEPSTRAL_LIFTER = 14, /* cepstral_lifter: negative, NaN or infinite */
    VIRED_KALDI_E_DITHER = 15,          /* dither: negative, NaN or infinite */
    /* calls */
    VIRED_KALDI_E_NULL = 16,            /* a pointer that must not be NULL is */
    VIRED_KALDI_E_NO_MEMORY = 17,
    VIRED_KALDI_E_FORMAT = 18,          /* a sample format this library does not know */
    VIRED_KALDI_E_TOO_MANY_SAMPLES = 19, /* more samples than one call takes (2^40) */
    VIRED_KALDI_STATUS_COUNT = 20
};

/* A sentence for a status, never NULL; unknown statuses get "unknown status".
   Static storage. */
VIRED_KALDI_API const char *vired_kaldi_strerror(int status);

/* The option a status is about ("num_mel_bins"), or "" for a status that is
   about no option. Static storage. */
VIRED_KALDI_API const char *vired_kaldi_status_option(int status);

/* ---- options ------------------------------------------------------------- */

enum {
    VIRED_KALDI_FBANK = 0, /* num_mel_bins log filter energies (an energy column first or last) */
    VIRED_KALDI_MFCC = 1   /* num_ceps cepstral coefficients */
};

enum {
    VIRED_KALDI_WINDOW_POVEY = 0,       /* the Hann window to the power 0.85 */
    VIRED_KALDI_WINDOW_HAMMING = 1,
    VIRED_KALDI_WINDOW_HANNING = 2,
    VIRED_KALDI_WINDOW_RECTANGULAR = 3,
    VIRED_KALDI_WINDOW_BLACKMAN = 4     /* with blackman_coeff */
};

/* Flags are 0 or non-zero. */
typedef struct vired_kaldi_options {
    uint32_t kind;                /* VIRED_KALDI_FBANK or VIRED_KALDI_MFCC */
    double sample_frequency;      /* Hz */
    double frame_length_ms;       /* samples per frame: the truncated product with the rate */
    double frame_shift_ms;        /* samples per shift, the same way */
    double dither;                /* standard deviation of Gaussian noise added to each sample; 0: none */
    uint64_t dither_seed;         /* the noise's seed: the same seed gives the same noise */
    double preemph_coeff;         /* pre-emphasis within each frame */
    int remove_dc_offset;         /* subtract each frame's mean */
    uint32_t window_type;         /* VIRED_KALDI_WINDOW_* */
    double blackman_coeff;
    int round_to_power_of_two;    /* transform length: the next power of two (else the frame length) */
    int snip_edges; /* frames wholly inside the signal; else centred frames, edges reflected */
    uint32_t num_mel_bins;
    double low_freq; /* Hz */
    double high_freq; /* Hz; 0 or negative: relative to half the rate */
    int use_energy; /* an energy column (fbank) or the energy in place of C0 (MFCC) */
    int raw_energy; /* energy before pre-emphasis and the window */
    double energy_floor; /* the log energy is at least log(energy_floor); 0: no floor */
    int htk_compat; /* energy (or C0, scaled by sqrt(2) without use_energy) last */
    int use_log_fbank; /* fbank: log energies (else the energies) */
    int use_power; /* fbank: power spectrum (else magnitudes) */
    uint32_t num_ceps; /* MFCC: coefficients kept */
    double cepstral_lifter; /* MFCC: lifter coefficient; 0: none */
} vired_kaldi_options;

/* kaldi-native-fbank's defaults for `kind` (16 kHz, 25 ms every 10 ms,
   pre-emphasis 0.97, the DC offset removed, Povey's window, 23 bins from
   20 Hz to half the rate, raw energy, no energy floor, for MFCCs 13
   coefficients with the lifter 22 and the energy in place of C0; fbank
   without energy), except dither: 0, so that results are reproducible. */
VIRED_KALDI_API void vired_kaldi_options_init(vired_kaldi_options *o, uint32_t kind);

/* ---- plans --------------------------------------------------------------- */

typedef struct vired_kaldi_plan vired_kaldi_plan;

/* Checks `o` and builds every table. On VIRED_KALDI_OK *plan is a new plan
   for vired_kaldi_plan_free; otherwise *plan is left as it was. */
VIRED_KALDI_API int vired_kaldi_plan_create(const vired_kaldi_options *o, vired_kaldi_plan **plan);

/* Releases a plan (NULL is allowed). No call may be using it. */
VIRED_KALDI_API void vired_kaldi_plan_free(vired_kaldi_plan *plan);

/* The options the plan was made from. */
VIRED_KALDI_API const vired_kaldi_options *vired_kaldi_plan_options(const vired_kaldi_plan *plan);

/* Rows a signal of `samples` samples gives: with snip_edges, one per frame
   wholly inside it (none when it is shorter than a frame); without, one per
   shift, rounded to the nearest (half a shift and more counts). */
VIRED_KALDI_API size_t vired_kaldi_plan_frames(const vired_kaldi_plan *plan, size_t samples);

/* Values per row: num_mel_bins (+1 with use_energy) for fbank, num_ceps for MFCC. */
VIRED_KALDI_API size_t vired_kaldi_plan_columns(const vired_kaldi_plan *plan);

/* Samples per frame, per shift, and the transform length. */
VIRED_KALDI_API uint32_t vired_kaldi_plan_window(const vired_kaldi_plan *plan);
VIRED_KALDI_API uint32_t vired_kaldi_plan_shift(const vired_kaldi_plan *plan);
VIRED_KALDI_API uint32_t vired_kaldi_plan_fft_length(const vired_kaldi_plan *plan);

/* Sample formats; each converts to double exactly. No scaling: Kaldi takes
   integer PCM at its integer values. */
enum {
    VIRED_KALDI_FLOAT64 = 0,
    VIRED_KALDI_FLOAT32 = 1,
    VIRED_KALDI_INT16 = 2 /* taken as its integer value (full scale 32768) */
};

/* Writes vired_kaldi_plan_frames(plan, n) rows of vired_kaldi_plan_columns(plan)
   doubles, row-major, into `out`. `samples` may be NULL only when n is 0;
   `out` may be NULL only when no row results. With dither, the noise added to
   sample j of frame i depends on dither_seed, i and j alone: the same call
   gives the same rows on any machine and thread. */
VIRED_KALDI_API int vired_kaldi_plan_compute(const vired_kaldi_plan *plan, const double *samples, size_t n,
                                             double *out);
VIRED_KALDI_API int vired_kaldi_plan_compute_as(const vired_kaldi_plan *plan, const void *samples, int format,
                                                size_t n, double *out);
/* The same on up to `threads` threads, bit for bit (frames are independent):
   threads 0 is the library's choice, as vired_plan_compute_threads says
   (vired.h). Since 0.3. */
VIRED_KALDI_API int vired_kaldi_plan_compute_threads(const vired_kaldi_plan *plan, const void *samples,
                                                     int format, size_t n, uint32_t threads, double *out);

#ifdef __cplusplus
}
#endif

#endif /* VIRED_VIRED_KALDI_H */
