/*
 * plan_check: the plan API of <vired/vired.h> against the design's entries of
 * <vired/vired_func.h>, from C, on any host (shared or static libvired).
 *
 *   plan_check OUTDIR SPEECH_WAV
 *
 * Every result of a plan, a stream or the file entry must equal, bit for bit,
 * what compute_mfcc_from_data or compute_mfcc_from_file gives for the same
 * parameters and samples in the same process; every refusal must name its
 * reason. WAVE files are written into OUTDIR. Failures are reported on standard
 * error and make the exit status 1.
 */
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vired/vired.h>
#include <vired/vired_func.h>

#include "wave_bytes.h"

/* Plain counters without a lock, so CHECK belongs on the main thread. The workers in thread_main
   leave their result in WORK.ok instead, and check_threads turns it into a check after the join. */
static int failures = 0;
static long checks = 0;

/* The condition is evaluated exactly once, so a call with side effects may stand inside it, and
   many checks below do their work that way. Its source text is what gets printed on failure, and
   CHECK_AT puts a label in front to tell the rounds of a loop apart. */
#define CHECK(cond) check((cond) != 0, __LINE__, #cond, "")
#define CHECK_AT(cond, what) check((cond) != 0, __LINE__, #cond, (what))

/* A failed check is counted and reported, but the run goes on. Code that needs the result
   afterwards therefore has to guard itself, as with the NULL tests that follow the opening of a
   file or a stream. */
static void check(int ok, int line, const char *cond, const char *what)
{
    ++checks;
    if (!ok) {
        fprintf(stderr, "plan_check: line %d: %s%s%s\n", line, what, *what ? ": " : "", cond);
        ++failures;
    }
}

/* Comparing bytes is stricter than ==: 0.0 and -0.0 differ, and a NaN equals a NaN of the same
   bits. With n = 0 the pointers are not looked at, so an empty result always matches. */
static int same_bits(const double *a, const double *b, size_t n)
{
    return n == 0 || memcmp(a, b, n * sizeof *a) == 0;
}

/* ---- signals ------------------------------------------------------------------- */

