// The design's spectral transform: the sine tables, the complex and real
// FFTs, and the power spectrum.
//
// Every floating-point operation below is written in the order in which it is
// evaluated; the build forbids contraction into fused multiply-add.
#include "vired_func.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "design_common.h"

using namespace vired_design;

extern "C" {

/* ---- the spectral transform --------------------------------------------- */

double *_precompute_sin_table(uint32_t m)
{
    const double arg = 2.0 * kPi / static_cast<double>(m);
    // Three quarters of a turn: sines at k, cosines at m/4 + k.
    const uint32_t size = m - m / 4 + 1;
    double *table = alloc_doubles(size);
    if (table == nullptr) return nullptr;
    table[0] = 0.0;
    for (uint32_t k = 1; k < size; ++k) table[k] = static_cast<double>(k) * arg;
    crm::sin_array(table + 1, table + 1, size - 1);
    // sin(π) computes to about 1.2e-16; it is read as the cosine of a quarter
    // turn, which must be exactly 0 for the twiddle -i to be exact.
    table[m / 2] = 0.0;
    return table;
}

int fft(double *x, double *y, uint32_t m, double *sin_table)
{
    // Counters are 64-bit so that the group counter, which runs one span past
    // m, cannot overflow for the longest transforms.
    const int64_t n = m;
    const int64_t mv2 = n / 2;
    const int64_t quarter = n / 4;

    // Decimation in frequency: group spans n, n/2, ..., 4, each stage with
    // the twiddle index outside so that each table pair is fetched once.
    int64_t lf = 1;
    int64_t lix = n;
    int64_t lmx = lix / 2;
    if (lix > 3) {
        for (;;) {
            for (int64_t j = 0; j < lmx; ++j) {
                const double c = sin_table[quarter + j * lf];
                const double s = sin_table[j * lf];
                for (int64_t li = lix; li <= n; li += lix) {
                    const int64_t a = j + (li - lix);
                    const int64_t b = a + lmx;
                    const double t1 = x[a] - x[b];
                    const double t2 = y[a] - y[b];
                    x[a] = x[a] + x[b];
                    y[a] = y[a] + y[b];
                    x[b] = c * t1 + s * t2;
                    y[b] = c * t2 - s * t1;
                }
            }
            lf = 2 * lf;
            lix = lmx;
            if (lix <= 3) break;
            lmx = lix / 2;
        }
    }

    // Span 2: the twiddle is 1, so no multiplication and no table access.
    for (int64_t i = 0; i < mv2; ++i) {
        const int64_t a = 2 * i;
        const int64_t b = a + 1;
        const double xa = x[a];
        const double ya = y[a];
        x[a] = xa + x[b];
        x[b] = xa - x[b];
        y[a] = ya + y[b];
        y[b] = ya - y[b];
    }

    // Bit reversal back to natural order, with j advanced by a reversed-carry
    // addition. Index 0 and index n-1 map onto themselves.
    const int64_t mm1 = n - 1;
    int64_t j = 0;
    for (int64_t r = 0; r < mm1; ++r) {
        if (r < j) {
            const double tx = x[r];
            x[r] = x[j];
            x[j] = tx;
            const double ty = y[r];
            y[r] = y[j];
            y[j] = ty;
        }
        int64_t li = mv2;
        while (li <= j) {
            j = j - li;
            li = li / 2;
        }
        j = j + li;
    }
    return 0;
}

int rfft(double *x, double *y, uint32_t m, double *sin_table_full, double *sin_table_half)
{
    const int64_t n = m;
    const int64_t mv2 = n / 2;
    const int64_t quarter = n / 4;

    // Even samples become the real parts, odd samples the imaginary parts of
    // a complex sequence of half the length; ascending order keeps this safe
    // in place.
    for (int64_t i = 0; i < mv2; ++i) {
        x[i] = x[2 * i];
        y[i] = x[2 * i + 1];
    }
    fft(x, y, static_cast<uint32_t>(mv2), sin_table_half);

    x[mv2] = x[0] - y[0];
    x[0] = x[0] + y[0];
    y[0] = 0.0;
    y[mv2] = 0.0;

    // Split step: bins n-1 down to mv2+1 are written into the upper half,
    // so the lower half it still reads stays intact.
    for (int64_t k = 1; k < mv2; ++k) {
        const int64_t q = mv2 - k;
        const double c = sin_table_full[quarter + k];
        const double s = sin_table_full[k];
        const double yt = y[k] + y[q];
        const double xt = x[k] - x[q];
        x[n - k] = ((x[k] + x[q]) + c * yt - s * xt) * 0.5;
        y[n - k] = ((y[q] - y[k]) + s * yt + c * xt) * 0.5;
    }
    // The lower bins are the conjugates of the upper ones.
    for (int64_t k = 1; k < mv2; ++k) {
        x[k] = x[n - k];
        y[k] = -y[n - k];
    }
    return 0;
}

int _compute_power(double *frame, double *power, uint32_t fft_order, double *sin_table_full,
                   double *sin_table_half)
{
    const uint64_t n = fft_order;
    const uint64_t m = n / 2 + 1;
    DoubleBlock tmp(alloc_doubles(n + m));
    if (!tmp) return VIRED_FAILURE;
    rfft(frame, tmp.get(), fft_order, sin_table_full, sin_table_half);
    power[0] = frame[0] * frame[0];
    for (uint64_t k = 1; k < m; ++k) power[k] = frame[k] * frame[k] + tmp[k] * tmp[k];
    return VIRED_SUCCESS;
}

}  // extern "C"
