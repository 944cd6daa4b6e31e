/*
 * own_names: a program with functions of its own that bear the names of the
 * engine's internal helpers (fft, _round, wave_open, le_u16_to_cpu), linked
 * with libvired.a. It must link, call its own functions where it calls them,
 * and get the library's results unchanged.
 *
 *   own_names OUTDIR > dump.txt
 *
 * Writes OUTDIR/own_names.wav (16-bit mono, 16 kHz) with its own writer, then
 * prints, in clib_check's dump format (see compare_dump.py), the MFCCs of the
 * file's samples through vired_plan_compute and compute_mfcc_from_data, and of
 * the file through vired_plan_compute_file; the three must also agree here.
 */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vired/vired.h>
#include <vired/vired_func.h>

#include "wave_bytes.h"

/* The program's own functions, with other signatures and meanings than the
   engine's functions of those names. */
int fft(int n) { return 2 * n; }
long _round(double x) { return (long)(x + 1000.5) - 1000; }
const char *wave_open(void) { return "the program's own wave_open"; }
uint16_t le_u16_to_cpu(const unsigned char *b) { return (uint16_t)(b[0] | b[1] << 8); }

static void dump(const char *kind, const char *path, const vired_params *r, size_t rows, const double *m,
                 const char *tail)
{
    size_t i;
    printf("@ %s %s %zu %" PRIu32 " %" PRIu32 " %" PRIu32 " %a %a %a %a %a %zu%s\n", kind, path,
           rows * r->coefficients, r->filters, r->coefficients, r->fft_order, r->lower, r->upper, r->emphasis,
           r->window_length, r->window_shift, rows, tail);
    for (i = 0; i < rows * r->coefficients; ++i) {
        uint64_t bits;
        memcpy(&bits, &m[i], sizeof bits);
        printf("%016" PRIx64 "\n", bits);
    }
}

int main(int argc, char **argv)
{
    enum { N = 24000 };
    static int16_t codes[N];
    static double samples[N];
    unsigned char header[44], s[2];
    char path[4096], tail[64];
    uint32_t state = 2024, i, frames = 0;
    vired_params p;
    vired_plan *plan = NULL;
    vired_file *file = NULL;
    double *plan_rows, *file_rows, *design = NULL;
    size_t rows;
    FILE *out;
    int ok = 1;

    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    /* The program's own functions are the ones it calls. */
    put16(s, 0xBEEF);
    if (fft(21) != 42 || _round(2.5) != 3 || strcmp(wave_open(), "the program's own wave_open") != 0 ||
        le_u16_to_cpu(s) != 0xBEEF) {
        fprintf(stderr, "own_names: a call reached another function than the program's own\n");
        return 1;
    }

    for (i = 0; i < N; ++i) {
        state = state * 1664525u + 1013904223u;
        codes[i] = (int16_t)((int32_t)(i % 80) * 300 - 12000 + (int32_t)(state >> 22) - 512);
        samples[i] = codes[i] / 32768.0; /* what a 16-bit WAVE reader gives */
    }
    snprintf(path, sizeof path, "%s/own_names.wav", argv[1]);
    out = fopen(path, "wb");
    if (out == NULL) return 1;
    wave_header(header, 16000, 16, N);
    fwrite(header, 1, sizeof header, out);
    for (i = 0; i < N; ++i) {
        put16(s, (uint16_t)codes[i]);
        fwrite(s, 1, 2, out);
    }
    if (fclose(out) != 0) return 1;

    vired_params_init(&p, 16000);
    if (vired_plan_create(&p, &plan) != VIRED_OK || vired_file_open(path, &file) != VIRED_OK) {
        fprintf(stderr, "own_names: libvired refused the speech defaults or its own file\n");
        return 1;
    }
    const vired_params *r = vired_plan_params(plan);
    rows = vired_plan_frames(plan, N);
    plan_rows = malloc(rows * r->coefficients * sizeof *plan_rows);
    file_rows = malloc(rows * r->coefficients * sizeof *file_rows);
    if (plan_rows == NULL || file_rows == NULL) return 1;
    ok &= vired_plan_compute(plan, samples, N, plan_rows) == VIRED_OK;
    ok &= vired_plan_compute_file(plan, file, file_rows) == VIRED_OK;
    ok &= compute_mfcc_from_data(samples, N, 16000, r->filters, r->coefficients, r->fft_order, r->lower,
                                 r->upper, r->emphasis, r->window_length, r->window_shift, &design,
                                 &frames) == VIRED_SUCCESS;
    ok &= frames == rows && memcmp(plan_rows, design, rows * r->coefficients * sizeof *design) == 0 &&
          memcmp(file_rows, design, rows * r->coefficients * sizeof *design) == 0;
    if (!ok) {
        fprintf(stderr, "own_names: the plan, the file entry and compute_mfcc_from_data disagree\n");
        return 1;
    }
    dump("mfcc_data", path, r, rows, plan_rows, "");
    dump("mfcc_data", path, r, rows, design, "");
    snprintf(tail, sizeof tail, " %u %u", (unsigned)N, 16000u);
    dump("mfcc_file", path, r, rows, file_rows, tail);
    fprintf(stderr,
            "own_names: its own fft, _round, wave_open and le_u16_to_cpu, and libvired %s's %zu rows\n",
            vired_version(), rows);
    free(design);
    free(plan_rows);
    free(file_rows);
    vired_file_close(file);
    vired_plan_free(plan);
    return 0;
}