static uint32_t lcg(uint32_t *state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

/* 16-bit codes: three triangle waves of incommensurate periods under a slow
   swell, and noise; from integers alone, so that every host makes the same. */
static int16_t *make_codes(size_t n, uint32_t seed)
{
    /* The longest period is 101, so (i % period) * 4096 stays far inside the integer range. The
       three waves are weighted 3, 2 and 1 by the factor 3 - k below. */
    static const uint32_t periods[] = {101, 37, 7};
    /* At least one element is requested even for n = 0, because malloc(0) may return NULL and that
       would be taken for a failed allocation. The caller frees the block. */
    int16_t *codes = malloc((n != 0 ? n : 1) * sizeof *codes);
    size_t i;
    uint32_t k;
    if (codes == NULL) abort();
    for (i = 0; i < n; ++i) {
        int32_t v = 0;
        for (k = 0; k < 3; ++k) {
            /* The position within the period is scaled to 0..4095, then folded into a triangle
               from -1024 to 1023 and back. For period 101, i = 50 gives phase 2027 and height
               1003, and i = 51 gives phase 2068 and again 3071 - 2068 = 1003. */
            int32_t phase = (int32_t)((i % periods[k]) * 4096 / periods[k]);
            v += (phase < 2048 ? phase - 1024 : 3071 - phase) * (int32_t)(3 - k);
        }
        v = v * (int32_t)(1 + (i / 2205) % 8) + (int32_t)(lcg(&seed) % 2001) - 1000;
        codes[i] = (int16_t)v;
    }
    return codes;
}

/* Doubles with all 53 bits in use: the codes plus a small pseudo-random part. */
static double *make_signal(size_t n, uint32_t seed)
{
    /* The seed is passed by value, so these are exactly the codes a caller gets from make_codes
       with the same n and seed. The low part added below starts from the same seed again. */
    int16_t *codes = make_codes(n, seed);
    double *x = malloc((n != 0 ? n : 1) * sizeof *x);
    size_t i;
    if (x == NULL) abort();
    /* The codes lie on a grid of 2^-15. The added part is a 28-bit number times 2^-52, so it is
       below 2^-24: too small to reach the next code, yet fine enough that conversion to float
       generally loses bits. */
    for (i = 0; i < n; ++i) x[i] = codes[i] / 32768.0 + (double)(lcg(&seed) >> 4) * 0x1p-52;
    free(codes);
    return x;
}

static double *alloc_rows(size_t rows, size_t columns)
{
    /* The rows are left uninitialised and belong to the caller. One element is the least
       requested, so a plan that gives no rows still gets a non-NULL output pointer, which the
       compute calls insist on. */
    double *m = malloc((rows * columns != 0 ? rows * columns : 1) * sizeof *m);
    if (m == NULL) abort();
    return m;
}

/* ---- setups -------------------------------------------------------------------- */

typedef struct {
    /* Also the label under which a failed check names the setup. */
    const char *name;
    vired_params p;
} SETUP;

/* {rate, filters, coefficients, fft_order, lower, upper, emphasis, window, shift, kind};
   fft_order 0 and upper 0 are derived by the plan. */
static const SETUP setups[] = {
    {"speech 16 kHz defaults", {16000, 40, 13, 0, 0.0, 0.0, 0.97, 0.025, 0.010, VIRED_KIND_MFCC}},
    {"44.1 kHz, 2048 points", {44100, 40, 13, 2048, 0.0, 22050.0, 0.97, 0.040, 0.010, VIRED_KIND_MFCC}},
    /* A window of 512 samples, longer than its transform. */
    {"window longer than the transform",
     {16000, 26, 13, 256, 100.0, 7000.0, 0.95, 0.032, 0.016, VIRED_KIND_MFCC}},
    {"8 kHz, coefficients = filters, no emphasis",
     {8000, 20, 20, 0, 0.0, 0.0, 0.0, 0.025, 0.0125, VIRED_KIND_MFCC}},
    /* Samples between windows are skipped. */
    {"shift longer than the window", {16000, 40, 13, 0, 0.0, 0.0, 0.97, 0.010, 0.025, VIRED_KIND_MFCC}},
    /* Window and shift are no round counts at this rate. */
    {"22.05 kHz, 64 filters", {22050, 64, 30, 0, 40.0, 0.0, -0.5, 0.025, 0.010, VIRED_KIND_MFCC}},
};
static const size_t setup_count = sizeof setups / sizeof setups[0];

/* vired_params_init gives the speech defaults, which the first setup spells out. */
static void check_defaults(void)
{
    const vired_params *d = &setups[0].p;
    vired_params p;
    /* Compared field by field below, as a memcmp of the structs would also compare padding bytes,
       whose values are not defined. The table in check_refusals relies on these defaults, since it
       changes one field of them at a time. */
    vired_params_init(&p, 16000);
    CHECK(p.sample_rate == d->sample_rate && p.filters == d->filters && p.coefficients == d->coefficients &&
          p.fft_order == d->fft_order && p.lower == d->lower && p.upper == d->upper &&
          p.emphasis == d->emphasis && p.window_length == d->window_length &&
          p.window_shift == d->window_shift && p.kind == d->kind);
}

/* compute_mfcc_from_data for a plan's resolved parameters; the rows (freed by
   the caller), or NULL when it fails. */
static double *design_rows(const vired_params *r, const double *x, size_t n, uint32_t *frames)
{
    /* The parameters must be the resolved ones from vired_plan_params, not those of a setup:
       there, 0 for the transform size or the upper edge still means that the plan has to derive
       it. */
    double *m = NULL;
    /* The cast drops const because the entry takes a plain pointer, and n is narrowed to 32 bits,
       so a caller must keep its sample count below 2^32. */
    int rc = compute_mfcc_from_data((double *)x, (uint32_t)n, r->sample_rate, r->filters, r->coefficients,
                                    r->fft_order, r->lower, r->upper, r->emphasis, r->window_length,
                                    r->window_shift, &m, frames);
    return rc == VIRED_SUCCESS ? m : NULL;
}

static vired_plan *make_plan(const vired_params *p)
{
    vired_plan *plan = NULL;
    int status = vired_plan_create(p, &plan);
    CHECK(status == VIRED_OK);
    /* Without a plan nothing that follows makes sense, so the whole program ends here with status
       1, before the summary in main. Callers can use the returned plan without testing it, and
       they free it. */
    if (status != VIRED_OK) {
        fprintf(stderr, "plan_check: %s\n", vired_strerror(status));
        exit(1);
    }
    return plan;
}

/* ---- 1. arrays: the plan against compute_mfcc_from_data ---------------------- */

static void check_arrays(void)
{
    const size_t total = 16000;
    size_t s, k;
    for (s = 0; s < setup_count; ++s) {
        vired_plan *plan = make_plan(&setups[s].p);
        /* The resolved parameters are reached through the plan, so they are read here only while
           the plan is alive; it is freed at the end of the round. */
        const vired_params *r = vired_plan_params(plan);
        const size_t window = vired_plan_window(plan), shift = vired_plan_shift(plan);
        const size_t columns = vired_plan_columns(plan);
        /* Boundary lengths: none, one sample, one short of a shift, a shift,
           around a window, and a second of signal. */
        const size_t lengths[] = {0,      1,          shift - 1,     shift, window - 1,
                                  window, window + 1, 3 * shift + 5, total};
        /* One signal serves all the lengths, each taking a prefix of it, so a length added to the
           list must not exceed total. For the first setup the lengths are 0, 1, 159, 160, 399,
           400, 401, 485 and 16000. */
        double *x = make_signal(total, 7u + (uint32_t)s);
        /* x & (x - 1) clears the lowest set bit, so it is 0 just for a power of two: 512 & 511 =
           0, while 1000 & 999 is not. Together with upper > lower this shows that zeros in a setup
           were replaced by derived values. */
        CHECK_AT(r->fft_order >= 2 && (r->fft_order & (r->fft_order - 1)) == 0 && r->upper > r->lower,
                 setups[s].name);
        CHECK_AT(columns == r->coefficients, setups[s].name);
        for (k = 0; k < sizeof lengths / sizeof lengths[0]; ++k) {
            const size_t n = lengths[k];
            const size_t frames = vired_plan_frames(plan, n);
            double *got = alloc_rows(frames, columns);
            uint32_t design_frames = 0;
            double *want = design_rows(r, x, n, &design_frames);
            /* This holds for n = 0 as well: the design's entry has to succeed there with a
               non-NULL pointer and the same frame count as the plan. The want != NULL tests keep a
               failed entry from being read in the comparison. */
            CHECK_AT(want != NULL && design_frames == frames, setups[s].name);
            CHECK_AT(vired_plan_compute(plan, x, n, got) == VIRED_OK, setups[s].name);
            CHECK_AT(want != NULL && same_bits(got, want, frames * columns), setups[s].name);
            free(got);
            free(want);
        }
        free(x);
        vired_plan_free(plan);
    }
}

/* ---- 2. refusals ---------------------------------------------------------------- */

enum {
    /* Selectors for set_field, which handles F_KIND in its default branch. A new selector needs a
       case of its own there, or it would change the kind. */
    F_RATE,
    F_FILTERS,
    F_COEFFICIENTS,
    F_FFT_ORDER,
    F_LOWER,
    F_UPPER,
    F_EMPHASIS,
    F_LENGTH,
    F_SHIFT,
    F_KIND
};

/* The value is a double for every field. For the integer fields it must lie within 0..4294967295,
   since converting a negative, larger or NaN double to uint32_t is undefined; 4294967295.0 itself
   is exact in a double. */
typedef struct {
    int field;
    double value;
    int status;
} REFUSAL;

static void set_field(vired_params *p, int field, double v)
{
    switch (field) {
    case F_RATE: p->sample_rate = (uint32_t)v; break;
    case F_FILTERS: p->filters = (uint32_t)v; break;
    case F_COEFFICIENTS: p->coefficients = (uint32_t)v; break;
    case F_FFT_ORDER: p->fft_order = (uint32_t)v; break;
    case F_LOWER: p->lower = v; break;
    case F_UPPER: p->upper = v; break;
    case F_EMPHASIS: p->emphasis = v; break;
    case F_LENGTH: p->window_length = v; break;
    case F_SHIFT: p->window_shift = v; break;
    default: p->kind = (uint32_t)v; break;
    }
}

/* One field is wrong per row, so the expected status is unambiguous. At 16 kHz with 40 filters, 41
   coefficients are one too many, a window of 1/16000 s is a single sample, 1e6 s would be 1.6e10
   samples, and the upper edge of 8000.5 Hz lies just above half the rate. */
static void check_refusals(void)
{
    /* Each a change to the 16 kHz speech defaults. */
    const REFUSAL table[] = {
        {F_RATE, 0, VIRED_E_RATE},
        {F_FILTERS, 0, VIRED_E_FILTERS},
        {F_COEFFICIENTS, 0, VIRED_E_COEFFICIENTS},
        {F_COEFFICIENTS, 41, VIRED_E_COEFFICIENTS},
        {F_FFT_ORDER, 1, VIRED_E_FFT_ORDER},
        {F_FFT_ORDER, 3, VIRED_E_FFT_ORDER},
        {F_FFT_ORDER, 1000, VIRED_E_FFT_ORDER},
        {F_LOWER, NAN, VIRED_E_EDGES},
        {F_UPPER, NAN, VIRED_E_EDGES},
        {F_LOWER, INFINITY, VIRED_E_EDGES},
        {F_UPPER, INFINITY, VIRED_E_EDGES},
        {F_LOWER, -1.0, VIRED_E_EDGES},
        {F_UPPER, -1.0, VIRED_E_EDGES},
        {F_LOWER, 8000.0, VIRED_E_EDGES}, /* lower = upper (derived: half the rate) */
        {F_LOWER, 8500.0, VIRED_E_EDGES}, /* lower above upper */
        {F_UPPER, 8000.5, VIRED_E_UPPER_ABOVE_NYQUIST},
        {F_EMPHASIS, NAN, VIRED_E_EMPHASIS},
        {F_EMPHASIS, INFINITY, VIRED_E_EMPHASIS},
        {F_EMPHASIS, -INFINITY, VIRED_E_EMPHASIS},
        {F_LENGTH, 1.0 / 16000, VIRED_E_WINDOW_TOO_SHORT},
        {F_LENGTH, 0.0, VIRED_E_WINDOW_TOO_SHORT},
        {F_LENGTH, -0.025, VIRED_E_WINDOW_LENGTH},
        {F_LENGTH, NAN, VIRED_E_WINDOW_LENGTH},
        {F_LENGTH, 1e6, VIRED_E_WINDOW_LENGTH},
        {F_SHIFT, 0.0, VIRED_E_WINDOW_SHIFT},
        {F_SHIFT, 1e-5, VIRED_E_WINDOW_SHIFT}, /* 0.16 samples */
        {F_SHIFT, -0.01, VIRED_E_WINDOW_SHIFT},
        {F_SHIFT, NAN, VIRED_E_WINDOW_SHIFT},
        {F_FILTERS, 4294967295.0, VIRED_E_TABLES_TOO_LARGE},
        {F_KIND, 2, VIRED_E_KIND},
    };
    size_t i, j;
    for (i = 0; i < sizeof table / sizeof table[0]; ++i) {
        vired_params p;
        vired_plan *const unset = (vired_plan *)&p; /* never a plan: must stay */
        /* The marker is compared as a pointer and never followed. Starting from NULL instead would
           not tell a refusal that stores NULL from one that leaves the output alone; bytes gets a
           marker value for the same purpose. */
        vired_plan *plan = unset;
        uint64_t bytes = 12345;
        char what[96];
        vired_params_init(&p, 16000);
        set_field(&p, table[i].field, table[i].value);
        snprintf(what, sizeof what, "refusal %u (field %d = %g)", (unsigned)i, table[i].field,
                 table[i].value);
        /* The && makes the call complete before plan is read, so the second half sees whatever the
           call stored. */
        CHECK_AT(vired_plan_create(&p, &plan) == table[i].status && plan == unset, what);
        CHECK_AT(vired_plan_estimate(&p, &bytes) == table[i].status && bytes == 12345, what);
    }

    /* Every status has a sentence of its own; unknown ones share one. */
    for (i = 0; i < VIRED_STATUS_COUNT; ++i) {
        const char *text = vired_strerror((int)i);
        CHECK(text != NULL && text[0] != '\0');
        CHECK(strcmp(text, vired_strerror(VIRED_STATUS_COUNT)) != 0);
        for (j = 0; j < i; ++j) CHECK(strcmp(text, vired_strerror((int)j)) != 0);
    }
    CHECK(strcmp(vired_strerror(-1), vired_strerror(VIRED_STATUS_COUNT)) == 0);
    CHECK(strlen(vired_strerror(-1)) > 0);
}

/* NULL pointers, unknown formats, a finished stream: refused, outputs as they were. */
static void check_call_refusals(const char *wav)
{
    vired_params p;
    vired_plan *plan;
    vired_stream *stream = NULL;
    vired_file *file = NULL;
    const size_t n = 1000;
    double *x = make_signal(n, 3);
    double out[200 * 13];
    double untouched[200 * 13];
    /* A marker: the refused pushes below must leave it at 77, which is checked together with the
       stream's own counts. */
    size_t rows = 77;
    uint64_t bytes;

    vired_params_init(&p, 16000);
    plan = make_plan(&p);
    /* A byte pattern and a copy of it. Each later memcmp against the copy shows whether any call
       since the fill wrote into out, including the accepted calls that have no rows to give. */
    memset(out, 0x5a, sizeof out);
    memcpy(untouched, out, sizeof out);

    /* The live plan is passed as the output here. The refusal has to leave it as it is, because
       the calls below go on using it and the end of the function frees it. */
    CHECK(vired_plan_create(NULL, &plan) == VIRED_E_NULL);
    CHECK(vired_plan_create(&p, NULL) == VIRED_E_NULL);
    CHECK(vired_plan_estimate(NULL, &bytes) == VIRED_E_NULL);
    CHECK(vired_plan_estimate(&p, NULL) == VIRED_E_NULL);
    CHECK(vired_plan_compute(NULL, x, n, out) == VIRED_E_NULL);
    CHECK(vired_plan_compute(plan, NULL, n, out) == VIRED_E_NULL);
    CHECK(vired_plan_compute(plan, x, n, NULL) == VIRED_E_NULL);
    CHECK(vired_plan_compute_as(plan, x, VIRED_FLOAT32, n, NULL) == VIRED_E_NULL);
    /* 3 and -1 lie on either side of the known formats, so both ends of the range are tried. */
    CHECK(vired_plan_compute_as(plan, x, 3, n, out) == VIRED_E_FORMAT);
    CHECK(vired_plan_compute_as(plan, x, -1, n, out) == VIRED_E_FORMAT);
    CHECK(memcmp(out, untouched, sizeof out) == 0);
    CHECK(vired_plan_compute(plan, NULL, 0, out) == VIRED_OK); /* no samples, no rows */
    CHECK(memcmp(out, untouched, sizeof out) == 0);

    CHECK(vired_file_open(NULL, &file) == VIRED_E_NULL);
    CHECK(vired_file_open(wav, NULL) == VIRED_E_NULL);
    CHECK(vired_file_open(wav, &file) == VIRED_OK);
    CHECK(vired_plan_compute_file(NULL, file, out) == VIRED_E_NULL);
    CHECK(vired_plan_compute_file(plan, NULL, out) == VIRED_E_NULL);
    CHECK(vired_plan_compute_file(plan, file, NULL) == VIRED_E_NULL);
    {
        vired_params q;
        vired_plan *other;
        vired_params_init(&q, 44100);
        other = make_plan(&q);
        /* This expects the speech file to have a rate other than 44100 Hz. The rate has to be
           compared before any row is written, which the memcmp after the block confirms. */
        CHECK(vired_plan_compute_file(other, file, out) == VIRED_E_RATE_MISMATCH);
        vired_plan_free(other);
    }
    CHECK(memcmp(out, untouched, sizeof out) == 0);
    vired_file_close(file);

    CHECK(vired_stream_create(NULL, &stream) == VIRED_E_NULL);
    CHECK(vired_stream_create(plan, NULL) == VIRED_E_NULL);
    CHECK(vired_stream_create(plan, &stream) == VIRED_OK);
    CHECK(vired_stream_push(NULL, x, n, out, &rows) == VIRED_E_NULL);
    CHECK(vired_stream_push(stream, NULL, n, out, &rows) == VIRED_E_NULL);
    CHECK(vired_stream_push(stream, x, n, out, NULL) == VIRED_E_NULL);
    /* With a window of 400 samples, 1000 samples complete some rows, so a missing output is
       refused. The accepted push of 10 samples further down completes none, and there NULL is
       allowed. */
    CHECK(vired_stream_push(stream, x, n, NULL, &rows) == VIRED_E_NULL); /* rows are due */
    CHECK(vired_stream_push_as(stream, x, 3, n, out, &rows) == VIRED_E_FORMAT);
    /* After five refused pushes the stream must be as new: no samples taken, no rows counted and
       the caller's row count not written. */
    CHECK(rows == 77 && vired_stream_samples(stream) == 0 && vired_stream_rows(stream) == 0);
    CHECK(vired_stream_push(stream, x, 10, NULL, &rows) == VIRED_OK && rows == 0); /* none due */
    /* A refused finish must not end the stream, since the valid finish below still has to succeed.
       That one gives 0 rows for the 10 samples pushed, and from then on push and finish both
       report VIRED_E_FINISHED. */
    CHECK(vired_stream_finish(stream, out, NULL) == VIRED_E_NULL);
    CHECK(vired_stream_finish(NULL, out, &rows) == VIRED_E_NULL);
    CHECK(memcmp(out, untouched, sizeof out) == 0);
    CHECK(vired_stream_finish(stream, out, &rows) == VIRED_OK && rows == 0);
    CHECK(vired_stream_push(stream, x, n, out, &rows) == VIRED_E_FINISHED);
    CHECK(vired_stream_finish(stream, out, &rows) == VIRED_E_FINISHED);
    CHECK(vired_stream_capacity(stream, n) == 0 && vired_stream_pending(stream) == 0);
    vired_stream_free(stream);
    vired_stream_free(NULL);
    vired_plan_free(NULL);
    vired_file_close(NULL);

    vired_plan_free(plan);
    free(x);
}

/* What the design's entries give where the plan refuses: descending edges
   make an all-zero filter bank, so every row is the same constant. */
static void check_design_edges(void)
{
    const size_t n = 4000;
    double *x = make_signal(n, 11);
    double *m = NULL;
    uint32_t frames = 0, f;
    int rc = compute_mfcc_from_data(x, (uint32_t)n, 16000, 40, 13, 512, 5000.0, 4000.0, 0.97, 0.025, 0.010,
                                    &m, &frames);
    /* The lower edge of 5000 Hz lies above the upper one of 4000 Hz, which the plan would refuse.
       The count of 25 is 4000 samples over a shift of 0.010 * 16000 = 160. */
    CHECK(rc == VIRED_SUCCESS && frames == 25);
    if (rc == VIRED_SUCCESS) {
        /* Row 0 is the reference, so the loop starts at 1. The frames come from the entry itself,
           so the loop stays within the rows it reported even when the count check above fails. */
        for (f = 1; f < frames; ++f) CHECK(same_bits(m, m + (size_t)f * 13, 13));
        free(m);
    }
    free(x);
}

/* ---- 3. sample formats ------------------------------------------------------------ */

static void check_formats(void)
{
    const size_t n = 12345;
    size_t s, i;
    int16_t *codes = make_codes(n, 5);
    double *x = make_signal(n, 5);
    float *single = malloc(n * sizeof *single);
    double *widened = malloc(n * sizeof *widened);
    double *scaled = malloc(n * sizeof *scaled);
    if (single == NULL || widened == NULL || scaled == NULL) abort();
    /* Rounding happens once, in the cast to float; widening back to double is exact, as is
       dividing a 16-bit code by 32768. The float32 and int16 inputs thus have double counterparts
       of exactly equal value, and their rows must agree to the last bit. */
    for (i = 0; i < n; ++i) {
        single[i] = (float)x[i];
        widened[i] = single[i];
        scaled[i] = codes[i] / 32768.0;
    }
    /* Steps through setups 0, 2 and 4: the defaults, the window longer than its transform and the
       shift longer than the window. All three are at 16 kHz. */
    for (s = 0; s < setup_count; s += 2) {
        vired_plan *plan = make_plan(&setups[s].p);
        const size_t rows = vired_plan_frames(plan, n), columns = vired_plan_columns(plan);
        double *want = alloc_rows(rows, columns), *got = alloc_rows(rows, columns);
        CHECK(vired_plan_compute(plan, widened, n, want) == VIRED_OK);
        CHECK(vired_plan_compute_as(plan, single, VIRED_FLOAT32, n, got) == VIRED_OK);
        CHECK_AT(same_bits(got, want, rows * columns), setups[s].name);
        CHECK(vired_plan_compute(plan, scaled, n, want) == VIRED_OK);
        CHECK(vired_plan_compute_as(plan, codes, VIRED_INT16, n, got) == VIRED_OK);
        CHECK_AT(same_bits(got, want, rows * columns), setups[s].name);
        /* want still holds the rows of the scaled samples from two calls earlier, so this compares
           the float64 format of vired_plan_compute_as with plain vired_plan_compute. */
        CHECK(vired_plan_compute_as(plan, scaled, VIRED_FLOAT64, n, got) == VIRED_OK);
        CHECK_AT(same_bits(got, want, rows * columns), setups[s].name);
        free(want);
        free(got);
        vired_plan_free(plan);
    }
    free(codes);
    free(x);
    free(single);
    free(widened);
    free(scaled);
}

/* ---- 4. streams -------------------------------------------------------------------- */

/* Pushes `samples` (of `format`, `size` bytes each) in chunks (chunk 0: random
   sizes of 0 to 1999) and stacks the rows; compares with `want`. */
static void stream_in_chunks(const vired_plan *plan, const void *samples, int format, size_t size, size_t n,
                             size_t chunk, const double *want, const char *what)
{
    const size_t columns = vired_plan_columns(plan);
    const size_t frames = vired_plan_frames(plan, n);
    /* Exactly the rows the plan foresees, with no spare. Every copy into it is therefore preceded
       by a test that the stacked rows do not pass frames. */
    double *got = alloc_rows(frames, columns);
    double *buffer = NULL;
    size_t done = 0, rows_so_far = 0, capacity, rows;
    uint32_t seed = 99;
    vired_stream *stream = NULL;
    int ok = 1;
    char label[160];
    snprintf(label, sizeof label, "%s, chunks of %u", what, (unsigned)chunk);
    CHECK_AT(vired_stream_create(plan, &stream) == VIRED_OK, label);
    if (stream == NULL) return;
    while (done < n) {
        /* A random size may be 0, which tests an empty push. The loop still ends, because the
           generator moves on while done stands still. The last chunk is cut to the samples that
           are left. */
        size_t take = chunk != 0 ? chunk : lcg(&seed) % 2000;
        if (take > n - done) take = n - done;
        capacity = vired_stream_capacity(stream, take);
        /* Resized for each push to just the rows the stream announced, so a memory checker can
           notice a push that writes more. One row is the minimum, which keeps realloc from being
           asked for 0 bytes. */
        buffer = realloc(buffer, (capacity != 0 ? capacity : 1) * columns * sizeof *buffer);
        if (buffer == NULL) abort();
        /* No real row count equals this value, so a push that succeeds without setting rows fails
           the comparison with capacity. */
        rows = (size_t)-1;
        ok &= vired_stream_push_as(stream, (const char *)samples + done * size, format, take, buffer,
                                   &rows) == VIRED_OK;
        /* The announced capacity must be met exactly, not just respected. Leaving the loop on a
           mismatch has to come before the memcpy, which would otherwise copy an unverified number
           of rows. */
        ok &= rows == capacity && rows_so_far + rows <= frames;
        if (!ok) break;
        memcpy(got + rows_so_far * columns, buffer, rows * columns * sizeof *buffer);
        rows_so_far += rows;
        done += take;
    }
    CHECK_AT(ok, label);
    if (ok) {
        CHECK_AT(vired_stream_capacity(stream, 0) == 0, label);
        /* Must be asked before the finish, as it tells how many rows the finish will write; a
           finished stream reports 0. */
        capacity = vired_stream_pending(stream);
        buffer = realloc(buffer, (capacity != 0 ? capacity : 1) * columns * sizeof *buffer);
        if (buffer == NULL) abort();
        CHECK_AT(vired_stream_finish(stream, buffer, &rows) == VIRED_OK && rows == capacity, label);
        CHECK_AT(rows_so_far + rows == frames, label);
        /* Repeats the condition just checked, because a failed check does not stop the run and the
           copy would then miss or overrun the end of got. */
        if (rows_so_far + rows == frames) {
            memcpy(got + rows_so_far * columns, buffer, rows * columns * sizeof *buffer);
            CHECK_AT(same_bits(got, want, frames * columns), label);
        }
        /* The totals must still be readable after the finish, and the rows given by the finish are
           counted among them. */
        CHECK_AT(vired_stream_samples(stream) == n && vired_stream_rows(stream) == frames, label);
    }
    vired_stream_free(stream);
    free(buffer);
    free(got);
}

static void check_streams(void)
{
    /* Single samples, a size that divides no window or shift evenly in the first setup, that
       setup's shift of 160 samples, chunks that complete several rows at once, and random sizes
       (0). */
    const size_t chunks[] = {1, 7, 160, 1000, 0};
    size_t s, c, k;
    for (s = 0; s < setup_count; ++s) {
        vired_plan *plan = make_plan(&setups[s].p);
        /* A long signal, and one that just passes the first window: 403 samples for the first
           setup. The loop below has its bound of 2 written out, so a further length needs that
           changed too. */
        const size_t lengths[] = {20000, vired_plan_window(plan) + 3};
        for (k = 0; k < 2; ++k) {
            const size_t n = lengths[k];
            double *x = make_signal(n, 21u + (uint32_t)s);
            double *want = alloc_rows(vired_plan_frames(plan, n), vired_plan_columns(plan));
            CHECK(vired_plan_compute(plan, x, n, want) == VIRED_OK);
            for (c = 0; c < sizeof chunks / sizeof chunks[0]; ++c)
                stream_in_chunks(plan, x, VIRED_FLOAT64, sizeof *x, n, chunks[c], want, setups[s].name);
            if (k == 0) {
                /* The other formats through the stream, as through the plan. */
                int16_t *codes = make_codes(n, 21u + (uint32_t)s);
                float *single = malloc(n * sizeof *single);
                size_t i;
                if (single == NULL) abort();
                for (i = 0; i < n; ++i) single[i] = (float)x[i];
                /* want is overwritten from here on, so the float64 streams above must be done with
                   it. The plan's own result for the same format is the reference, which
                   check_formats in turn ties to float64 input. */
                CHECK(vired_plan_compute_as(plan, single, VIRED_FLOAT32, n, want) == VIRED_OK);
                stream_in_chunks(plan, single, VIRED_FLOAT32, sizeof *single, n, 160, want, "float32");
                CHECK(vired_plan_compute_as(plan, codes, VIRED_INT16, n, want) == VIRED_OK);
                stream_in_chunks(plan, codes, VIRED_INT16, sizeof *codes, n, 0, want, "int16");
                free(codes);
                free(single);
            }
            free(want);
            free(x);
        }
        vired_plan_free(plan);
    }
    /* The filter energies stream as the cepstra do. */
    {
        /* A copy, because the setups are constant. With the MFCC kind, 0 coefficients would be
           refused; with VIRED_KIND_FBANK the plan must accept them and give one column per filter,
           here 26. */
        vired_params p = setups[2].p;
        vired_plan *plan;
        const size_t n = 20000;
        double *x = make_signal(n, 77), *want;
        p.kind = VIRED_KIND_FBANK;
        p.coefficients = 0; /* not used by this kind */
        plan = make_plan(&p);
        CHECK(vired_plan_columns(plan) == p.filters);
        want = alloc_rows(vired_plan_frames(plan, n), vired_plan_columns(plan));
        CHECK(vired_plan_compute(plan, x, n, want) == VIRED_OK);
        for (c = 0; c < sizeof chunks / sizeof chunks[0]; ++c)
            stream_in_chunks(plan, x, VIRED_FLOAT64, sizeof *x, n, chunks[c], want, "fbank");
        free(want);
        free(x);
        vired_plan_free(plan);
    }
}

/* ---- 5. files ------------------------------------------------------------------------ */

typedef struct {
    const char *name;
    size_t at;          /* the first header byte to change */
    const char *bytes;  /* the bytes written there (NULL: no file at all) */
    /* Given explicitly because the bytes may include zeros, as in the entry that clears the data
       size, where a string length would be 0. */
    size_t count;
    int status;
} BAD_FILE;

/* A canonical 44-byte header for `count` samples of `bits` bits at `rate` Hz,
   then the samples: the codes, to the width (8 bits: offset binary). With a
   `declared` count other than `count`, the data chunk says so. */
static int write_wave(const char *path, uint32_t rate, uint32_t bits, const int16_t *codes, uint32_t count,
                      uint32_t declared, const BAD_FILE *bad)
{
    unsigned char header[44];
    const uint32_t bytes = bits / 8;
    FILE *out = fopen(path, "wb");
    uint32_t i;
    if (out == NULL) return -1;
    /* The header speaks of declared samples while the loop writes count of them, which is how the
       truncated file comes about. */
    wave_header(header, rate, bits, declared);
    /* Applied to the finished header, so everything except these bytes stays valid. at + count
       must not pass 44; the last table entry, 40 + 4, just reaches it. */
    if (bad != NULL) memcpy(header + bad->at, bad->bytes, bad->count);
    fwrite(header, 1, sizeof header, out);
    for (i = 0; i < count; ++i) {
        /* The code in the top 16 bits, and low bits from the index. */
        const uint32_t v = (uint32_t)(int32_t)codes[i] << 16 | (i * 2654435761u >> 16);
        unsigned char s[4];
        if (bytes == 1) {
            /* The top byte with its sign bit flipped: code -32768 becomes 0, code 0 becomes 128
               and code 32767 becomes 255. */
            s[0] = (unsigned char)((v >> 24) ^ 0x80u);
        } else {
            /* The top `bits` bits, whose low `bytes` bytes are the two's
               complement sample of that width. */
            put32(s, v >> (32 - bits));
        }
        /* Writes just the sample's own width from s. At 16 bits v >> 16 is the code itself, and
           this lets check_files compare a 16-bit file with the int16 form of codes. */
        fwrite(s, 1, bytes, out);
    }
    /* Closing flushes the buffered samples, so an error in writing them out may first appear here. */
    return fclose(out) == 0 ? 0 : -1;
}

static void check_files(const char *dir, const char *speech)
{
    /* Each entry damages one place of a valid 16-bit mono file. Header fields are little-endian,
       so a single byte is enough to change a small number: at offset 32 the block size of 2
       becomes 4, which no longer fits one 16-bit sample. */
    static const BAD_FILE bad[] = {
        {"missing.wav", 0, NULL, 0, VIRED_E_OPEN},
        {"not_riff.wav", 0, "RIFX", 4, VIRED_E_NOT_RIFF},
        {"not_wave.wav", 8, "WAVX", 4, VIRED_E_NOT_WAVE},
        {"no_fmt.wav", 12, "junk", 4, VIRED_E_NO_FMT},
        {"not_pcm.wav", 20, "\6", 1, VIRED_E_NOT_PCM},
        {"float16.wav", 20, "\3", 1, VIRED_E_WIDTH},
        {"stereo.wav", 22, "\2", 1, VIRED_E_CHANNELS},
        {"four_bit.wav", 34, "\4", 1, VIRED_E_WIDTH},
        {"wide_block.wav", 32, "\4", 1, VIRED_E_BLOCK},
        {"no_data.wav", 36, "junk", 4, VIRED_E_NO_DATA},
        {"empty_data.wav", 40, "\0\0\0\0", 4, VIRED_E_NO_DATA},
    };
    static const uint32_t widths[] = {8, 16, 24, 32};
    const uint32_t count = 5000;
    int16_t *codes = make_codes(count, 17);
    char path[4096];
    size_t i, s;

    for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        vired_file *const unset = (vired_file *)&bad[i];
        vired_file *file = unset;
        double *m = NULL;
        uint32_t length = 0, rate = 0, frames = 0;
        int status;
        snprintf(path, sizeof path, "%s/%s", dir, bad[i].name);
        if (bad[i].bytes != NULL) {
            CHECK(write_wave(path, 16000, 16, codes, count, count, &bad[i]) == 0);
        } else {
            /* A file of that name left in the directory would open and spoil the case. It is fine
               if there is none to remove. */
            remove(path);
        }
        /* Must come after remove, which sets ENOENT itself when there is nothing to delete. The
           value tested below then comes from vired_file_open. */
        errno = 0;
        status = vired_file_open(path, &file);
        CHECK_AT(status == bad[i].status && file == unset, bad[i].name);
        if (bad[i].status == VIRED_E_OPEN) CHECK_AT(errno == ENOENT, bad[i].name);
        CHECK_AT(compute_mfcc_from_file(path, 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010, &length, &rate,
                                        &m, &frames) == VIRED_FAILURE,
                 bad[i].name);
    }

    /* Files the reader takes: the plan's rows equal the design's, twice over. */
    for (i = 0; i <= 4; ++i) {
        vired_file *file = NULL;
        /* Round 4 is the speech file, and its width is left at 0. The comparison for bits == 16 is
           then skipped, as codes has nothing to do with that file's samples. */
        const uint32_t bits = i < 4 ? widths[i] : 0;
        if (i < 4) {
            snprintf(path, sizeof path, "%s/plan_pcm%u.wav", dir, (unsigned)bits);
            CHECK(write_wave(path, 16000, bits, codes, count, count, NULL) == 0);
        } else {
            snprintf(path, sizeof path, "%s", speech);
        }
        CHECK_AT(vired_file_open(path, &file) == VIRED_OK, path);
        if (file == NULL) continue;
        if (i < 4) {
            CHECK_AT(vired_file_rate(file) == 16000 && vired_file_bits(file) == bits, path);
            CHECK_AT(vired_file_samples(file) == count && vired_file_declared_samples(file) == count, path);
            CHECK_AT(vired_file_encoding(file) == VIRED_FILE_PCM, path);
        }
        for (s = 0; s < setup_count; ++s) {
            vired_params p = setups[s].p;
            vired_plan *plan;
            const vired_params *r;
            size_t rows, columns;
            double *got, *again, *want = NULL;
            uint32_t length = 0, rate = 0, frames = 0;
            /* Files of 16 kHz meet setups 0, 2 and 4. A speech file at a rate that no setup has
               would be opened but its rows compared with nothing. */
            if (p.sample_rate != vired_file_rate(file)) continue;
            plan = make_plan(&p);
            r = vired_plan_params(plan);
            rows = vired_plan_frames(plan, vired_file_samples(file));
            columns = vired_plan_columns(plan);
            got = alloc_rows(rows, columns);
            again = alloc_rows(rows, columns);
            CHECK_AT(vired_plan_compute_file(plan, file, got) == VIRED_OK, path);
            /* The second pass uses the same open file, so it succeeds only if reading starts again
               at the first sample and nothing from the first pass remains. */
            CHECK_AT(vired_plan_compute_file(plan, file, again) == VIRED_OK, path);
            CHECK_AT(compute_mfcc_from_file(path, r->filters, r->coefficients, r->fft_order, r->lower,
                                            r->upper, r->emphasis, r->window_length, r->window_shift, &length,
                                            &rate, &want, &frames) == VIRED_SUCCESS,
                     path);
            CHECK_AT(frames == rows && length == vired_file_samples(file) && rate == vired_file_rate(file),
                     path);
            CHECK_AT(want != NULL && same_bits(got, want, rows * columns) &&
                         same_bits(again, want, rows * columns),
                     path);
            /* again is free for reuse here, since its comparison with want is done. */
            if (bits == 16) {
                /* 16-bit files read as the int16 form of their codes. */
                CHECK(vired_plan_compute_as(plan, codes, VIRED_INT16, count, again) == VIRED_OK);
                CHECK_AT(same_bits(got, again, rows * columns), "int16 against the 16-bit file");
            }
            free(got);
            free(again);
            free(want);
            vired_plan_free(plan);
        }
        vired_file_close(file);
    }

    /* A truncated file declares more samples than it holds. */
    {
        vired_file *file = NULL;
        snprintf(path, sizeof path, "%s/truncated.wav", dir);
        /* 5000 samples are written under a header that declares 10000. Opening must succeed, with
           both numbers available separately. */
        CHECK(write_wave(path, 16000, 16, codes, count, 2 * count, NULL) == 0);
        CHECK(vired_file_open(path, &file) == VIRED_OK);
        CHECK(file != NULL && vired_file_samples(file) == count &&
              vired_file_declared_samples(file) == 2 * count);
        vired_file_close(file);
    }
    free(codes);
}

