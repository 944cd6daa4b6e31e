/* vired: mel-frequency cepstral coefficients of mono audio, exact to the last bit.
 *
 * A plan holds everything an analysis needs besides the samples: the checked
 * parameters and every table (mel filters, DCT, window, transform twiddles).
 * It is made once, never changes, and may be used by any number of threads
 * at once. Frames are computed from a whole signal in memory, from a mono PCM
 * WAVE file read window by window, or from a stream fed in pieces; all three
 * give the same bits for the same samples.
 *
 *     vired_params p;
 *     vired_params_init(&p, 16000);           // the speech defaults
 *     vired_plan *plan;
 *     int status = vired_plan_create(&p, &plan);
 *     if (status != VIRED_OK) { puts(vired_strerror(status)); return 1; }
 *     size_t rows = vired_plan_frames(plan, n);
 *     double *out = malloc(rows * vired_plan_columns(plan) * sizeof(double));
 *     status = vired_plan_compute(plan, samples, n, out);
 *     vired_plan_free(plan);
 *
 * Ownership: every handle made by a *_create or *_open function is released
 * by the matching *_free or *_close function; output buffers are the caller's.
 * No function keeps a pointer to the caller's samples or buffers after it
 * returns. Functions that return a status leave their outputs untouched when
 * the status is not VIRED_OK, unless they say otherwise.
 */
#ifndef VIRED_VIRED_H
#define VIRED_VIRED_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VIRED_BUILDING) && defined(__GNUC__)
#define VIRED_API __attribute__((visibility("default")))
#else
#define VIRED_API
#endif

#define VIRED_VERSION_MAJOR 0
#define VIRED_VERSION_MINOR 2
#define VIRED_VERSION_PATCH 0

/* "MAJOR.MINOR.PATCH" of the library that is linked, which may be newer than
   the header a program was compiled with. */
VIRED_API const char *vired_version(void);

/* ---- statuses ----------------------------------------------------------- */

enum {
    VIRED_OK = 0,
    /* parameters */
    VIRED_E_RATE = 1,              /* sample rate 0 */
    VIRED_E_FILTERS = 2,           /* no filters */
    VIRED_E_COEFFICIENTS = 3,      /* no coefficients, or more than filters */
    VIRED_E_FFT_ORDER = 4,         /* not a power of two of at least 2 */
    VIRED_E_EDGES = 5,             /* lower or upper NaN, infinite or negative, or lower >= upper */
    VIRED_E_UPPER_ABOVE_NYQUIST = 6,
    VIRED_E_EMPHASIS = 7,          /* NaN or infinite */
    VIRED_E_WINDOW_LENGTH = 8,     /* not a positive duration of fewer than 2^32 samples */
    VIRED_E_WINDOW_TOO_SHORT = 9,  /* under two samples at the rate */
    VIRED_E_WINDOW_SHIFT = 10,     /* not a positive duration of 1 to 2^32 - 1 samples */
    VIRED_E_TABLES_TOO_LARGE = 11, /* a table of 2^32 elements or more */
    VIRED_E_KIND = 12,             /* an output kind this library does not know */
    /* calls */
    VIRED_E_NULL = 13,             /* a pointer that must not be NULL is */
    VIRED_E_NO_MEMORY = 14,
    VIRED_E_FORMAT = 15,           /* a sample format this library does not know */
    VIRED_E_FINISHED = 16,         /* the stream was finished already */
    VIRED_E_RATE_MISMATCH = 17,    /* the file's rate is not the plan's */
    /* files */
    VIRED_E_OPEN = 18,             /* the file cannot be opened (errno says why) */
    VIRED_E_NOT_RIFF = 19,         /* it does not begin with "RIFF" */
    VIRED_E_NOT_WAVE = 20,         /* a RIFF file that is not "WAVE" */
    VIRED_E_NO_FMT = 21,           /* no "fmt " chunk, or one shorter than 16 bytes */
    VIRED_E_NOT_PCM = 22,          /* neither PCM nor IEEE float (tag or EXTENSIBLE sub-format) */
    VIRED_E_CHANNELS = 23,         /* more than one channel (or none) */
    VIRED_E_WIDTH = 24,            /* PCM outside 8 to 32 bits, float other than 32 or 64 */
    VIRED_E_BLOCK = 25,            /* blocks wider than packed samples of that width */
    VIRED_E_NO_DATA = 26,          /* no "data" chunk, or an empty one */
    VIRED_E_DATA_OFFSET = 27,      /* samples that start beyond 4 GiB */
    VIRED_E_READ = 28,             /* a read or seek failed */
    VIRED_STATUS_COUNT = 29
};

