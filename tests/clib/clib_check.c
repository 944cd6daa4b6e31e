/*
 * clib_check: the reader and the design's entries seen from C, on any host,
 * for comparing hosts.
 *
 *   clib_check OUTDIR SPEECH_WAV > dump.txt
 *
 * 1. Checks the byte-order helpers on known bytes and values, at an odd address
 *    too; a failure is reported on standard error and makes the exit status 1.
 * 2. Writes 8-, 16-, 24- and 32-bit mono files and a 44.1 kHz one into OUTDIR,
 *    byte by byte through the little-endian writers, from integer arithmetic
 *    only, so that every host writes the same bytes.
 * 3. Prints what the reader (compiled in) and libvired's design entries make
 *    of them and of SPEECH_WAV:
 *    each record is a header line "@ kind file count [parameters]" followed by
 *    `count` doubles, one per line as the 16 hex digits of their bits. Doubles
 *    in the header are printed with %a, so they read back exactly.
 *
 * compare_dump.py checks such a dump against the Python module.
 */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The byte-order helpers and the reader are the engine's own units, not part
   of libvired's interface: the check is built with their sources
   (src/cint/cint.cpp, src/cwave/cwave_func.cpp) and links libvired for the
   design's entries alone. */
#include "cint.h"
#include "cwave_func.h"
#include <vired/vired_func.h>
#include <vired/vired_kaldi.h>

static int failures = 0;

#define CHECK(cond)                                                                \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "clib_check: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                            \
        }                                                                          \
    } while (0)

/* ---- 1. byte order ---------------------------------------------------------- */

static void check_byte_order(void)
{
    /* One spare byte in front, so that buf + 1 is odd for any alignment of block. */
    unsigned char block[16];
    unsigned char *odd = block + ((uintptr_t)block % 2 == 0 ? 1 : 0);
    unsigned char *buf;
    int k;

    for (k = 0; k < 2; ++k) {
        buf = k == 0 ? block + ((uintptr_t)block % 2 == 0 ? 0 : 1) : odd;  /* even, then odd */

        buf[0] = 1;
        buf[1] = 2;
        CHECK(le_u16_to_cpu(buf) == 513);
        CHECK(be_u16_to_cpu(buf) == 258);

        buf[0] = 255;
        buf[1] = 127;
        CHECK(le_s16_to_cpu(buf) == 32767);
        buf[0] = 0;
        buf[1] = 128;
        CHECK(le_s16_to_cpu(buf) == -32768);
        buf[0] = 254;
        buf[1] = 255;
        CHECK(le_s16_to_cpu(buf) == -2);
        CHECK(be_s16_to_cpu(buf) == -257);

        buf[0] = 255;
        CHECK(le_u8_to_cpu(buf) == 255);
        CHECK(be_u8_to_cpu(buf) == 255);
        CHECK(le_s8_to_cpu(buf) == -1);
        CHECK(be_s8_to_cpu(buf) == -1);

        memset(buf, 0, 4);
        cpu_to_le_s32(buf, -1);
        CHECK(buf[0] == 255 && buf[1] == 255 && buf[2] == 255 && buf[3] == 255);
        cpu_to_be_u32(buf, 0x01020304u);
        CHECK(buf[0] == 1 && buf[1] == 2 && buf[2] == 3 && buf[3] == 4);
        cpu_to_le_u32(buf, 0x01020304u);
        CHECK(buf[0] == 4 && buf[1] == 3 && buf[2] == 2 && buf[3] == 1);
        CHECK(le_u32_to_cpu(buf) == 0x01020304u);
        CHECK(be_u32_to_cpu(buf) == 0x04030201u);
        buf[0] = 0;
        buf[1] = 0;
        buf[2] = 0;
        buf[3] = 128;
        CHECK(le_s32_to_cpu(buf) == INT32_MIN);
        CHECK(be_s32_to_cpu(buf) == 128);
        cpu_to_be_u16(buf, 0xABCDu);
        CHECK(buf[0] == 0xAB && buf[1] == 0xCD);
        cpu_to_le_u16(buf, 0xABCDu);
        CHECK(buf[0] == 0xCD && buf[1] == 0xAB);

        /* Every writer followed by the reader of the same order and type. */
        cpu_to_le_u8(buf, 200);
        CHECK(le_u8_to_cpu(buf) == 200);
        cpu_to_be_u8(buf, 200);
        CHECK(be_u8_to_cpu(buf) == 200);
        cpu_to_le_s8(buf, -100);
        CHECK(le_s8_to_cpu(buf) == -100);
        cpu_to_be_s8(buf, -100);
        CHECK(be_s8_to_cpu(buf) == -100);
        cpu_to_le_u16(buf, 65000);
        CHECK(le_u16_to_cpu(buf) == 65000);
        cpu_to_be_u16(buf, 65000);
        CHECK(be_u16_to_cpu(buf) == 65000);
        cpu_to_le_s16(buf, -12345);
        CHECK(le_s16_to_cpu(buf) == -12345);
        cpu_to_be_s16(buf, -12345);
        CHECK(be_s16_to_cpu(buf) == -12345);
        CHECK(buf[0] == 0xCF && buf[1] == 0xC7);
        cpu_to_le_u32(buf, 4000000000u);
        CHECK(le_u32_to_cpu(buf) == 4000000000u);
        cpu_to_be_u32(buf, 4000000000u);
        CHECK(be_u32_to_cpu(buf) == 4000000000u);
        cpu_to_le_s32(buf, -123456789);
        CHECK(le_s32_to_cpu(buf) == -123456789);
        cpu_to_be_s32(buf, -123456789);
        CHECK(be_s32_to_cpu(buf) == -123456789);
        CHECK(buf[0] == 0xF8 && buf[1] == 0xA4 && buf[2] == 0x32 && buf[3] == 0xEB);
    }
}

