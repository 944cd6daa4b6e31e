// Fuzz target: arbitrary bytes as a WAVE file, through the reader and through
// compute_mfcc_from_file.
//
// Each input is written to a memory file and opened by path. When the reader
// refuses it, the record must be all zero and no stream open. When it opens,
// every sample is read twice, once whole and once in uneven runs out of
// order, and the two must agree; then the MFCCs from the file must equal, bit
// for bit, those of compute_mfcc_from_data over the same doubles, with the
// same outputs on failure. The analysis parameters are scaled to the file's
// sample rate (a window of at most 1024 samples), as a caller who read the
// header would choose them, so that a header cannot ask for gigabytes; the
// filter and coefficient counts and the transform length are taken from the
// byte rate field, which nothing else reads.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "cwave_func.h"
#include "fuzz_common.h"
#include "vired_func.h"

namespace {

int memory_file()
{
    static const int fd = memfd_create("vired-fuzz-wave", 0);
    FUZZ_CHECK(fd >= 0);
    return fd;
}

bool all_zero(const WAVE_INFO &info)
{
    const WAVE_INFO zero{};
    return memcmp(&info, &zero, sizeof info) == 0;
}

bool same_bits(const double *a, const double *b, size_t n)
{
    return n == 0 || memcmp(a, b, n * sizeof(double)) == 0;
}

// Every sample of the open file: whole, and in runs of 1, 2, 3, ... taken
// from the end backwards; both must succeed and agree.
std::vector<double> read_all(FILE *fp, const WAVE_INFO &info)
{
    const uint32_t n = info.coNumSamples;
    std::vector<double> whole(n), pieces(n, -7.0);
    FUZZ_CHECK(wave_read_double(fp, &info, whole.data(), 0, n) == CWAVE_SUCCESS);
    uint32_t end = n, run = 1;
    while (end > 0) {
        const uint32_t count = std::min(run++, end);
        end -= count;
        FUZZ_CHECK(wave_read_double(fp, &info, pieces.data() + end, end, count) == CWAVE_SUCCESS);
    }
    FUZZ_CHECK(same_bits(whole.data(), pieces.data(), n));
    // Past the last sample: refused, and nothing written.
    double guard = -7.0;
    FUZZ_CHECK(wave_read_double(fp, &info, &guard, n, 1) == CWAVE_FAILURE && guard == -7.0);
    return whole;
}

const uint32_t UNSET = 0xC0FFEE;
double *const UNSET_PTR = reinterpret_cast<double *>(0x5EED0000DEAD0);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = memory_file();
    const int descriptors = vired_fuzz::open_descriptors();
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    WAVE_INFO info;
    memset(&info, 0xA5, sizeof info);
    FILE *fp = wave_open(path, &info);
    if (fp == nullptr) {
        FUZZ_CHECK(all_zero(info));
        uint32_t data_length = UNSET, rate = UNSET, rows = UNSET;
        double *matrix = UNSET_PTR;
        FUZZ_CHECK(compute_mfcc_from_file(path, 40, 13, 512, 0.0, 4000.0, 0.97, 0.025, 0.01, &data_length,
                                          &rate, &matrix, &rows) == VIRED_FAILURE);
        FUZZ_CHECK(data_length == UNSET && rate == UNSET && rows == UNSET && matrix == UNSET_PTR);
        FUZZ_CHECK(vired_fuzz::open_descriptors() == descriptors);
        return 0;
    }
    FUZZ_CHECK(info.coNumSamples <= size);
    std::vector<double> samples = read_all(fp, info);
    wave_close(fp);

    const uint32_t rate = info.leSampleRate;
    const uint32_t choice = info.leByteRate;
    const uint32_t filter_bank_size = 1 + choice % 48;
    const uint32_t mfcc_size = (choice >> 8) % 24;
    const uint32_t fft_order = 1u << (1 + (choice >> 16) % 11);
    const double upper = std::min(6855.4976, 0.5 * rate);
    const double lower = upper > 133.3333 ? 133.3333 : 0.0;
    const double window = rate > 0 ? std::min(0.025, 1024.0 / rate) : 0.025;
    const double shift = rate > 0 ? std::min(0.010, 256.0 / rate) : 0.010;

    if (!vired_fuzz::within_budget(vired_fuzz::demand(samples.size(), rate, filter_bank_size, mfcc_size,
                                                      fft_order, window, shift))) {
        return 0;  // the reader's part ran; the analysis would take too long
    }

    uint32_t data_length = UNSET, file_rate = UNSET, rows = UNSET;
    double *matrix = UNSET_PTR;
    const int rc = compute_mfcc_from_file(path, filter_bank_size, mfcc_size, fft_order, lower, upper, 0.97,
                                          window, shift, &data_length, &file_rate, &matrix, &rows);
    FUZZ_CHECK(vired_fuzz::open_descriptors() == descriptors);
    FUZZ_CHECK(data_length == info.coNumSamples && file_rate == rate);

    uint32_t want_rows = UNSET;
    double *want = UNSET_PTR;
    const int want_rc = compute_mfcc_from_data(samples.data(), static_cast<uint32_t>(samples.size()), rate,
                                               filter_bank_size, mfcc_size, fft_order, lower, upper, 0.97,
                                               window, shift, &want, &want_rows);
    FUZZ_CHECK(rc == want_rc && rows == want_rows);
    if (rc == VIRED_SUCCESS) {
        FUZZ_CHECK(matrix != nullptr && want != nullptr);
        FUZZ_CHECK(same_bits(matrix, want, static_cast<size_t>(rows) * mfcc_size));
        free(matrix);
        free(want);
    } else {
        FUZZ_CHECK(matrix == want && (matrix == nullptr || matrix == UNSET_PTR));
    }
    return 0;
}
