/*
 * print_mfcc: the MFCCs of a mono PCM WAVE file, one row per line, through
 * the plan API of <vired/vired.h>.
 *
 *   print_mfcc FILE [filters coefficients fft_order lower upper emphasis
 *                    window_length window_shift]
 *
 * With the file alone it uses the speech defaults of vired_params_init (40
 * filters, 13 coefficients, the smallest power-of-two FFT that holds the
 * window, 0 Hz to half the file's rate, emphasis 0.97, a 25 ms window every
 * 10 ms); fft_order 0 and upper 0 given on the command line mean the same.
 * The first line gives the sizes; every value is printed with 17 significant
 * digits, so that it reads back bit for bit. A refusal is printed with its
 * reason.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vired/vired.h>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 10) {
        fprintf(stderr,
                "usage: %s FILE [filters coefficients fft_order lower upper emphasis "
                "window_length window_shift]\n",
                argv[0]);
        return 2;
    }
    const char *path = argv[1];

    /* The file first: the plan is made for its rate. */
    vired_file *file = NULL;
    int status = vired_file_open(path, &file);
    if (status != VIRED_OK) {
        fprintf(stderr, "%s: %s%s%s\n", path, vired_strerror(status), status == VIRED_E_OPEN ? ": " : "",
                status == VIRED_E_OPEN ? strerror(errno) : "");
        return 1;
    }

    vired_params p;
    vired_params_init(&p, vired_file_rate(file));
    if (argc == 10) {
        p.filters = (uint32_t)strtoul(argv[2], NULL, 10);
        p.coefficients = (uint32_t)strtoul(argv[3], NULL, 10);
        p.fft_order = (uint32_t)strtoul(argv[4], NULL, 10);
        p.lower = strtod(argv[5], NULL);
        p.upper = strtod(argv[6], NULL);
        p.emphasis = strtod(argv[7], NULL);
        p.window_length = strtod(argv[8], NULL);
        p.window_shift = strtod(argv[9], NULL);
    }
    vired_plan *plan = NULL;
    status = vired_plan_create(&p, &plan);
    if (status != VIRED_OK) {
        fprintf(stderr, "%s: %s\n", path, vired_strerror(status));
        vired_file_close(file);
        return 1;
    }

    /* The matrix is the caller's: frames x columns doubles. */
    const size_t samples = vired_file_samples(file);
    const size_t frames = vired_plan_frames(plan, samples);
    const size_t columns = vired_plan_columns(plan);
    double *mfccs = malloc((frames != 0 ? frames : 1) * columns * sizeof *mfccs);
    status = mfccs != NULL ? vired_plan_compute_file(plan, file, mfccs) : VIRED_E_NO_MEMORY;
    if (status == VIRED_OK) {
        printf("%zu frames x %zu coefficients, %zu samples at %u Hz\n", frames, columns, samples,
               (unsigned)vired_file_rate(file));
        for (size_t f = 0; f < frames; ++f) {
            for (size_t c = 0; c < columns; ++c) printf(c == 0 ? "%.17g" : " %.17g", mfccs[f * columns + c]);
            putchar('\n');
        }
    } else {
        fprintf(stderr, "%s: %s\n", path, vired_strerror(status));
    }
    free(mfccs);
    vired_plan_free(plan);
    vired_file_close(file);
    return status == VIRED_OK ? 0 : 1;
}