/* ---- 2. WAVE files ------------------------------------------------------------ */

static uint32_t lcg_state;

static uint32_t lcg(void)
{
    lcg_state = lcg_state * 1664525u + 1013904223u;
    return lcg_state;
}

/* A mono PCM file of `count` samples of `bytes` bytes each, from sample(i). */
static int write_wave(const char *path, uint32_t rate, uint32_t bytes, uint32_t count,
                      int64_t (*sample)(uint32_t i, uint32_t bytes))
{
    unsigned char header[44];
    unsigned char s[4];
    uint32_t data_size = count * bytes;
    FILE *out = fopen(path, "wb");
    uint32_t i, b;
    if (out == NULL) return -1;
    memcpy(header, "RIFF", 4);
    cpu_to_le_u32(header + 4, 36 + data_size);
    memcpy(header + 8, "WAVEfmt ", 8);
    cpu_to_le_u32(header + 16, 16);
    cpu_to_le_u16(header + 20, WAVE_FORMAT_PCM);
    cpu_to_le_u16(header + 22, 1);
    cpu_to_le_u32(header + 24, rate);
    cpu_to_le_u32(header + 28, rate * bytes);
    cpu_to_le_u16(header + 32, (uint16_t)bytes);
    cpu_to_le_u16(header + 34, (uint16_t)(8 * bytes));
    memcpy(header + 36, "data", 4);
    cpu_to_le_u32(header + 40, data_size);
    fwrite(header, 1, sizeof header, out);
    for (i = 0; i < count; ++i) {
        int64_t v = sample(i, bytes);
        switch (bytes) {
        case 1: cpu_to_le_u8(s, (uint8_t)v); break;
        case 2: cpu_to_le_s16(s, (int16_t)v); break;
        case 4: cpu_to_le_s32(s, (int32_t)v); break;
        default: /* 24 bits: the low three bytes of the 32-bit pattern */ cpu_to_le_s32(s, (int32_t)v); break;
        }
        for (b = 0; b < bytes; ++b) fputc(s[b], out);
    }
    return fclose(out) == 0 ? 0 : -1;
}

/* The extremes and their neighbours first, then pseudo-random codes. */
static int64_t full_range(uint32_t i, uint32_t bytes)
{
    int64_t lo = bytes == 1 ? 0 : -((int64_t)1 << (8 * bytes - 1));
    int64_t hi = bytes == 1 ? 255 : ((int64_t)1 << (8 * bytes - 1)) - 1;
    int64_t zero = bytes == 1 ? 128 : 0;
    const int64_t fixed[] = {lo, lo + 1, zero - 1, zero, zero + 1, hi - 1, hi};
    if (i < sizeof fixed / sizeof fixed[0]) return fixed[i];
    return lo + (int64_t)((uint64_t)lcg() % (uint64_t)(hi - lo + 1));
}

/* Three triangle waves of incommensurate periods, a slow swell and some noise,
 * in 16 bits: spectral peaks that move between frames, from integers alone. */
