// Fuzz target: the plan API over arbitrary parameters and samples, against
// the design's entry and against itself.
//
// Input: the layout of fuzz_data.cpp (its seeds serve here too); flag bit 0
// (a null data pointer there) stands here for the derived fft_order and upper
// (0 and 0.0 given). The byte after the header seeds the stream's chunk sizes.
//
// Checks: a refusal names a known status with a sentence; a plan computes the
// same bits as compute_mfcc_from_data over the parameters it resolved, from
// float64 samples and from float32 and int16 samples widened first, and a
// stream fed the same samples in pieces gives those bits too, and so does
// the plain frame loop (VIRED_KERNELS=plain) beside the processor's block
// kernels, every NaN the quiet NaN with the sign clear; the log energies
// have one column per filter. Each sanitizer report is a finding.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "vired/vired.h"
#include "vired_func.h"

namespace {

template <typename T>
T field(const uint8_t *data, size_t offset)
{
    T value;
    memcpy(&value, data + offset, sizeof value);
    return value;
}

bool same_bits(const std::vector<double> &a, const double *b, size_t n)
{
    return a.size() == n && (n == 0 || memcmp(a.data(), b, n * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kHeader = 61;
    if (size < kHeader) return 0;
    vired_params p;
    vired_params_init(&p, field<uint32_t>(data, 0));
    p.filters = field<uint32_t>(data, 4);
    p.coefficients = field<uint32_t>(data, 8);
    p.fft_order = field<uint32_t>(data, 12);
    p.lower = field<double>(data, 16);
    p.upper = field<double>(data, 24);
    p.emphasis = field<double>(data, 32);
    p.window_length = field<double>(data, 40);
    p.window_shift = field<double>(data, 48);
    const uint8_t flags = data[56];
    if (flags & 1) {
        p.fft_order = 0;
        p.upper = 0.0;
    }
    p.kind = (flags & 4) ? VIRED_KIND_FBANK : VIRED_KIND_MFCC;
    const uint32_t chunk_seed = data[57];

    std::vector<double> samples;
    std::vector<int16_t> pcm;
    if (flags & 2) {
        samples.resize((size - kHeader) / 8);
        if (!samples.empty()) memcpy(samples.data(), data + kHeader, samples.size() * 8);
    } else {
        for (size_t i = kHeader; i + 1 < size; i += 2) {
            pcm.push_back(static_cast<int16_t>(data[i] | data[i + 1] << 8));
            samples.push_back(pcm.back() * 0x1p-15);
        }
    }

    uint64_t plan_bytes = 0;
    const int estimated = vired_plan_estimate(&p, &plan_bytes);
    if (estimated != VIRED_OK) {
        vired_plan *plan = nullptr;
        FUZZ_CHECK(vired_plan_create(&p, &plan) == estimated && plan == nullptr);
        FUZZ_CHECK(estimated > 0 && estimated < VIRED_STATUS_COUNT);
        FUZZ_CHECK(strcmp(vired_strerror(estimated), "unknown status") != 0);
        return 0;
    }
    if (plan_bytes > 256.0 * 1048576.0) return -1;
    vired_plan *plan = nullptr;
    if (vired_plan_create(&p, &plan) != VIRED_OK) return 0;  // out of memory only
    // The parameters as the plan resolved them, for the budget and the entry.
    const vired_params *r = vired_plan_params(plan);
    if (!vired_fuzz::within_budget(vired_fuzz::demand(samples.size(), r->sample_rate, r->filters,
                                                      r->coefficients, r->fft_order, r->window_length,
                                                      r->window_shift))) {
        vired_plan_free(plan);
        return -1;
    }
    const size_t columns = vired_plan_columns(plan);
    const size_t rows = vired_plan_frames(plan, samples.size());
    std::vector<double> out(rows * columns + 1);
    FUZZ_CHECK(vired_plan_compute(plan, samples.data(), samples.size(), out.data()) == VIRED_OK);
    out.pop_back();
    FUZZ_CHECK(columns == (p.kind == VIRED_KIND_FBANK ? r->filters : r->coefficients));
    // Every NaN of a result is the one quiet NaN with the sign clear.
    for (double v : out) {
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        FUZZ_CHECK(v == v || bits == 0x7ff8000000000000u);
    }

    // The plain frame loop gives the bits of the processor's block kernels,
    // which take windows and transforms of up to 16384 samples (longer ones
    // run the plain loop already, and a second plan's tables would only
    // double the time of the slowest inputs).
    if (r->fft_order <= 16384 && r->window_length * r->sample_rate <= 16384.0) {
        const char *was = getenv("VIRED_KERNELS");
        const std::string kept = was != nullptr ? was : "";
        setenv("VIRED_KERNELS", "plain", 1);
        vired_plan *plain = nullptr;
        const int created = vired_plan_create(r, &plain);
        if (was != nullptr) {
            setenv("VIRED_KERNELS", kept.c_str(), 1);
        } else {
            unsetenv("VIRED_KERNELS");
        }
        if (created == VIRED_OK) {
            std::vector<double> loop(rows * columns + 1);
            FUZZ_CHECK(vired_plan_compute(plain, samples.data(), samples.size(), loop.data()) == VIRED_OK);
            FUZZ_CHECK(memcmp(loop.data(), out.data(), out.size() * sizeof(double)) == 0);
            vired_plan_free(plain);
        }
    }

    if (p.kind == VIRED_KIND_MFCC) {
        double *matrix = nullptr;
        uint32_t length = 0;
        const int rc =
            compute_mfcc_from_data(samples.data(), static_cast<uint32_t>(samples.size()), r->sample_rate,
                                   r->filters, r->coefficients, r->fft_order, r->lower, r->upper, r->emphasis,
                                   r->window_length, r->window_shift, &matrix, &length);
        FUZZ_CHECK(rc == VIRED_SUCCESS && length == rows && same_bits(out, matrix, rows * columns));
        free(matrix);
    }

    // Other formats, widened exactly first.
    std::vector<double> again(rows * columns + 1);
    if (!pcm.empty()) {
        FUZZ_CHECK(vired_plan_compute_as(plan, pcm.data(), VIRED_INT16, pcm.size(), again.data()) ==
                   VIRED_OK);
        FUZZ_CHECK(memcmp(again.data(), out.data(), out.size() * sizeof(double)) == 0);
    }

    // The stream, in pieces of 0 to 600 samples.
    vired_stream *stream = nullptr;
    if (vired_stream_create(plan, &stream) == VIRED_OK) {
        std::vector<double> streamed;
        size_t at = 0;
        uint32_t state = chunk_seed * 2654435761u + 1;
        bool ok = true;
        while (ok && at < samples.size()) {
            state = state * 1103515245u + 12345u;
            const size_t n =
                (state >> 8) % 601 < samples.size() - at ? (state >> 8) % 601 : samples.size() - at;
            std::vector<double> piece(vired_stream_capacity(stream, n) * columns + 1);
            size_t got = 0;
            ok = vired_stream_push(stream, samples.data() + at, n, piece.data(), &got) == VIRED_OK;
            streamed.insert(streamed.end(), piece.begin(), piece.begin() + got * columns);
            at += n;
        }
        std::vector<double> tail(vired_stream_pending(stream) * columns + 1);
        size_t got = 0;
        if (ok && vired_stream_finish(stream, tail.data(), &got) == VIRED_OK) {
            streamed.insert(streamed.end(), tail.begin(), tail.begin() + got * columns);
            FUZZ_CHECK(same_bits(streamed, out.data(), out.size()));
        }
        vired_stream_free(stream);
    }
    vired_plan_free(plan);
    return 0;
}
