// Shared by the fuzz targets: the checks every target makes after a run.
#ifndef VIRED_FUZZ_COMMON_H
#define VIRED_FUZZ_COMMON_H

#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>

namespace vired_fuzz {

// A broken promise of the library: abort, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)      \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

// Open descriptors of the process, counted at the start and the end of a run
// (libFuzzer opens and closes its own files only between runs).
inline int open_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    FUZZ_CHECK(dir != nullptr);
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// floor(seconds * rate) as the driver forms it, or 0 when the product is no
// 32-bit count (the driver must refuse those without allocating for them).
inline uint64_t samples_of(double seconds, uint32_t rate)
{
    const double product = seconds * static_cast<double>(rate);
    if (!(product >= 0.0 && product < 4294967296.0)) return 0;
    return static_cast<uint64_t>(std::floor(product));
}

// What one analysis asks of memory and time, roughly, from its arguments: the
// tables, the buffers and the matrix in bytes, and the frame loop in
// multiply-adds. A target leaves out inputs above the budget, so that a run
// never allocates more than a few hundred MiB nor computes for long. Arguments
// that the driver must refuse (a transform length that is no power of two, a
// table of more than 2^32 - 1 elements, a window that is no 32-bit count)
// count as nothing here, so that those inputs always run.
struct Demand {
    double bytes;
    double work;
};

inline Demand demand(uint64_t data_length, uint32_t sample_rate, uint32_t filter_bank_size,
                     uint32_t mfcc_size, uint32_t fft_order, double window_length, double window_shift)
{
    const double limit = 4294967295.0;
    const bool power_of_two = fft_order >= 2 && (fft_order & (fft_order - 1)) == 0;
    const double fft = power_of_two ? fft_order : 0.0;
    const double bins = power_of_two ? static_cast<double>(fft_order / 2 + 1) : 0.0;
    const double fbs = filter_bank_size, mfcc = mfcc_size;
    const double filters = bins * fbs <= limit ? bins * fbs : 0.0;
    const double dct = mfcc * fbs <= limit ? mfcc * fbs : 0.0;
    const double length = static_cast<double>(samples_of(window_length, sample_rate));
    const double shift = static_cast<double>(samples_of(window_shift, sample_rate));
    const double frames = shift > 0 ? std::floor(static_cast<double>(data_length) / shift) : 0.0;
    const double bytes = 8.0 * (filters + 2 * dct + 4 * fft + 3 * length + bins + fbs + frames * mfcc);
    // A DCT entry's cosine, of i pi (j + 1/2) / filters for row i, takes the
    // multiprecision reduction beyond 2^20 radians: some 10^4 times the work
    // of another entry (two filters and 851,725 coefficients: 94 s). Every
    // entry of a row whose largest argument is that far counts so.
    const double far_row = fbs > 0 ? 1048576.0 / (3.141592653589793 * (fbs - 0.5) / fbs) : mfcc;
    const double far = dct > 0 && mfcc > far_row ? (mfcc - std::floor(far_row)) * fbs : 0.0;
    const double work = frames * (8 * fft + length + filters + dct) + length + filters + dct + 1e4 * far;
    return Demand{bytes, work};
}

inline bool within_budget(const Demand &d, double work_limit = 8e6)
{
    return d.bytes <= 256.0 * 1048576.0 && d.work <= work_limit;
}

}  // namespace vired_fuzz

#endif  // VIRED_FUZZ_COMMON_H