static int64_t tones(uint32_t i, uint32_t bytes)
{
    static const uint32_t periods[] = {101, 37, 7};
    int64_t v = 0;
    uint32_t k;
    (void)bytes;
    for (k = 0; k < 3; ++k) {
        int64_t phase = (int64_t)(i % periods[k]) * 4096 / periods[k];  /* 0 .. 4095 */
        v += (phase < 2048 ? phase - 1024 : 3071 - phase) * (int64_t)(3 - k);
    }
    v = v * (int64_t)(1 + (i / 2205) % 8) + (int64_t)(lcg() % 2001) - 1000;
    return v;  /* |v| < 2^15 */
}

/* ---- 3. the dump ---------------------------------------------------------------- */

static void dump_doubles(const double *values, uint64_t count)
{
    uint64_t i;
    for (i = 0; i < count; ++i) {
        uint64_t bits;
        memcpy(&bits, &values[i], sizeof bits);
        printf("%016" PRIx64 "\n", bits);
    }
}

/* The file's samples through wave_read_double, or null. */
static double *read_samples(const char *path, WAVE_INFO *header)
{
    FILE *stream = wave_open(path, header);
    double *samples;
    if (stream == NULL) return NULL;
    samples = calloc(header->coNumSamples, sizeof *samples);
    if (samples == NULL ||
        wave_read_double(stream, header, samples, 0, header->coNumSamples) != CWAVE_SUCCESS) {
        free(samples);
        samples = NULL;
    }
    wave_close(stream);
    return samples;
}

static void dump_reader(const char *dir, const char *name)
{
    char path[4096];
    WAVE_INFO header;
    double *samples;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    samples = read_samples(path, &header);
    CHECK(samples != NULL);
    if (samples == NULL) return;
    printf("@ read %s %" PRIu32 " %" PRIu32 "\n", path, header.coNumSamples, header.leSampleRate);
    dump_doubles(samples, header.coNumSamples);
    free(samples);
}

typedef struct {
    uint32_t filters, coefficients, fft_order;
    double lower, upper, emphasis, window_length, window_shift;
} SETUP;

/* The MFCCs of the file, and of its samples through the array entry. */
static void dump_mfcc(const char *path, SETUP s)
{
    double *mfccs = NULL;
    uint32_t frames = 0, data_length = 0, rate = 0;
    WAVE_INFO header;
    double *samples;
    int rc =
        compute_mfcc_from_file(path, s.filters, s.coefficients, s.fft_order, s.lower, s.upper, s.emphasis,
                               s.window_length, s.window_shift, &data_length, &rate, &mfccs, &frames);
    CHECK(rc == VIRED_SUCCESS);
    if (rc != VIRED_SUCCESS) return;
    printf("@ mfcc_file %s %" PRIu64 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %a %a %a %a %a %" PRIu32
           " %" PRIu32 " %" PRIu32 "\n",
           path, (uint64_t)frames * s.coefficients, s.filters, s.coefficients, s.fft_order, s.lower, s.upper,
           s.emphasis, s.window_length, s.window_shift, frames, data_length, rate);
    dump_doubles(mfccs, (uint64_t)frames * s.coefficients);
    free(mfccs);

    samples = read_samples(path, &header);
    CHECK(samples != NULL);
    if (samples == NULL) return;
    mfccs = NULL;
    rc = compute_mfcc_from_data(samples, header.coNumSamples, header.leSampleRate, s.filters, s.coefficients,
                                s.fft_order, s.lower, s.upper, s.emphasis, s.window_length, s.window_shift,
                                &mfccs, &frames);
    CHECK(rc == VIRED_SUCCESS);
    if (rc == VIRED_SUCCESS) {
        printf("@ mfcc_data %s %" PRIu64 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %a %a %a %a %a %" PRIu32 "\n",
               path, (uint64_t)frames * s.coefficients, s.filters, s.coefficients, s.fft_order, s.lower,
               s.upper, s.emphasis, s.window_length, s.window_shift, frames);
        dump_doubles(mfccs, (uint64_t)frames * s.coefficients);
        free(mfccs);
    }
    free(samples);
}

/* ---- Kaldi-compatible features: the C interface, checked in place ------------- */

