/* The same bits on every machine: MFCC, fbank and both Kaldi kinds of a set
 * of signals under a set of setups, each result reduced to a 64-bit FNV-1a
 * hash of its doubles' little-endian bytes, one line per signal and setup.
 * .ci/clib.sh runs it on x86-64 as is, with glibc's FMA (and AVX2) builds
 * hidden, with VIRED_KERNELS=sse2, on aarch64 and on s390x (qemu-user), and
 * requires the same lines from all.
 *
 *     same_bits SIGNAL.f64 RATE [SIGNAL.f64 RATE ...]
 *
 * A signal file is raw little-endian float64 samples (written once, on the
 * build host, and read byte by byte here whatever the host's order). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vired/vired.h"
#include "vired/vired_kaldi.h"

static uint64_t fnv1a(const double *v, size_t n)
{
    uint64_t h = UINT64_C(0xcbf29ce484222325);
    for (size_t i = 0; i < n; ++i) {
        uint64_t bits;
        memcpy(&bits, &v[i], sizeof bits);
        for (int b = 0; b < 8; ++b) {
            h ^= (bits >> (8 * b)) & 0xFF;
            h *= UINT64_C(0x100000001b3);
        }
    }
    return h;
}

static double *read_signal(const char *path, size_t *n)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t cap = 1 << 16, len = 0;
    double *v = malloc(cap * sizeof *v);
    unsigned char b[8];
    while (v != NULL && fread(b, 1, 8, f) == 8) {
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = bits << 8 | b[i];
        if (len == cap) {
            double *grown = realloc(v, 2 * cap * sizeof *v);
            if (grown == NULL) {
                free(v);
                v = NULL;
                break;
            }
            v = grown;
            cap *= 2;
        }
        memcpy(&v[len++], &bits, sizeof bits);
    }
    fclose(f);
    *n = len;
    return v;
}

static int report_plan(const char *signal, const char *setup, const vired_params *p, const double *x,
                       size_t n)
{
    vired_plan *plan = NULL;
    int status = vired_plan_create(p, &plan);
    if (status != VIRED_OK) {
        fprintf(stderr, "%s %s: %s\n", signal, setup, vired_strerror(status));
        return 1;
    }
    size_t rows = vired_plan_frames(plan, n), cols = vired_plan_columns(plan);
    double *out = malloc((rows * cols + 1) * sizeof *out);
    status = out == NULL ? VIRED_E_NO_MEMORY : vired_plan_compute(plan, x, n, out);
    if (status == VIRED_OK)
        printf("%s %s %zux%zu %016llx\n", signal, setup, rows, cols,
               (unsigned long long)fnv1a(out, rows * cols));
    else
        fprintf(stderr, "%s %s: %s\n", signal, setup, vired_strerror(status));
    free(out);
    vired_plan_free(plan);
    return status != VIRED_OK;
}

static int report_kaldi(const char *signal, const char *setup, const vired_kaldi_options *o, const double *x,
                        size_t n)
{
    vired_kaldi_plan *plan = NULL;
    int status = vired_kaldi_plan_create(o, &plan);
    if (status != VIRED_KALDI_OK) {
        fprintf(stderr, "%s %s: %s\n", signal, setup, vired_kaldi_strerror(status));
        return 1;
    }
    size_t rows = vired_kaldi_plan_frames(plan, n), cols = vired_kaldi_plan_columns(plan);
    double *out = malloc((rows * cols + 1) * sizeof *out);
    status = out == NULL ? -1 : vired_kaldi_plan_compute(plan, x, n, out);
    if (status == VIRED_KALDI_OK)
        printf("%s %s %zux%zu %016llx\n", signal, setup, rows, cols,
               (unsigned long long)fnv1a(out, rows * cols));
    else
        fprintf(stderr, "%s %s: failed (%d)\n", signal, setup, status);
    free(out);
    vired_kaldi_plan_free(plan);
    return status != VIRED_KALDI_OK;
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc % 2 != 1) {
        fprintf(stderr, "usage: same_bits SIGNAL.f64 RATE [SIGNAL.f64 RATE ...]\n");
        return 2;
    }
    int failed = 0;
    for (int a = 1; a + 1 < argc; a += 2) {
        const char *name = strrchr(argv[a], '/') ? strrchr(argv[a], '/') + 1 : argv[a];
        const uint32_t rate = (uint32_t)strtoul(argv[a + 1], NULL, 10);
        size_t n = 0;
        double *x = read_signal(argv[a], &n);
        if (x == NULL) {
            fprintf(stderr, "cannot read %s\n", argv[a]);
            return 1;
        }
        vired_params p;
        /* The speech defaults, a band-limited setup and the log energies. */
        vired_params_init(&p, rate);
        failed |= report_plan(name, "mfcc-defaults", &p, x, n);
        p.filters = 26;
        p.coefficients = 20;
        p.lower = 133.3333;
        p.upper = rate / 2 * 0.85;
        p.emphasis = 0.95;
        failed |= report_plan(name, "mfcc-band", &p, x, n);
        vired_params_init(&p, rate);
        p.kind = VIRED_KIND_FBANK;
        p.coefficients = 0;
        failed |= report_plan(name, "fbank", &p, x, n);
        p.filters = 64;
        p.window_length = 0.05;
        failed |= report_plan(name, "fbank-64", &p, x, n);
        /* Kaldi's defaults (the povey window's pow, the Kaldi mel scale's
           log, the DCT and lifter), and a Hamming, energy-last setup. */
        vired_kaldi_options o;
        vired_kaldi_options_init(&o, VIRED_KALDI_FBANK);
        o.sample_frequency = rate;
        o.num_mel_bins = 40;
        o.use_energy = 1;
        failed |= report_kaldi(name, "kaldi-fbank", &o, x, n);
        vired_kaldi_options_init(&o, VIRED_KALDI_MFCC);
        o.sample_frequency = rate;
        failed |= report_kaldi(name, "kaldi-mfcc", &o, x, n);
        o.window_type = VIRED_KALDI_WINDOW_HAMMING;
        o.htk_compat = 1;
        o.num_ceps = 20;
        o.num_mel_bins = 30;
        o.snip_edges = 0;
        failed |= report_kaldi(name, "kaldi-mfcc-hamming", &o, x, n);
        free(x);
    }
    return failed;
}