/* Files the design's entries refuse and the plan's reader takes: IEEE float
   of 32 and 64 bits under format tag 3 and as WAVE_FORMAT_EXTENSIBLE, and
   EXTENSIBLE 24-bit PCM. The bytes are composed little-endian whatever the
   host, so on a big-endian one this checks the reader's composition too. */
static size_t wide_header(unsigned char *h, uint32_t bits, int extensible, uint16_t encoding, uint32_t data)
{
    static const unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    /* The fmt body starts at offset 20, so the data chunk follows at 20 + 16 = 36 or at 20 + 40 =
       60. With its 8 header bytes the samples begin at 44 or 68, the value returned, and h must
       have room for that many bytes. */
    const uint32_t fmt = extensible ? 40 : 16;
    size_t at = 36;
    memcpy(h, "RIFF", 4);
    /* Counts everything after the first 8 bytes: the WAVE tag, the fmt chunk with its header, and
       the data chunk with its header. A plain header with 20000 data bytes gives 4 + 8 + 16 + 8 +
       20000 = 20036. */
    put32(h + 4, 4 + 8 + fmt + 8 + data);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, fmt);
    /* In the extensible form the tag just announces that form, and the actual encoding moves to
       offset 44. */
    put16(h + 20, extensible ? 0xFFFEu : encoding);
    put16(h + 22, 1);
    put32(h + 24, 16000);
    put32(h + 28, 16000 * (bits / 8));
    put16(h + 32, bits / 8);
    put16(h + 34, bits);
    if (extensible) {
        /* The bytes that follow this size field: 2 for the valid bits, 4 for the channel mask and
           16 for the sub-format, of which the encoding takes the first 2 and tail the other 14. */
        put16(h + 36, 22);
        put16(h + 38, bits);
        put32(h + 40, 0);
        put16(h + 44, encoding);
        memcpy(h + 46, tail, sizeof tail);
        at = 60;
    }
    memcpy(h + at, "data", 4);
    put32(h + at + 4, data);
    return at + 8;
}