static void check_kaldi(void)
{
    vired_kaldi_options o;
    vired_kaldi_plan *plan = NULL;
    int16_t pcm[1600];
    double samples[1600];
    double *a, *b;
    size_t rows, i;
    int status;

    vired_kaldi_options_init(&o, VIRED_KALDI_MFCC);
    CHECK(o.num_mel_bins == 23 && o.num_ceps == 13 && o.use_energy && o.snip_edges && o.dither == 0.0);
    o.num_ceps = 24;
    CHECK(vired_kaldi_plan_create(&o, &plan) == VIRED_KALDI_E_NUM_CEPS && plan == NULL);
    CHECK(strcmp(vired_kaldi_status_option(VIRED_KALDI_E_NUM_CEPS), "num_ceps") == 0);
    CHECK(strcmp(vired_kaldi_strerror(-1), "unknown status") == 0);

    vired_kaldi_options_init(&o, VIRED_KALDI_FBANK);
    o.num_mel_bins = 40;
    o.snip_edges = 0;
    status = vired_kaldi_plan_create(&o, &plan);
    CHECK(status == VIRED_KALDI_OK);
    if (status != VIRED_KALDI_OK) return;
    CHECK(vired_kaldi_plan_window(plan) == 400 && vired_kaldi_plan_shift(plan) == 160);
    CHECK(vired_kaldi_plan_fft_length(plan) == 512 && vired_kaldi_plan_columns(plan) == 40);
    rows = vired_kaldi_plan_frames(plan, 1600);
    CHECK(rows == 10 && vired_kaldi_plan_frames(plan, 0) == 0);
    lcg_state = 777;
    for (i = 0; i < 1600; ++i) {
        pcm[i] = (int16_t)(lcg() % 20001u) - 10000;
        samples[i] = pcm[i];
    }
    a = calloc(rows * 40, sizeof *a);
    b = calloc(rows * 40, sizeof *b);
    if (a != NULL && b != NULL) {
        /* int16 is taken at its integer values, as the doubles are. */
        CHECK(vired_kaldi_plan_compute(plan, samples, 1600, a) == VIRED_KALDI_OK);
        CHECK(vired_kaldi_plan_compute_as(plan, pcm, VIRED_KALDI_INT16, 1600, b) == VIRED_KALDI_OK);
        CHECK(memcmp(a, b, rows * 40 * sizeof *a) == 0);
        for (i = 0; i < rows * 40; ++i) CHECK(a[i] > 0.0 && a[i] < 40.0);
        CHECK(vired_kaldi_plan_compute_as(plan, pcm, 7, 1600, b) == VIRED_KALDI_E_FORMAT);
        CHECK(vired_kaldi_plan_compute(plan, NULL, 1600, b) == VIRED_KALDI_E_NULL);
    }
    free(a);
    free(b);
    vired_kaldi_plan_free(plan);
}

int main(int argc, char **argv)
{
    static const char *const widths[] = {"pcm8.wav", "pcm16.wav", "pcm24.wav", "pcm32.wav"};
    /* The common speech setup; a 44.1 kHz one with a 2048-point transform; a
     * window (512 samples) longer than its 256-point transform. */
    const SETUP speech = {40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010};
    const SETUP wide = {40, 13, 2048, 0.0, 22050.0, 0.97, 0.040, 0.010};
    const SETUP long_window = {26, 13, 256, 100.0, 7000.0, 0.95, 0.032, 0.016};
    const SETUP small = {20, 12, 256, 0.0, 8000.0, 0.97, 0.016, 0.008};
    char path[4096];
    uint32_t w;

    if (argc != 3) {
        fprintf(stderr, "usage: %s OUTDIR SPEECH_WAV\n", argv[0]);
        return 2;
    }
    check_byte_order();
    check_kaldi();

    /* 5000 samples: the reader's batch boundary (4096) falls inside each file. */
    lcg_state = 12345;
    for (w = 0; w < 4; ++w) {
        snprintf(path, sizeof path, "%s/%s", argv[1], widths[w]);
        CHECK(write_wave(path, 16000, w == 2 ? 3 : (w == 3 ? 4 : w + 1), 5000, full_range) == 0);
    }
    snprintf(path, sizeof path, "%s/tones44k.wav", argv[1]);
    CHECK(write_wave(path, 44100, 2, 88200, tones) == 0);

    for (w = 0; w < 4; ++w) dump_reader(argv[1], widths[w]);
    dump_reader(argv[1], "tones44k.wav");
    dump_mfcc(argv[2], speech);
    dump_mfcc(argv[2], long_window);
    dump_mfcc(path, wide);
    for (w = 0; w < 4; ++w) {
        snprintf(path, sizeof path, "%s/%s", argv[1], widths[w]);
        dump_mfcc(path, small);
    }

    if (failures != 0) fprintf(stderr, "clib_check: %d checks failed\n", failures);
    return failures != 0;
}
