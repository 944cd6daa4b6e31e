// Fuzz target: the Kaldi-compatible plans (vired/vired_kaldi.h) over
// arbitrary options and samples.
//
// Input: a 96-byte header, then the samples (16-bit little-endian integers,
// or doubles when flag bit 9 is set):
//   0 sample_frequency   8 frame_length_ms  16 frame_shift_ms  24 preemph_coeff
//  32 low_freq          40 high_freq        48 energy_floor    56 cepstral_lifter
//  64 dither            72 blackman_coeff   (doubles)
//  80 num_mel_bins (u16) 82 num_ceps (u16)  84 window_type (u8)
//  85 flags: bit 0 MFCC, 1 remove_dc_offset, 2 round_to_power_of_two,
//     3 snip_edges, 4 use_energy, 5 raw_energy, 6 htk_compat, 7 use_log_fbank
//  86 flags: bit 0 use_power, bit 1 the samples are doubles
//  87 dither_seed (u64); 95 unused
//
// Checks: a refusal is a known status with a sentence, and an option's
// refusal names an option; a plan gives the rows and columns it promises;
// int16 samples give the bits of the same values as doubles, and finite
// features (the logs are floored) for options of a sane size; the same call gives the same bits twice
// (dither included). Each sanitizer report is a finding.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <vector>

#include "fuzz_common.h"
#include "vired/vired_kaldi.h"

namespace {

template <typename T>
T field(const uint8_t *data, size_t offset)
{
    T value;
    memcpy(&value, data + offset, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kHeader = 96;
    if (size < kHeader) return 0;
    const uint8_t flags = data[85], more = data[86];
    vired_kaldi_options o;
    vired_kaldi_options_init(&o, (flags & 1) ? VIRED_KALDI_MFCC : VIRED_KALDI_FBANK);
    o.sample_frequency = field<double>(data, 0);
    o.frame_length_ms = field<double>(data, 8);
    o.frame_shift_ms = field<double>(data, 16);
    o.preemph_coeff = field<double>(data, 24);
    o.low_freq = field<double>(data, 32);
    o.high_freq = field<double>(data, 40);
    o.energy_floor = field<double>(data, 48);
    o.cepstral_lifter = field<double>(data, 56);
    o.dither = field<double>(data, 64);
    o.blackman_coeff = field<double>(data, 72);
    o.num_mel_bins = field<uint16_t>(data, 80);
    o.num_ceps = field<uint16_t>(data, 82);
    o.window_type = data[84];
    o.remove_dc_offset = (flags >> 1) & 1;
    o.round_to_power_of_two = (flags >> 2) & 1;
    o.snip_edges = (flags >> 3) & 1;
    o.use_energy = (flags >> 4) & 1;
    o.raw_energy = (flags >> 5) & 1;
    o.htk_compat = (flags >> 6) & 1;
    o.use_log_fbank = (flags >> 7) & 1;
    o.use_power = more & 1;
    o.dither_seed = field<uint64_t>(data, 87);

    std::vector<double> samples;
    std::vector<int16_t> pcm;
    if (more & 2) {
        samples.resize((size - kHeader) / 8);
        if (!samples.empty()) memcpy(samples.data(), data + kHeader, samples.size() * 8);
    } else {
        for (size_t i = kHeader; i + 1 < size; i += 2) {
            pcm.push_back(static_cast<int16_t>(data[i] | data[i + 1] << 8));
            samples.push_back(pcm.back());
        }
    }

    // The budget: frames of up to 8192 samples (a transform of up to 16384,
    // a direct DFT of up to 2048), and bins and frames that keep a run short.
    const double window = o.sample_frequency * 0.001 * o.frame_length_ms;
    const double shift = o.sample_frequency * 0.001 * o.frame_shift_ms;
    if (std::isfinite(window) && window >= 2.0) {
        if (window > 8192.0) return -1;
        const double length = o.round_to_power_of_two ? std::exp2(std::ceil(std::log2(window))) : window;
        const uint64_t whole = static_cast<uint64_t>(window);
        const bool direct = (whole & (whole - 1)) != 0 && !o.round_to_power_of_two;
        if (direct && window > 2048.0) return -1;
        if (static_cast<double>(o.num_mel_bins) * length > 4e6) return -1;
        const double frames =
            std::isfinite(shift) && shift >= 1.0 ? static_cast<double>(samples.size()) / shift + 1 : 0;
        const double per_frame =
            direct ? window * window : 16.0 * length + o.num_mel_bins + o.num_ceps * o.num_mel_bins;
        if (frames * per_frame > 2e7) return -1;
    }

    vired_kaldi_plan *plan = nullptr;
    const int status = vired_kaldi_plan_create(&o, &plan);
    if (status != VIRED_KALDI_OK) {
        FUZZ_CHECK(plan == nullptr);
        FUZZ_CHECK(status > 0 && status < VIRED_KALDI_STATUS_COUNT);
        FUZZ_CHECK(strcmp(vired_kaldi_strerror(status), "unknown status") != 0);
        FUZZ_CHECK(status == VIRED_KALDI_E_NO_MEMORY || vired_kaldi_status_option(status)[0] != '\0');
        return 0;
    }
    const size_t rows = vired_kaldi_plan_frames(plan, samples.size());
    const size_t columns = vired_kaldi_plan_columns(plan);
    FUZZ_CHECK(columns ==
               (o.kind == VIRED_KALDI_MFCC ? o.num_ceps : o.num_mel_bins + (o.use_energy ? 1u : 0u)));
    const uint32_t w = vired_kaldi_plan_window(plan), s = vired_kaldi_plan_shift(plan);
    if (o.snip_edges) {
        FUZZ_CHECK(rows == (samples.size() < w ? 0 : 1 + (samples.size() - w) / s));
    } else {
        FUZZ_CHECK(rows == (samples.size() + s / 2) / s);
    }

    std::vector<double> out(rows * columns + 1), again(rows * columns + 1);
    FUZZ_CHECK(vired_kaldi_plan_compute(plan, samples.data(), samples.size(), out.data()) == VIRED_KALDI_OK);
    FUZZ_CHECK(vired_kaldi_plan_compute(plan, samples.data(), samples.size(), again.data()) ==
               VIRED_KALDI_OK);
    FUZZ_CHECK(memcmp(out.data(), again.data(), out.size() * sizeof(double)) == 0);
    if (!pcm.empty()) {
        std::fill(again.begin(), again.end(), 0.0);
        FUZZ_CHECK(vired_kaldi_plan_compute_as(plan, pcm.data(), VIRED_KALDI_INT16, pcm.size(),
                                               again.data()) == VIRED_KALDI_OK);
        FUZZ_CHECK(memcmp(out.data(), again.data(), out.size() * sizeof(double)) == 0);
        // Noise, lifter or window factors beyond any real use may overflow.
        if (o.dither <= 1e6 && o.cepstral_lifter <= 1e6 && std::fabs(o.blackman_coeff) <= 1e6) {
            for (size_t i = 0; i < rows * columns; ++i) FUZZ_CHECK(std::isfinite(out[i]));
        }
    }
    vired_kaldi_plan_free(plan);
    return 0;
}