/* A sentence for a status ("the upper edge is above half the sample rate"),
   never NULL; unknown statuses get "unknown status". Static storage. */
VIRED_API const char *vired_strerror(int status);

/* ---- parameters ---------------------------------------------------------- */

/* What a plan computes per frame. */
enum {
    VIRED_KIND_MFCC = 0,  /* `coefficients` cepstral coefficients */
    VIRED_KIND_FBANK = 1  /* the `filters` floored natural-log filter energies the MFCCs are taken from */
};

typedef struct vired_params {
    uint32_t sample_rate;  /* Hz */
    uint32_t filters;      /* triangular mel filters */
    uint32_t coefficients; /* cepstral coefficients kept per frame */
    uint32_t fft_order;    /* transform length; 0: the smallest power of two that holds the window */
    double lower;          /* lower edge of the filter bank, Hz */
    double upper;          /* upper edge, Hz; 0: half the sample rate */
    double emphasis;       /* pre-emphasis factor, carried from window to window */
    double window_length;  /* seconds */
    double window_shift;   /* seconds */
    uint32_t kind;         /* VIRED_KIND_* */
} vired_params;

/* The speech defaults for `sample_rate`: 40 filters, 13 coefficients, fft_order
   0 (derived), lower 0, upper 0 (half the rate), emphasis 0.97, a 0.025 s
   window every 0.010 s, MFCC output. */
VIRED_API void vired_params_init(vired_params *p, uint32_t sample_rate);

/* ---- plans --------------------------------------------------------------- */

typedef struct vired_plan vired_plan;

/* Checks `p` and builds every table. On VIRED_OK *plan is a new plan for
   vired_plan_free; otherwise *plan is left as it was. */
VIRED_API int vired_plan_create(const vired_params *p, vired_plan **plan);

/* Checks `p` as vired_plan_create does and gives, in *plan_bytes, the bytes
   the plan's tables would take, without building them. */
VIRED_API int vired_plan_estimate(const vired_params *p, uint64_t *plan_bytes);

/* Releases a plan (NULL is allowed). No call may be using it. */
VIRED_API void vired_plan_free(vired_plan *plan);

/* The parameters as the plan resolved them (fft_order and upper filled in). */
VIRED_API const vired_params *vired_plan_params(const vired_plan *plan);

/* Rows a signal of `samples` samples gives: one per whole window shift (the
   last windows reach past the end and see zeros there). */
VIRED_API size_t vired_plan_frames(const vired_plan *plan, size_t samples);

/* Values per row: coefficients for VIRED_KIND_MFCC, filters for VIRED_KIND_FBANK. */
VIRED_API size_t vired_plan_columns(const vired_plan *plan);

/* Samples per window and per shift, as the plan counts them. */
VIRED_API uint32_t vired_plan_window(const vired_plan *plan);
VIRED_API uint32_t vired_plan_shift(const vired_plan *plan);

/* Bytes the plan holds, and bytes one call of vired_plan_compute over
   `samples` samples allocates besides the caller's output. */
VIRED_API uint64_t vired_plan_bytes(const vired_plan *plan);
VIRED_API uint64_t vired_plan_call_bytes(const vired_plan *plan, size_t samples);

/* Sample formats of the samples given to a plan or a stream. Each converts
   to double exactly, block by block inside the library. */
enum {
    VIRED_FLOAT64 = 0, /* double, as given */
    VIRED_FLOAT32 = 1, /* float, as given */
    VIRED_INT16 = 2    /* 16-bit PCM, scaled by 2^-15 as a 16-bit WAVE file is read */
};

/* Writes vired_plan_frames(plan, n) rows of vired_plan_columns(plan) doubles,
   row-major, into `out`. `samples` may be NULL only when n is 0; `out` must
   not be NULL. */
VIRED_API int vired_plan_compute(const vired_plan *plan, const double *samples, size_t n, double *out);
VIRED_API int vired_plan_compute_as(const vired_plan *plan, const void *samples, int format, size_t n,
                                    double *out);

/* ---- threads inside one call (since 0.3) ---------------------------------- */

/* As vired_plan_compute_as, the frames split into contiguous ranges computed
   at once on up to `threads` threads (the calling thread computes the
   first); the rows are bit for bit those of one thread. threads 0 is the
   library's choice: the count VIRED_NUM_THREADS gives when it holds a
   positive integer, else the processors the process may run on
   (sched_getaffinity), no more of them than keep 4096 frames each. A call
   starts its threads and joins them before it returns; each takes one
   call's working buffers (vired_plan_call_bytes). */
