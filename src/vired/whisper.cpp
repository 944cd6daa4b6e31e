#include "whisper.h"

#include <mutex>
#include <new>

#include "frame/frame_fft.h"
#include "frame/frame_framing.h"
#include "frame/frame_log.h"
#include "frame/frame_mel.h"
#include "frame/frame_window.h"
#include "frame_kernels.h"
#include "transform.h"

namespace vired_detail {
namespace whisper {

namespace {

namespace fr = vired_detail::frame;

constexpr uint32_t kFft = 400;
constexpr uint32_t kHop = 160;
constexpr uint32_t kBins = kFft / 2 + 1;
constexpr double kMelFloor = 1e-10;
// Values below the chunk's largest minus 8 (in log10) are raised to it: an
// energy below the largest times 10^-8 needs no log of its own. The margin
// keeps those near the line to the exact comparison.
constexpr double kBelowRange = 1e-8 * (1.0 - 1e-6);

struct Plan {
    uint32_t mels = 0;
    double window[kFft];
    fr::RealPower power;
    HeapArray<double> filters;
    SparseFilters bank;
    fr::Log10Table log10;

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
        log10.init();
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
                        double *spectra, double *work, float *out)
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
    // The extractor's 3001st frame is dropped: 3000 frames, four at a time.
    for (uint32_t f = 0; f < kFrames; f += 4) {
        double *pw[4];
        for (uint32_t l = 0; l < 4; ++l) {
            pack(p, framing, x, len, f + l, l, scratch, re, im);
            pw[l] = spectra + static_cast<uint64_t>(l) * kBins;
        }
        all_finite = p.power.compute4_packed(re, im, pw, work + 4 * kFft) && all_finite;
        for (uint32_t l = 0; l < 4; ++l) {
            double *e = energy + static_cast<uint64_t>(f + l) * mels;
            p.bank.apply(pw[l], true, e);
            for (uint32_t m = 0; m < mels; ++m) {
                const double v = e[m] < kMelFloor ? kMelFloor : e[m];
                e[m] = v;
                largest = v > largest ? v : largest;
            }
        }
    }
    // The extractor's dot product of the filters with a bin that is not
    // finite is NaN in every filter (a zero weight times it is NaN), and a NaN
    // is the chunk's largest value to NumPy and the floor under every other:
    // the whole chunk is NaN. An energy that overflows makes it infinite.
    if (!all_finite || largest - largest != 0.0) {
        const float q = all_finite ? __builtin_inff() : __builtin_nanf("");
        for (uint64_t i = 0; i < cells; ++i) out[i] = q;
        return;
    }
    const double top = p.log10(largest);
    const double low = top - 8.0;
    const double small = largest * kBelowRange;
    for (uint32_t f = 0; f < kFrames; ++f) {
        const double *e = energy + static_cast<uint64_t>(f) * mels;
        for (uint32_t m = 0; m < mels; ++m) {
            double v = e[m];
            v = v < small ? low : p.log10(v);
            if (v < low) v = low;
            out[static_cast<uint64_t>(m) * kFrames + f] = static_cast<float>((v + 4.0) / 4.0);
        }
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
    HeapArray<double> spectra(alloc_array<double>(4 * kBins));
    HeapArray<double> work(alloc_array<double>(4 * kFft + 4 * kFft));
    if (!energy || !scratch || !spectra || !work) return kNoMemory;
    for (size_t c = 0; c < chunks; ++c) {
        const uint64_t first = static_cast<uint64_t>(c) * kChunkSamples;
        const uint64_t len = first >= n ? 0 : (n - first < kChunkSamples ? n - first : kChunkSamples);
        chunk(plan, samples + (len != 0 ? first : 0), len, energy.get(), scratch.get(), spectra.get(),
              work.get(), out + static_cast<uint64_t>(c) * n_mels * kFrames);
    }
    return kOk;
}

}  // namespace whisper
}  // namespace vired_detail