static void check_wide_files(const char *dir)
{
    static const struct {
        const char *name;
        uint32_t bits;
        int extensible;
        uint16_t encoding; /* the format tag, or EXTENSIBLE's sub-format */
        int reported;
    } files[] = {
        {"float32.wav", 32, 0, 3, VIRED_FILE_FLOAT},
        {"float64.wav", 64, 0, 3, VIRED_FILE_FLOAT},
        {"ext_float32.wav", 32, 1, 3, VIRED_FILE_FLOAT | VIRED_FILE_EXTENSIBLE},
        {"ext_float64.wav", 64, 1, 3, VIRED_FILE_FLOAT | VIRED_FILE_EXTENSIBLE},
        {"ext_pcm24.wav", 24, 1, 1, VIRED_FILE_PCM | VIRED_FILE_EXTENSIBLE},
    };
    const uint32_t count = 5000;
    double *x = make_signal(count, 29);
    double *want_samples = malloc(count * sizeof *want_samples);
    /* Room for the longer of the two headers and for the widest samples, 8 bytes each. The block
       is reused for every file. */
    unsigned char *bytes = malloc(68 + (size_t)count * 8);
    char path[4096];
    size_t i, k;
    if (want_samples == NULL || bytes == NULL) abort();
    for (i = 0; i < sizeof files / sizeof files[0]; ++i) {
        const uint32_t width = files[i].bits / 8;
        size_t at = wide_header(bytes, files[i].bits, files[i].extensible, files[i].encoding, count * width);
        vired_file *file = NULL;
        FILE *out;
        /* at continues from the end of the header and finishes as the length of the whole file,
           which is the number of bytes written below. */
        for (k = 0; k < count; ++k, at += width) {
            if (files[i].encoding == 3 && width == 4) {
                const float f = (float)x[k];
                uint32_t u;
                /* Copying the bits gives the float's representation without breaking the aliasing
                   rules. The expected sample is the rounded float, not x[k], because the file
                   holds no more than that. */
                memcpy(&u, &f, sizeof u);
                put32(bytes + at, u);
                want_samples[k] = (double)f;
            } else if (files[i].encoding == 3) {
                uint64_t u;
                memcpy(&u, &x[k], sizeof u);
                /* Low half first, so the eight bytes come out little-endian on any host. */
                put32(bytes + at, (uint32_t)(u & 0xffffffffu));
                put32(bytes + at + 4, (uint32_t)(u >> 32));
                want_samples[k] = x[k];
            } else {
                /* Half amplitude in units of 2^-23: x = 0.5 gives v = 2097152, expected back as
                   0.25. Since |x| is at most 1, v stays within 24 bits, and v * 2^-23 is exact, so
                   the reader must reproduce it bit for bit. */
                const int32_t v = (int32_t)floor(x[k] * 0x1p23 * 0.5);
                put16(bytes + at, (uint32_t)v & 0xffffu);
                bytes[at + 2] = (unsigned char)(((uint32_t)v >> 16) & 255u);
                want_samples[k] = v * 0x1p-23;
            }
        }
        snprintf(path, sizeof path, "%s/%s", dir, files[i].name);
        out = fopen(path, "wb");
        /* The file has to be closed before it is opened for reading, or part of it could still sit
           in the output buffer. */
        CHECK_AT(out != NULL && fwrite(bytes, 1, at, out) == at && fclose(out) == 0, path);
        CHECK_AT(vired_file_open(path, &file) == VIRED_OK, path);
        if (file == NULL) continue;
        CHECK_AT(vired_file_encoding(file) == files[i].reported && vired_file_bits(file) == files[i].bits &&
                     vired_file_samples(file) == count,
                 path);
        {
            vired_params p;
            vired_plan *plan;
            size_t rows, columns;
            double *got, *want;
            vired_params_init(&p, 16000);
            plan = make_plan(&p);
            rows = vired_plan_frames(plan, count);
            columns = vired_plan_columns(plan);
            got = alloc_rows(rows, columns);
            want = alloc_rows(rows, columns);
            CHECK_AT(vired_plan_compute_file(plan, file, got) == VIRED_OK, path);
            /* The reference is the plan on the expected samples, as the design's file entry
               refuses these files; check_arrays ties the plan to the design. */
            CHECK(vired_plan_compute(plan, want_samples, count, want) == VIRED_OK);
            CHECK_AT(same_bits(got, want, rows * columns), path);
            free(got);
            free(want);
            vired_plan_free(plan);
        }
        vired_file_close(file);
        {
            /* The design's entry keeps format tag 1 only. */
            double *m = NULL;
            uint32_t length = 0, rate = 0, frames = 0;
            CHECK_AT(compute_mfcc_from_file(path, 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010, &length,
                                            &rate, &m, &frames) == VIRED_FAILURE,
                     path);
        }
    }
    CHECK(vired_file_encoding(NULL) == 0);
    free(x);
    free(want_samples);
    free(bytes);
}

