// Fuzz target: arbitrary bytes as a WAVE file, through the reader and through
// compute_mfcc_from_file.
//
// Each input is written to a memory file and opened by path. When the reader
// refuses it, the record must be all zero and no stream open. When it opens,
// every sample is read twice, once whole and once in uneven runs out of
// order, and the two must agree; then the MFCCs from the file must equal, bit
// for bit, those of compute_mfcc_from_data over the same doubles, with the
// same outputs on failure. The filter and coefficient counts and the
// transform length are taken from the byte rate field, which nothing else
// reads; the window and the shift, in samples, from the input's last four
// bytes (see framing()). Analyses beyond the budget of fuzz_common.h are left
// out, so that a header cannot ask for gigabytes nor a run for long.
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

// The window and the shift in samples: two little-endian 16-bit counts in the
// input's last four bytes (sample bytes, in a file that opens). They are free
// of each other, so that a shift longer than the window (the file is then
// read with gaps, and the stream repositioned before each frame), as long as
// it and shorter all occur, and windows of 0 or 1 sample, longer than the
// transform or than the whole file.
struct Framing {
    uint32_t window;
    uint32_t shift;
};

Framing framing(const uint8_t *data, size_t size)
{
    const uint8_t *last = data + size - 4;
    return Framing{static_cast<uint32_t>(last[0] | last[1] << 8),
                   static_cast<uint32_t>(last[2] | last[3] << 8)};
}

// A duration that the driver's floor(seconds * rate) turns back into exactly
// `count` samples: the half sample keeps the product's rounding away from
// the integer below.
double seconds_of(uint32_t count, uint32_t rate) { return rate > 0 ? (count + 0.5) / rate : 0.025; }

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
    // An opened file holds at least the RIFF header and the headers of its
    // two chunks, 44 bytes.
    FUZZ_CHECK(size >= 44);
    const Framing frames = framing(data, size);
    const double window = seconds_of(frames.window, rate);
    const double shift = seconds_of(frames.shift, rate);
    FUZZ_CHECK(rate == 0 || (vired_fuzz::samples_of(window, rate) == frames.window &&
                             vired_fuzz::samples_of(shift, rate) == frames.shift));

    // The frame loop's arithmetic is fuzz_data's business; here an eighth of
    // its budget (some 65 frames of the usual 512-point analysis, thousands
    // with a transform of a few points) keeps the run on the reader, at
    // hundreds of inputs a second under the sanitizers.
    if (!vired_fuzz::within_budget(
            vired_fuzz::demand(samples.size(), rate, filter_bank_size, mfcc_size, fft_order, window, shift),
            1e6)) {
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
    const int want_rc =
        compute_mfcc_from_data(samples.data(), static_cast<uint32_t>(samples.size()), rate, filter_bank_size,
                               mfcc_size, fft_order, lower, upper, 0.97, window, shift, &want, &want_rows);
    FUZZ_CHECK(rc == want_rc && rows == want_rows);
    if (rc == VIRED_SUCCESS) {
        // One frame per whole shift of samples, the last ones padded with
        // zeros; a shift of no sample (any shift at a rate of 0) gives none.
        const uint32_t shift_samples = rate > 0 ? frames.shift : 0;
        FUZZ_CHECK(rows == (shift_samples > 0 ? samples.size() / shift_samples : 0));
        FUZZ_CHECK(matrix != nullptr && want != nullptr);
        FUZZ_CHECK(same_bits(matrix, want, static_cast<size_t>(rows) * mfcc_size));
        free(matrix);
        free(want);
    } else {
        FUZZ_CHECK(matrix == want && (matrix == nullptr || matrix == UNSET_PTR));
    }
    return 0;
}
