/*
 * Builds triangular mel filter banks as dense bin-major matrices, then packs a bank into
 * per-filter runs that are applied to four frames at once. MelBank::build converts the frequency
 * limits to mel, spaces the filter edges evenly there and weights the bins in mel, in hertz or by
 * bin number. It writes only bins inside a filter, so the rest keep the zeros they started with.
 * FilterRuns::init copies the non-zero spans out, after which the dense matrix is no longer
 * needed; apply4 reads that copy and needs an init that returned true.
 */
#include "frame_mel.h"

#include <math.h>

#include "crmath.h"
#include "vec4.h"

namespace vired_detail {
namespace frame {

namespace crm = vired_detail::crm;

namespace {
// The Slaney scale: 200/3 Hz per mel up to 1 kHz (mel 15), then 27 mels per
// factor 6.4.
constexpr double kSlaneyBreakHz = 1000.0;
constexpr double kSlaneyBreakMel = 15.0;
}  // namespace

double hz_to_mel(MelScale scale, double hz)
{
    switch (scale) {
    case MelScale::kHtk: return 2595.0 * crm::log10(1.0 + hz / 700.0);
    case MelScale::kKaldi: return 1127.0 * crm::log(1.0 + hz / 700.0);
    default:
        if (hz < kSlaneyBreakHz) return 3.0 * hz / 200.0;
        // Both pieces give 15 at 1000 Hz, where the logarithm is 0. 500 Hz gives 7.5 from the
        // linear piece and 6400 Hz about 42 from this one.
        return kSlaneyBreakMel + crm::log(hz / kSlaneyBreakHz) * (27.0 / crm::log(6.4));
    }
}

// Inverts hz_to_mel up to rounding, so that edges spaced evenly in mel can be placed in hertz.
double mel_to_hz(MelScale scale, double mel)
{
    switch (scale) {
    case MelScale::kHtk: return 700.0 * (crm::exp10(mel / 2595.0) - 1.0);
    // e^(mel / 1127) as 10^(mel / (1127 ln 10)): the argument rounded once more.
    case MelScale::kKaldi: return 700.0 * (crm::exp10(mel / 1127.0 * 0.43429448190325176) - 1.0);
    default:
        if (mel < kSlaneyBreakMel) return 200.0 * mel / 3.0;
        // 1000 e^((mel - 15) ln 6.4 / 27) = 1000 * 6.4^((mel - 15) / 27).
        return kSlaneyBreakHz * crm::pow(6.4, (mel - kSlaneyBreakMel) / 27.0);
    }
}

namespace {

// The nearest bin to x bins, halves up; 0 for a negative x, and for NaN,
// infinities and values past the 64-bit range, as the design's rounding
// gives them (its low 32 bits otherwise).
uint32_t nearest_bin(double x)
{
    if (x < 0.0) return 0;
    const double r = floor(x + 0.5);
    // The negated comparison also catches NaN. It must come before the cast, because converting a
    // double outside the int64_t range is undefined.
    if (!(r < 9223372036854775808.0)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(r));
}

}  // namespace

bool MelBank::build(double *w, uint32_t *empty) const
{
    const double mel_low = hz_to_mel(scale, low);
    const double mel_high = hz_to_mel(scale, high);
    // Neighbouring triangles share edges, so n filters need n + 2 edges and n + 1 steps: 3 filters
    // from mel 0 to 400 step by 100.
    const double delta = (mel_high - mel_low) / static_cast<double>(filters + 1);
    const double bin_width = sample_rate / static_cast<double>(length);
    const uint32_t rows = length / 2 + 1;
    const uint64_t fbs = filters;
    uint32_t without = 0;
    if (triangle == Triangle::kBins) {
        // Filter k spans edges k .. k + 2, each edge mel_low + e delta in Hz
        // divided by the bin width and rounded.
        auto bin_of = [&](uint64_t e) {
            // Signed, because the writing loop takes differences such as at - right, which are
            // negative and would wrap in an unsigned type.
            return static_cast<int64_t>(
                nearest_bin(mel_to_hz(scale, static_cast<double>(e) * delta + mel_low) / bin_width));
        };
        const int64_t top = length / 2;
        // Refused before anything is written: a weight past the Nyquist bin.
        for (uint64_t k = 0; k < fbs; ++k) {
            // Rehearses the writing loop below: highest is the last bin filter k would write, and
            // cursor follows at. Edges 3, 5, 9 put the peak on bin 5 and the falling side on 6 to
            // 8, so highest is 8; three equal edges leave it at -1. Both loops must change
            // together, or this check no longer bounds the writes.
            const int64_t left = bin_of(k), centre = bin_of(k + 1), right = bin_of(k + 2);
            int64_t highest = -1;
            int64_t cursor = left + 1;
            if (left < centre) {
                highest = centre;
                cursor = centre + 1;
            }
            if (right - 1 >= cursor) highest = right - 1;
            if (highest > top) return false;
        }
        for (uint64_t k = 0; k < fbs; ++k) {
            const int64_t left = bin_of(k), centre = bin_of(k + 1), right = bin_of(k + 2);
            const double height =
                norm == MelNorm::kSlaney ? 2.0 / (static_cast<double>(right - left) * bin_width) : 1.0;
            // Each weight is a bin distance times a slope divided out first.
            int64_t at = left + 1;
            bool any = false;
            const double rising = centre != left ? height / static_cast<double>(centre - left) : 0.0;
            for (; at < centre; ++at) {
                const double v = static_cast<double>(at - left) * rising;
                w[static_cast<uint64_t>(at) * fbs + k] = v;
                any = any || v > 0.0;
            }
            // Stepping past the centre keeps the falling loop from overwriting the peak. When left
            // equals centre no peak is written, and the falling side starts at left + 1.
            if (left < centre) {
                w[static_cast<uint64_t>(centre) * fbs + k] = height;
                any = any || height > 0.0;
                at = centre + 1;
            }
            // Slope and distance are both negative here, so the weight comes out positive: edges
            // 3, 5, 9 with height 1 give a slope of -0.25, and bin 6 gets -3 * -0.25 = 0.75.
            const double falling = centre != right ? height / static_cast<double>(centre - right) : 0.0;
            for (; at < right; ++at) {
                const double v = static_cast<double>(at - right) * falling;
                w[static_cast<uint64_t>(at) * fbs + k] = v;
                any = any || v > 0.0;
            }
            if (!any) ++without;
        }
        if (empty != nullptr) *empty = without;
        return true;
    }
    // Filter b spans edges b and b + 2 with its peak at b + 1.
    for (uint32_t b = 0; b < filters; ++b) {
        bool any = false;
        if (triangle == Triangle::kMel) {
            const double left = mel_low + static_cast<double>(b) * delta;
            const double centre = mel_low + static_cast<double>(b + 1) * delta;
            const double right = mel_low + static_cast<double>(b + 2) * delta;
            for (uint32_t i = 0; i < length / 2; ++i) {
                const double mel = hz_to_mel(scale, bin_width * static_cast<double>(i));
                if (mel > left && mel < right) {
                    // The strict edge tests keep the chosen divisor above zero: a mel past left
                    // and up to centre implies centre > left, and likewise on the other side.
                    const double weight =
                        mel <= centre ? (mel - left) / (centre - left) : (right - mel) / (right - centre);
                    w[static_cast<uint64_t>(i) * filters + b] = weight;
                    if (weight > 0.0) any = true;
                }
            }
        } else {
            // The last edge is the high one itself, as NumPy's linspace ends.
            auto edge_mel = [&](uint32_t k) {
                return k == filters + 1 ? mel_high : mel_low + static_cast<double>(k) * delta;
            };
            const double f0 = mel_to_hz(scale, edge_mel(b));
            const double f1 = mel_to_hz(scale, edge_mel(b + 1));
            const double f2 = mel_to_hz(scale, edge_mel(b + 2));
            const double scale_by = norm == MelNorm::kSlaney ? 2.0 / (f2 - f0) : 1.0;
            for (uint32_t i = 0; i < rows; ++i) {
                const double hz = bin_width * static_cast<double>(i);
                const double rising = (hz - f0) / (f1 - f0);
                const double falling = (f2 - hz) / (f2 - f1);
                // The smaller ratio is positive only between f0 and f2. With edges 100, 200, 400,
                // a bin at 300 Hz has rising 2 and falling 0.5, so it takes 0.5.
                const double t = rising < falling ? rising : falling;
                if (t > 0.0) {
                    w[static_cast<uint64_t>(i) * filters + b] = t * scale_by;
                    any = true;
                }
            }
        }
        if (!any) ++without;
    }
    if (empty != nullptr) *empty = without;
    return true;
}

bool FilterRuns::init(const double *w, uint32_t rows, uint32_t filters)
{
    filters_ = filters;
    first_.reset(alloc_array<uint32_t>(filters));
    count_.reset(alloc_array<uint32_t>(filters));
    at_.reset(alloc_array<uint64_t>(filters));
    if (!first_ || !count_ || !at_) return false;
    uint64_t total = 0;
    for (uint32_t m = 0; m < filters; ++m) {
        // rows is never a valid bin, so first == rows means that no non-zero weight has been found
        // yet.
        uint32_t first = rows, last = 0;
        for (uint32_t k = 0; k < rows; ++k) {
            if (w[static_cast<uint64_t>(k) * filters + m] != 0.0) {
                if (first == rows) first = k;
                last = k;
            }
        }
        // An empty filter gets a run of length 0, for which apply4 stores zero energies. A column
        // 0, 0, 0.5, 0, 1, 0 gives first 2 and count 3, the inner zero included.
        first_[m] = first == rows ? 0 : first;
        count_[m] = first == rows ? 0 : last - first + 1;
        at_[m] = total;
        total += count_[m];
    }
    weights_.reset(alloc_array<double>(total));
    if (!weights_) return false;
    for (uint32_t m = 0; m < filters; ++m) {
        for (uint32_t i = 0; i < count_[m]; ++i) {
            weights_[at_[m] + i] = w[static_cast<uint64_t>(first_[m] + i) * filters + m];
        }
    }
    return true;
}

namespace {

VIRED_KERNEL void runs4(uint32_t filters, const uint32_t *first, const uint32_t *count, const uint64_t *at,
                        const double *weights, const double *power, double *energy)
{
    for (uint32_t m = 0; m < filters; ++m) {
        const double *wm = weights + at[m];
        // Four frames are interleaved per bin, so a run starting at bin 2 begins at power[8], and
        // each load takes one bin of all four frames.
        const double *pm = power + 4 * static_cast<uint64_t>(first[m]);
        v4d acc = {0.0, 0.0, 0.0, 0.0};
        for (uint32_t i = 0; i < count[m]; ++i) acc += wm[i] * load4(pm + 4 * static_cast<uint64_t>(i));
        store4(energy + 4 * static_cast<uint64_t>(m), acc);
    }
}

}  // namespace

void FilterRuns::apply4(const double *power, double *energy) const
{
    runs4(filters_, first_.get(), count_.get(), at_.get(), weights_.get(), power, energy);
}

}  // namespace frame
}  // namespace vired_detail