/* ---- 6. threads ---------------------------------------------------------------------- */

enum { THREADS = 8, ROUNDS = 3, THREAD_SAMPLES = 32000 };

typedef struct {
    const vired_plan *plan;
    const double *signal;
    const double *want;
    /* Written by the thread alone while it runs and read by check_threads after the join, so it
       needs no lock. The plan is shared by all the threads, while signal and want differ from one
       to the next. */
    int ok;
} WORK;

static void *thread_main(void *arg)
{
    WORK *w = arg;
    const size_t rows = vired_plan_frames(w->plan, THREAD_SAMPLES), columns = vired_plan_columns(w->plan);
    double *got = alloc_rows(rows, columns);
    /* Holds the rows of one push and later those of the finish. Unlike stream_in_chunks, nothing
       here asks the stream for its capacity, so the size has to be reconsidered if the piece
       length or the plan changes. */
    double *row = alloc_rows(vired_plan_frames(w->plan, 1000) + 2, columns);
    int r;
    w->ok = 1;
    for (r = 0; r < ROUNDS; ++r) {
        /* The whole signal, then a stream in 1000-sample pieces. */
        size_t done = 0, stacked = 0, n;
        vired_stream *stream = NULL;
        w->ok &= vired_plan_compute(w->plan, w->signal, THREAD_SAMPLES, got) == VIRED_OK;
        w->ok &= same_bits(got, w->want, rows * columns);
        /* Clears the correct rows of the whole-signal call, so that rows the stream fails to
           deliver cannot pass as equal. */
        memset(got, 0, rows * columns * sizeof *got);
        w->ok &= vired_stream_create(w->plan, &stream) == VIRED_OK;
        if (stream == NULL) break;
        /* Each push reads a full 1000 samples, so THREAD_SAMPLES must remain a multiple of 1000:
           32000 makes 32 pushes. */
        for (; done < THREAD_SAMPLES; done += 1000) {
            w->ok &= vired_stream_push(stream, w->signal + done, 1000, row, &n) == VIRED_OK;
            memcpy(got + stacked * columns, row, n * columns * sizeof *row);
            stacked += n;
        }
        w->ok &= vired_stream_finish(stream, row, &n) == VIRED_OK;
        memcpy(got + stacked * columns, row, n * columns * sizeof *row);
        w->ok &= stacked + n == rows && same_bits(got, w->want, rows * columns);
        vired_stream_free(stream);
    }
    free(got);
    free(row);
    return NULL;
}

