#include "whisper.h"

#include <mutex>
#include <new>

#include "frame/frame_fft.h"
#include "frame/frame_framing.h"
#include "frame/frame_log.h"
#include "frame/frame_mel.h"
#include "frame/frame_window.h"
#include "transform.h"
#include "vec4.h"

namespace vired_detail {
namespace whisper {

namespace {

namespace fr = vired_detail::frame;

constexpr uint32_t kFft = 400;
constexpr uint32_t kHop = 160;
constexpr uint32_t kBins = kFft / 2 + 1;
constexpr double kMelFloor = 1e-10;

struct Plan {
    uint32_t mels = 0;
    double window[kFft];
    fr::RealPower power;
    HeapArray<double> filters;
    fr::FilterRuns bank;

    bool init(uint32_t n_mels)
    {
        mels = n_mels;
        fr::window_table(fr::Window::kHannPeriodic, kFft, 0.0, window);
        if (!power.init(kFft)) return false;
        filters.reset(alloc_array<double>(static_cast<uint64_t>(kBins) * mels));
        if (!filters) return false;
        fr::MelBank bank_spec;
        bank_spec.scale = fr::MelScale::kSlaney;
        bank_spec.triangle = fr::Triangle::kHertz;
        bank_spec.norm = fr::MelNorm::kSlaney;
        bank_spec.filters = mels;
        bank_spec.length = kFft;
        bank_spec.sample_rate = kSampleRate;
        bank_spec.low = 0.0;
        bank_spec.high = 8000.0;
        // Many filters over 201 bins leave some empty (all zero), as the
        // extractor's own bank does: not a refusal here.
        bank_spec.build(filters.get());
        return bank.init(filters.get(), kBins, mels);
    }
};

// Frame f's windowed samples packed into lane l of (re, im): sample 2i at
// re[4 i + l], 2i + 1 at im[4 i + l].
inline void pack(const Plan &p, const fr::Framing &framing, const float *x, uint64_t len, uint32_t f,
                 uint32_t l, double *scratch, double *re, double *im)
{
    const int64_t first = framing.start(f);
    const double *w = p.window;
    if (first >= 0 && static_cast<uint64_t>(first) + kFft <= len) {
        // Within the samples, the common case: read, window and pack in one pass.
        const float *s = x + first;
        for (uint32_t i = 0; i < kFft / 2; ++i) {
            re[4 * i + l] = static_cast<double>(s[2 * i]) * w[2 * i];
            im[4 * i + l] = static_cast<double>(s[2 * i + 1]) * w[2 * i + 1];
        }
        return;
    }
    if (first >= 0 && static_cast<uint64_t>(first) >= len &&
        static_cast<uint64_t>(first) + kFft <= kChunkSamples) {
        // Within the padding after the audio: zeros.
        for (uint32_t i = 0; i < kFft / 2; ++i) {
            re[4 * i + l] = 0.0;
            im[4 * i + l] = 0.0;
        }
        return;
    }
    // Near an edge: the reflected samples, zero past the audio up to 30 s.
    auto at = [x, len](uint64_t i) { return i < len ? static_cast<double>(x[i]) : 0.0; };
    framing.fill(f, kChunkSamples, at, scratch);
    for (uint32_t i = 0; i < kFft / 2; ++i) {
        re[4 * i + l] = scratch[2 * i] * w[2 * i];
        im[4 * i + l] = scratch[2 * i + 1] * w[2 * i + 1];
    }
}

// One chunk of `len` samples (zero past them up to 30 s) into out.
VIRED_KERNEL void chunk(const Plan &p, const float *x, uint64_t len, double *energy, double *scratch,
                        double *spectra, double *work, double *mel, float *out)
{
    fr::Framing framing;
    framing.window = kFft;
    framing.shift = kHop;
    framing.edges = fr::Edges::kPadded;
    framing.padding = fr::Padding::kReflect;
    const uint32_t mels = p.mels;
    const uint64_t cells = static_cast<uint64_t>(mels) * kFrames;
    double largest = kMelFloor;
    bool all_finite = true;
    double *re = work, *im = work + 2 * kFft;
    const v4d floor4 = {kMelFloor, kMelFloor, kMelFloor, kMelFloor};
    v4d largest4 = floor4;
    // The extractor's 3001st frame is dropped: 3000 frames, four at a time.
    for (uint32_t f = 0; f < kFrames; f += 4) {
        for (uint32_t l = 0; l < 4; ++l) pack(p, framing, x, len, f + l, l, scratch, re, im);
        all_finite = p.power.compute4_lanes(re, im, spectra, work + 4 * kFft) && all_finite;
        p.bank.apply4(spectra, mel);
        // Filter m's energies lie mel-major, frame after frame, so that the
        // logs below run over four frames' values at once.
        for (uint32_t m = 0; m < mels; ++m) {
            v4d v = load4(mel + 4 * static_cast<uint64_t>(m));
            v = v < floor4 ? floor4 : v;
            largest4 = v > largest4 ? v : largest4;
            store4(energy + static_cast<uint64_t>(m) * kFrames + f, v);
        }
    }
    for (int l = 0; l < 4; ++l) largest = largest4[l] > largest ? largest4[l] : largest;
    // The extractor's dot product of the filters with a bin that is not
    // finite is NaN in every filter (a zero weight times it is NaN), and a NaN
    // is the chunk's largest value to NumPy and the floor under every other:
    // the whole chunk is NaN. An energy that overflows makes it infinite.
    if (!all_finite || largest - largest != 0.0) {
        const float q = all_finite ? __builtin_inff() : __builtin_nanf("");
        for (uint64_t i = 0; i < cells; ++i) out[i] = q;
        return;
    }
    // log10 as the correctly rounded natural log times 1/ln 10 (the double
    // nearest), both rounded once: a fixed composition, the same on every
    // IEEE-754 machine, and monotone, so the chunk's largest value is the
    // largest energy's.
    constexpr double kInverseLn10 = 0.43429448190325176;
    const double low = crm::log(largest) * kInverseLn10 - 8.0;
    const v4d low4 = {low, low, low, low};
    crm::log_array(energy, energy, cells);
    for (uint64_t i = 0; i < cells; i += 4) {
        v4d v = load4(energy + i) * kInverseLn10;
        v = v < low4 ? low4 : v;
        const v4d scaled = (v + 4.0) / 4.0;
        typedef float v4f __attribute__((vector_size(16)));
        const v4f q = __builtin_convertvector(scaled, v4f);
        memcpy(out + i, &q, sizeof q);
    }
}

// The plan of each filter count, built on first use and kept: it is read,
// never written, by any number of calls at once.
const Plan *plan_of(uint32_t n_mels)
{
    static std::mutex lock;
    static const Plan *plans[kMaxMels + 1] = {};
    std::lock_guard<std::mutex> guard(lock);
    if (plans[n_mels] == nullptr) {
        Plan *p = new (std::nothrow) Plan;
        if (p == nullptr) return nullptr;
        if (!p->init(n_mels)) {
            delete p;
            return nullptr;
        }
        plans[n_mels] = p;
    }
    return plans[n_mels];
}

}  // namespace

int log_mel(const float *samples, size_t n, uint32_t n_mels, size_t chunks, float *out)
{
    if (n_mels == 0 || n_mels > kMaxMels) return kBadMels;
    const Plan *cached = plan_of(n_mels);
    if (cached == nullptr) return kNoMemory;
    const Plan &plan = *cached;
    HeapArray<double> energy(alloc_array<double>(static_cast<uint64_t>(kFrames) * n_mels));
    HeapArray<double> scratch(alloc_array<double>(kFft));
    HeapArray<double> mel(alloc_array<double>(4 * static_cast<uint64_t>(n_mels)));
    HeapArray<double> spectra(alloc_array<double>(4 * kBins));
    HeapArray<double> work(alloc_array<double>(4 * kFft + 4 * kFft));
    if (!energy || !scratch || !mel || !spectra || !work) return kNoMemory;
    for (size_t c = 0; c < chunks; ++c) {
        const uint64_t first = static_cast<uint64_t>(c) * kChunkSamples;
        const uint64_t len = first >= n ? 0 : (n - first < kChunkSamples ? n - first : kChunkSamples);
        chunk(plan, samples + (len != 0 ? first : 0), len, energy.get(), scratch.get(), spectra.get(),
              work.get(), mel.get(), out + static_cast<uint64_t>(c) * n_mels * kFrames);
    }
    return kOk;
}

}  // namespace whisper
}  // namespace vired_detail
