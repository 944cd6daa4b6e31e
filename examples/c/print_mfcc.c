/*
 * print_mfcc: the MFCCs of a mono PCM WAVE file, one row per line.
 *
 *   print_mfcc FILE [filters coefficients fft_order lower upper emphasis
 *                    window_length window_shift]
 *
 * With the file alone it uses the common speech setup (40 filters, 13
 * coefficients, a 512-point FFT, 0 Hz to half the sample rate, emphasis 0.97,
 * a 25 ms window every 10 ms). The first line gives the sizes; every value is
 * printed with 17 significant digits, so that it reads back bit for bit.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vired/vired_func.h>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 10) {
        fprintf(stderr,
                "usage: %s FILE [filters coefficients fft_order lower upper emphasis "
                "window_length window_shift]\n",
                argv[0]);
        return 2;
    }
    char *path = argv[1];
    uint32_t filters = 40, coefficients = 13, fft_order = 512;
    double lower = 0.0, upper = -1.0, emphasis = 0.97, window_length = 0.025, window_shift = 0.010;
    if (argc == 10) {
        filters = (uint32_t)strtoul(argv[2], NULL, 10);
        coefficients = (uint32_t)strtoul(argv[3], NULL, 10);
        fft_order = (uint32_t)strtoul(argv[4], NULL, 10);
        lower = strtod(argv[5], NULL);
        upper = strtod(argv[6], NULL);
        emphasis = strtod(argv[7], NULL);
        window_length = strtod(argv[8], NULL);
        window_shift = strtod(argv[9], NULL);
    }
    if (upper < 0.0) {
        /* Half the file's own rate: read it from the header first. */
        WAVE_INFO header;
        FILE *stream = wave_open(path, &header);
        if (stream == NULL) {
            fprintf(stderr, "%s: not a mono PCM WAVE file\n", path);
            return 1;
        }
        upper = header.leSampleRate / 2.0;
        wave_close(stream);
    }

    double *mfccs = NULL;
    uint32_t frames = 0, data_length = 0, sample_rate = 0;
    if (compute_mfcc_from_file(path, filters, coefficients, fft_order, lower, upper, emphasis,
                               window_length, window_shift, &data_length, &sample_rate, &mfccs,
                               &frames) != VIRED_SUCCESS) {
        fprintf(stderr, "%s: compute_mfcc_from_file() failed\n", path);
        return 1;
    }
    printf("%u frames x %u coefficients, %u samples at %u Hz\n", frames, coefficients,
           data_length, sample_rate);
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < coefficients; ++c)
            printf(c == 0 ? "%.17g" : " %.17g", mfccs[(uint64_t)f * coefficients + c]);
        putchar('\n');
    }
    /* The matrix is the caller's, from calloc. */
    free(mfccs);
    return 0;
}