static void check_threads(void)
{
    vired_plan *plan = make_plan(&setups[0].p);
    const size_t rows = vired_plan_frames(plan, THREAD_SAMPLES), columns = vired_plan_columns(plan);
    pthread_t threads[THREADS];
    WORK work[THREADS];
    double *signals[THREADS], *wants[THREADS];
    int t, started[THREADS];
    for (t = 0; t < THREADS; ++t) {
        uint32_t frames = 0;
        /* A different seed per thread, so state leaking from one call into another through the
           shared plan would show up as wrong rows. The expected rows are computed before any
           thread starts. */
        signals[t] = make_signal(THREAD_SAMPLES, 1000u + (uint32_t)t);
        wants[t] = design_rows(vired_plan_params(plan), signals[t], THREAD_SAMPLES, &frames);
        CHECK(wants[t] != NULL && frames == rows);
        work[t].plan = plan;
        work[t].signal = signals[t];
        work[t].want = wants[t];
        /* Stays 0 if the thread never starts, so the check after the join then fails too. */
        work[t].ok = 0;
    }
    /* All the threads are started before the first join; joining inside this loop would run them
       one after another. */
    for (t = 0; t < THREADS; ++t) started[t] = pthread_create(&threads[t], NULL, thread_main, &work[t]) == 0;
    for (t = 0; t < THREADS; ++t) {
        CHECK(started[t]);
        /* Joined only if started, since the thread id is otherwise not set. The signal and the
           expected rows may be freed only after this, as the thread reads them until it returns. */
        if (started[t]) pthread_join(threads[t], NULL);
        CHECK_AT(work[t].ok, "a thread sharing the plan");
        free(signals[t]);
        free(wants[t]);
    }
    (void)columns;
    vired_plan_free(plan);
}

