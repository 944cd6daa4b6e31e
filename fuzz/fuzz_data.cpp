// Fuzz target: compute_mfcc_from_data over arbitrary parameters and samples.
//
// Input layout, little-endian (see make_seeds.py):
//   0  u32 sample_rate      4  u32 filter_bank_size   8  u32 mfcc_size   12  u32 fft_order
//  16  f64 lower_frequency  24 f64 upper_frequency    32 f64 emphasis_factor
//  40  f64 window_length    48 f64 window_shift
//  56  u8 flags: bit 0, a null data pointer with the count at 57; bit 1, samples
//      as raw doubles (NaN and infinities included) instead of 16-bit values
//  57  u32 data_length (null pointer only)
//  61  samples, to the end of the input
// Every field is taken as it comes, NaN, infinities, zero and 2^32 - 1
// included. Inputs whose analysis would ask for more than the budget of
// fuzz_common.h are left out; those the driver must refuse always run.
//
// Checks: a success hands over a matrix whose every element can be read, a
// failure leaves both outputs untouched or (frame count, null), and a second
// identical call gives the same bits. Each sanitizer report is a finding too.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_common.h"
#include "vired_func.h"

namespace {

template <typename T>
T field(const uint8_t *data, size_t offset)
{
    T value;
    memcpy(&value, data + offset, sizeof value);  // x86-64: the file's order
    return value;
}

const uint32_t UNSET = 0xC0FFEE;
double *const UNSET_PTR = reinterpret_cast<double *>(0x5EED0000DEAD0);

struct Outcome {
    int rc;
    uint32_t rows;
    double *matrix;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kHeader = 61;
    if (size < kHeader) return 0;
    const uint32_t sample_rate = field<uint32_t>(data, 0);
    const uint32_t filter_bank_size = field<uint32_t>(data, 4);
    const uint32_t mfcc_size = field<uint32_t>(data, 8);
    const uint32_t fft_order = field<uint32_t>(data, 12);
    const double lower = field<double>(data, 16);
    const double upper = field<double>(data, 24);
    const double emphasis = field<double>(data, 32);
    const double window_length = field<double>(data, 40);
    const double window_shift = field<double>(data, 48);
    const uint8_t flags = data[56];

    std::vector<double> samples;
    const double *data_ptr = nullptr;
    uint32_t data_length = 0;
    if (flags & 1) {
        data_length = field<uint32_t>(data, 57);
    } else if (flags & 2) {
        samples.resize((size - kHeader) / 8);
        if (!samples.empty()) memcpy(samples.data(), data + kHeader, samples.size() * 8);
    } else {
        for (size_t i = kHeader; i + 1 < size; i += 2) {
            samples.push_back(static_cast<int16_t>(data[i] | data[i + 1] << 8) * 0x1p-15);
        }
    }
    if (!(flags & 1)) {
        data_ptr = samples.data();  // never null, also for no samples
        if (samples.empty()) {
            static double nothing;
            data_ptr = &nothing;
        }
        data_length = static_cast<uint32_t>(samples.size());
    }
    if (!vired_fuzz::within_budget(vired_fuzz::demand(data_length, sample_rate, filter_bank_size, mfcc_size,
                                                      fft_order, window_length, window_shift))) {
        return -1;  // not added to the corpus
    }

    Outcome runs[2];
    for (Outcome &run : runs) {
        run = Outcome{0, UNSET, UNSET_PTR};
        run.rc = compute_mfcc_from_data(const_cast<double *>(data_ptr), data_length, sample_rate,
                                        filter_bank_size, mfcc_size, fft_order, lower, upper, emphasis,
                                        window_length, window_shift, &run.matrix, &run.rows);
        if (run.rc == VIRED_SUCCESS) {
            FUZZ_CHECK(run.matrix != nullptr && run.matrix != UNSET_PTR);
            volatile double sink = 0.0;
            for (uint64_t k = 0; k < static_cast<uint64_t>(run.rows) * mfcc_size; ++k) sink = run.matrix[k];
            (void)sink;
        } else {
            FUZZ_CHECK(run.rc == VIRED_FAILURE);
            FUZZ_CHECK((run.matrix == UNSET_PTR && run.rows == UNSET) || run.matrix == nullptr);
        }
    }
    FUZZ_CHECK(runs[0].rc == runs[1].rc && runs[0].rows == runs[1].rows);
    if (runs[0].rc == VIRED_SUCCESS) {
        const size_t n = static_cast<size_t>(runs[0].rows) * mfcc_size;
        FUZZ_CHECK(n == 0 || memcmp(runs[0].matrix, runs[1].matrix, n * sizeof(double)) == 0);
        free(runs[0].matrix);
        free(runs[1].matrix);
    }
    return 0;
}