VIRED_API int vired_plan_compute_threads(const vired_plan *plan, const void *samples, int format, size_t n,
                                         uint32_t threads, double *out);

/* The threads a call over `frames` frames runs on, given `threads` as above:
   `threads` itself (no more than `frames`, nor 256), or the library's choice
   for 0. At least 1. */
VIRED_API uint32_t vired_threads_for(size_t frames, uint32_t threads);

/* ---- mono WAVE files, read window by window -------------------------------- */

typedef struct vired_file vired_file;

/* Opens and checks a mono WAVE file: integer PCM of 8 to 32 bits or IEEE
   float of 32 or 64 bits, under format tag 1 (PCM) or 3 (IEEE float), or as
   WAVE_FORMAT_EXTENSIBLE with the PCM or IEEE float sub-format (how 24-bit
   files are often written). Samples are read exactly: PCM scaled to full
   scale 1.0 by a power of two, floats as they are. On VIRED_OK *file is an
   open file for vired_file_close; otherwise *file is left as it was. (The
   design's entries, compute_mfcc_from_file and wave_open, take format tag 1
   only.) */
VIRED_API int vired_file_open(const char *path, vired_file **file);
VIRED_API void vired_file_close(vired_file *file);

/* The header's rate; the samples present in the file (whole samples only);
   the samples its data chunk declares (more than present when the file is
   truncated, or written by a streaming writer that never set the size); the
   sample width in bits. */
VIRED_API uint32_t vired_file_rate(const vired_file *file);
VIRED_API size_t vired_file_samples(const vired_file *file);
VIRED_API uint64_t vired_file_declared_samples(const vired_file *file);
VIRED_API uint32_t vired_file_bits(const vired_file *file);

/* How the samples are stored: VIRED_FILE_PCM or VIRED_FILE_FLOAT, with
   VIRED_FILE_EXTENSIBLE added when the header is WAVE_FORMAT_EXTENSIBLE; 0
   for NULL. */
enum { VIRED_FILE_PCM = 1, VIRED_FILE_FLOAT = 2, VIRED_FILE_EXTENSIBLE = 4 };
VIRED_API int vired_file_encoding(const vired_file *file);

/* Every row of the file's samples, as vired_plan_compute gives them for the
   same samples: vired_plan_frames(plan, vired_file_samples(file)) rows. The
   plan's rate must be the file's. The file may be computed again. */
VIRED_API int vired_plan_compute_file(const vired_plan *plan, vired_file *file, double *out);
/* The same on up to `threads` threads as vired_plan_compute_threads; each
   thread past the first reads through a stream of its own on the same open
   file (Linux's /proc/self/fd; where there is none, one thread reads).
   Since 0.3. */
VIRED_API int vired_plan_compute_file_threads(const vired_plan *plan, vired_file *file, uint32_t threads,
                                              double *out);

/* ---- streams ------------------------------------------------------------- */

typedef struct vired_stream vired_stream;

/* A stream over `plan`, which must outlive it. */
VIRED_API int vired_stream_create(const vired_plan *plan, vired_stream **stream);
VIRED_API void vired_stream_free(vired_stream *stream);

/* The rows that a push of `n` more samples completes, and the rows that
   finish would return now: `out` of a push or finish needs room for that many. */
VIRED_API size_t vired_stream_capacity(const vired_stream *stream, size_t n);
VIRED_API size_t vired_stream_pending(const vired_stream *stream);

/* Takes the next `n` samples and writes the rows of every frame they
   complete into `out`, their count into *rows. The rows of every push and
   the finish, stacked in order, equal vired_plan_compute over the whole
   signal, bit for bit, however it was cut. */
VIRED_API int vired_stream_push(vired_stream *stream, const double *samples, size_t n, double *out,
                                size_t *rows);
VIRED_API int vired_stream_push_as(vired_stream *stream, const void *samples, int format, size_t n,
                                   double *out, size_t *rows);

/* The rows of the frames that reach past the end of the signal. The stream
   takes no more samples afterwards. */
VIRED_API int vired_stream_finish(vired_stream *stream, double *out, size_t *rows);

/* Samples accepted, and rows returned, so far. */
VIRED_API uint64_t vired_stream_samples(const vired_stream *stream);
VIRED_API uint64_t vired_stream_rows(const vired_stream *stream);

#ifdef __cplusplus
}
#endif

#endif /* VIRED_VIRED_H */