/* ---- 6b. threads inside one call ---------------------------------------------------------- */

/* Every setup's rows on 1 to 9 threads and the library's choice (0), as the
   one-thread call gives them; a count of threads past the frames is no
   error. */
static void check_call_threads(void)
{
    /* The odd 123 samples keep the length from being a whole number of shifts, so the work does
       not end on an even boundary. */
    const size_t n = 16000 * 7 + 123;
    double *x = make_signal(n, 99);
    size_t s;
    uint32_t threads;
    for (s = 0; s < setup_count; ++s) {
        vired_plan *plan = make_plan(&setups[s].p);
        const size_t rows = vired_plan_frames(plan, n), columns = vired_plan_columns(plan);
        double *want = alloc_rows(rows, columns);
        double *got = alloc_rows(rows, columns);
        CHECK(vired_plan_compute(plan, x, n, want) == VIRED_OK);
        for (threads = 0; threads <= 9; ++threads) {
            /* got still holds the right rows from the previous thread count; without clearing, a
               range of rows that no thread computed would go unnoticed. */
            memset(got, 0, rows * columns * sizeof *got);
            CHECK_AT(vired_plan_compute_threads(plan, x, VIRED_FLOAT64, n, threads, got) == VIRED_OK,
                     setups[s].name);
            CHECK_AT(same_bits(got, want, rows * columns), setups[s].name);
        }
        /* With 112123 samples and shifts of 100 or more, every setup has far fewer frames than the
           100000 threads asked for. */
        CHECK(vired_plan_compute_threads(plan, x, VIRED_FLOAT64, n, 100000, got) == VIRED_OK);
        CHECK(same_bits(got, want, rows * columns));
        CHECK(vired_plan_compute_threads(plan, x, 3, n, 2, got) == VIRED_E_FORMAT);
        CHECK(vired_plan_compute_threads(NULL, x, VIRED_FLOAT64, n, 2, got) == VIRED_E_NULL);
        free(want);
        free(got);
        vired_plan_free(plan);
    }
    /* The second argument is the number asked for and the first one caps it: 7 asked with 3 gives
       3. The result is at least 1, even for a first argument of 0, and the last case meets a
       ceiling of 256. */
    CHECK(vired_threads_for(100, 0) == 1);
    CHECK(vired_threads_for(100, 7) == 7);
    CHECK(vired_threads_for(3, 7) == 3);
    CHECK(vired_threads_for(0, 7) == 1);
    CHECK(vired_threads_for(1000000, 100000) == 256);
    free(x);
}

/* ---- 7. version ------------------------------------------------------------------------- */

static void check_version(void)
{
    char macros[64];
    /* The macros are fixed when this program is compiled, while vired_version() answers from the
       library in use, so a header that does not belong to the loaded shared library is noticed. */
    snprintf(macros, sizeof macros, "%d.%d.%d", VIRED_VERSION_MAJOR, VIRED_VERSION_MINOR,
             VIRED_VERSION_PATCH);
    CHECK(vired_version() != NULL && strcmp(vired_version(), macros) == 0);
    printf("vired_version(): %s (the header's macros: %s)\n", vired_version(), macros);
}

/* Exit status 2 means wrong usage, 1 a failed check or a plan that could not be made, and 0
   success. OUTDIR must exist already, since fopen creates files but no directories. */
int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s OUTDIR SPEECH_WAV\n", argv[0]);
        return 2;
    }
    check_defaults();
    check_version();
    check_arrays();
    check_refusals();
    check_call_refusals(argv[2]);
    check_design_edges();
    check_formats();
    check_streams();
    check_files(argv[1], argv[2]);
    check_wide_files(argv[1]);
    check_threads();
    check_call_threads();
    if (failures != 0) {
        fprintf(stderr, "plan_check: %d of %ld checks failed\n", failures, checks);
        return 1;
    }
    printf("plan_check: %ld checks passed: arrays, refusals, formats, streams, files and %d threads "
           "against the design's entries\n",
           checks, THREADS);
    return 0;
}
