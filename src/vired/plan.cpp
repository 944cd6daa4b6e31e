// Plans: the parameters checked once, every table built once, and the frame
// loop shared by every entry (arrays of three sample formats, WAVE files read
// window by window, streams). A plan is never written after it is built, so
// any number of threads may compute with it at once; each call has working
// buffers of its own.
//
// Every value is formed by the same operations, in the same order, as the
// design's driver forms it; the design's entries are this code with their own
// rules on the parameters and outputs.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <type_traits>
#include <utility>

#include "cwave_stream.h"
#include "plan_impl.h"
#include "crmath.h"
#include "vired_func.h"

namespace vired_detail {
namespace {

constexpr double kEnergyFloor = 1e-5;
constexpr uint64_t kMaxCount32 = UINT32_MAX;

bool is_power_of_two_from_2(uint32_t n) { return n >= 2 && (n & (n - 1)) == 0; }

// A count derived from seconds x rate: the product must be a number in
// [0, 2^32) to mean anything as a 32-bit count.
bool is_count(double product) { return product >= 0.0 && product < 4294967296.0; }

}  // namespace

int resolve(const vired_params &given, Rules rules, Layout *layout)
{
    vired_params p = given;
    const bool plan = rules == Rules::kPlan;
    const double nyquist = 0.5 * static_cast<double>(p.sample_rate);

    if (plan) {
        if (p.sample_rate == 0) return VIRED_E_RATE;
        if (p.kind != VIRED_KIND_MFCC && p.kind != VIRED_KIND_FBANK) return VIRED_E_KIND;
        if (p.filters == 0) return VIRED_E_FILTERS;
        if (p.kind == VIRED_KIND_MFCC && (p.coefficients == 0 || p.coefficients > p.filters)) {
            return VIRED_E_COEFFICIENTS;
        }
        if (!isfinite(p.lower) || p.lower < 0.0 || !isfinite(p.upper) || p.upper < 0.0) return VIRED_E_EDGES;
        if (p.upper == 0.0) p.upper = nyquist;
        if (p.upper > nyquist) return VIRED_E_UPPER_ABOVE_NYQUIST;
        if (!(p.lower < p.upper)) return VIRED_E_EDGES;
        if (!isfinite(p.emphasis)) return VIRED_E_EMPHASIS;
    } else if (p.upper > nyquist) {
        return VIRED_FAILURE;
    }

    const double length_product = p.window_length * static_cast<double>(p.sample_rate);
    const double shift_product = p.window_shift * static_cast<double>(p.sample_rate);
    if (!is_count(length_product)) return plan ? VIRED_E_WINDOW_LENGTH : VIRED_FAILURE;
    if (!is_count(shift_product)) return plan ? VIRED_E_WINDOW_SHIFT : VIRED_FAILURE;
    // Rounded down, never to nearest: 0.7 s at 22050 Hz is 15434.999999999998.
    const uint32_t frame_length = static_cast<uint32_t>(floor(length_product));
    const uint32_t frame_shift = static_cast<uint32_t>(floor(shift_product));
    if (plan) {
        // Emphasis reads position frame_length - 1 and the window divides by
        // frame_length - 1: a frame needs at least two samples.
        if (frame_length < 2) return VIRED_E_WINDOW_TOO_SHORT;
        if (frame_shift == 0) return VIRED_E_WINDOW_SHIFT;
        if (p.fft_order == 0) {
            uint64_t order = 2;
            while (order < frame_length) order *= 2;
            if (order > (1u << 31)) return VIRED_E_FFT_ORDER;
            p.fft_order = static_cast<uint32_t>(order);
        }
    }
    if (!is_power_of_two_from_2(p.fft_order)) return plan ? VIRED_E_FFT_ORDER : VIRED_FAILURE;
    if (!plan && p.filters == 0) return VIRED_FAILURE;
    const uint32_t filters_n = p.fft_order / 2 + 1;
    const uint32_t dct_rows = plan && p.kind == VIRED_KIND_FBANK ? 0 : p.coefficients;
    if (static_cast<uint64_t>(filters_n) * p.filters > kMaxCount32 ||
        static_cast<uint64_t>(dct_rows) * p.filters > kMaxCount32) {
        return plan ? VIRED_E_TABLES_TOO_LARGE : VIRED_FAILURE;
    }
    if (!plan) p.kind = VIRED_KIND_MFCC;

    layout->params = p;
    layout->frame_length = frame_length;
    layout->frame_shift = frame_shift;
    layout->half = p.fft_order / 2;
    layout->filters_n = filters_n;
    // Only the first fft_order conditioned samples reach the spectrum; the
    // rest of a longer window matters only through its last raw sample,
    // which the emphasis carries into the next frame.
    layout->transformed = frame_length < p.fft_order ? frame_length : p.fft_order;
    layout->columns = p.kind == VIRED_KIND_FBANK ? p.filters : p.coefficients;
    // Blocks keep a window and a transform per lane; past this size the
    // plain loop's one of each is kept, so that a call's memory stays that
    // of one frame for very long windows.
    constexpr uint32_t kLongestBlockWindow = 16384;
    layout->lanes = frame_length <= kLongestBlockWindow && p.fft_order <= kLongestBlockWindow
                        ? block_lanes_requested(p.fft_order)
                        : 1;
    return VIRED_OK;
}

Footprint footprint(const Layout &layout)
{
    const uint64_t n = layout.params.fft_order;
    const uint64_t fbs = layout.params.filters;
    const uint64_t dct = layout.params.kind == VIRED_KIND_FBANK ? 0 : layout.params.coefficients;
    const uint64_t d = sizeof(double);
    Footprint f;
    // The runs hold four lanes per group of filters over the bins its
    // filters cover: about six weights per bin for mel filters, never more
    // than the dense bank padded to whole groups.
    const uint64_t lanes = (fbs + 3) / 4 * 4;
    f.filter_bank = d * (layout.filters_n * fbs + layout.filters_n * (lanes < 8 ? lanes : 8));
    f.dct = d * (dct * fbs + (dct + 15) / 16 * 16 * fbs);
    f.tables = d * ((n - n / 4 + 1) + (n / 2 - n / 8 + 1) + layout.frame_length + 3 * n) + sizeof(vired_plan);
    f.call = d * (2 * n + layout.filters_n + fbs + layout.frame_length) + uint64_t{4096} * 4;
    if (layout.lanes > 1) {
        // The blocks' tables (bin positions, padded DCT rows) and, per call,
        // a transform, a spectrum, the energies and a window per lane.
        f.tables += d * (n / 2 + (dct + 8) * fbs);
        f.call += d * ((n + layout.filters_n + fbs + layout.frame_length) * layout.lanes + 3 * kBlockGap +
                       kBlockAlign);
    }
    return f;
}

uint64_t table_bytes(const Layout &layout)
{
    const Footprint f = footprint(layout);
    return f.filter_bank + f.dct + f.tables;
}

uint64_t call_bytes(const Layout &layout) { return footprint(layout).call; }

bool Workspace::init(const Layout &layout)
{
    packed.reset(alloc_array<double>(2 * static_cast<uint64_t>(layout.half)));
    bins.reset(alloc_array<double>(2 * static_cast<uint64_t>(layout.half)));
    power.reset(alloc_array<double>(layout.filters_n));
    logsp.reset(alloc_array<double>(layout.params.filters));
    if (!packed || !bins || !power || !logsp) return false;
    if (layout.lanes <= 1) return true;
    // Both are written before they are read: no need to clear them.
    const uint64_t block_doubles = block_work_doubles(layout.half, layout.params.filters, layout.lanes);
    const uint64_t slot_doubles = static_cast<uint64_t>(layout.frame_length) * layout.lanes;
    if (block_doubles > SIZE_MAX / sizeof(double) || slot_doubles > SIZE_MAX / sizeof(double)) return false;
    block.reset(static_cast<double *>(malloc(static_cast<size_t>(block_doubles) * sizeof(double))));
    slots.reset(static_cast<double *>(malloc(static_cast<size_t>(slot_doubles) * sizeof(double))));
    return block && slots;
}

// Any source: each window copied into a slot of its own as the source gives it.
bool WindowSource::windows(uint64_t start, uint32_t shift, uint32_t count, uint32_t frame_length,
                           double *slots, const double **out)
{
    for (uint32_t k = 0; k < count; ++k) {
        const double *w = window(start + static_cast<uint64_t>(k) * shift);
        if (w == nullptr) return false;
        double *slot = slots + static_cast<uint64_t>(k) * frame_length;
        memcpy(slot, w, static_cast<size_t>(frame_length) * sizeof(double));
        out[k] = slot;
    }
    return true;
}

int build_bank(vired_plan *plan)
{
    const vired_params &p = plan->layout.params;
    plan->filter_runs.reset(alloc_array<FilterRun>(p.filters));
    if (!plan->filter_runs) return VIRED_E_NO_MEMORY;
    plan->filters.reset(
        mel_filter_bank(p.fft_order, p.filters, p.sample_rate, p.upper, p.lower, plan->filter_runs.get()));
    if (!plan->filters) return VIRED_E_NO_MEMORY;
    if (p.kind == VIRED_KIND_MFCC) {
        plan->s2dct.reset(_create_dct_matrix(p.coefficients, p.filters));
        if (!plan->s2dct) return VIRED_E_NO_MEMORY;
    }
    return VIRED_OK;
}

int build_frame_tables(vired_plan *plan)
{
    const Layout &l = plan->layout;
    const vired_params &p = l.params;
    plan->sin_table_full.reset(_precompute_sin_table(p.fft_order));
    if (plan->sin_table_full)
        plan->sin_table_half.reset(half_sin_table(plan->sin_table_full.get(), p.fft_order));
    plan->hamming.reset(_precompute_hamming(l.frame_length));
    if (!plan->sin_table_full || !plan->sin_table_half || !plan->hamming) return VIRED_E_NO_MEMORY;
    if (l.lanes > 1) {
        // Blocks of frames, one per vector lane: the plain loop's kernels are not needed.
        BlockTables t;
        t.fft_order = p.fft_order;
        t.sin_table_full = plan->sin_table_full.get();
        t.sin_table_half = plan->sin_table_half.get();
        t.hamming = plan->hamming.get();
        t.frame_length = l.frame_length;
        t.emphasis_factor = p.emphasis;
        t.filters = plan->filters.get();
        t.filter_bank_size = p.filters;
        t.runs = plan->filter_runs.get();
        t.s2dct = plan->s2dct.get();
        t.mfcc_size = p.kind == VIRED_KIND_MFCC ? p.coefficients : 0;
        t.log_energies = p.kind == VIRED_KIND_FBANK;
        if (!plan->blocks.init(t, l.lanes)) return VIRED_E_NO_MEMORY;
    }
    // The plain loop's kernels too: a block of one or two frames costs as
    // much as a full one, so a stream's frame at a time, and a call's last
    // frame or two, run there.
    if (!plan->spectrum.init(p.fft_order, plan->sin_table_full.get(), plan->sin_table_half.get()) ||
        !plan->filter_bank.init(plan->filters.get(), l.filters_n, p.filters, plan->filter_runs.get())) {
        return VIRED_E_NO_MEMORY;
    }
    if (p.kind == VIRED_KIND_MFCC && !plan->cepstrum.init(plan->s2dct.get(), p.coefficients, p.filters)) {
        return VIRED_E_NO_MEMORY;
    }
    return VIRED_OK;
}

namespace {

// Blocks of consecutive frames, one frame per vector lane, the tail block
// shorter; the emphasis carries the last raw sample of each window on.
int run_blocks(const vired_plan &plan, Workspace &work, WindowSource &source, uint64_t first, uint64_t count,
               double *prior, double *out)
{
    const Layout &l = plan.layout;
    const uint32_t lanes = plan.blocks.lanes();
    double carried = *prior;
    const double *windows[8];
    for (uint64_t f = first; f < first + count; f += lanes) {
        const uint32_t n = first + count - f < lanes ? static_cast<uint32_t>(first + count - f) : lanes;
        if (!source.windows(f * l.frame_shift, l.frame_shift, n, l.frame_length, work.slots.get(), windows)) {
            return VIRED_E_READ;
        }
        plan.blocks.compute(windows, n, carried, out + (f - first) * l.columns, work.block.get());
        carried = windows[n - 1][l.frame_length - 1];
    }
    *prior = carried;
    return VIRED_OK;
}

// Frame after frame, with the plain loop's kernels.
int run_plain(const vired_plan &plan, Workspace &work, WindowSource &source, uint64_t first, uint64_t count,
              double *prior, double *out)
{
    const Layout &l = plan.layout;
    const uint32_t fbs = l.params.filters;
    const bool cepstra = l.params.kind == VIRED_KIND_MFCC;
    double *const re = work.packed.get();
    double *const im = re + l.half;
    double *const logsp = work.logsp.get();
    double carried = *prior;
    for (uint64_t f = first; f < first + count; ++f) {
        const double *samples = source.window(f * l.frame_shift);
        if (samples == nullptr) return VIRED_E_READ;
        condition_frame(samples, l.transformed, carried, l.params.emphasis, plan.hamming.get(), l.half, re,
                        im);
        carried = samples[l.frame_length - 1];
        const bool finite = plan.spectrum.compute(re, im, work.power.get(), work.bins.get());

        // Filter energies, floored; the strict comparison lets a NaN energy
        // through as NaN.
        plan.filter_bank.apply(work.power.get(), finite, logsp);
        for (uint32_t j = 0; j < fbs; ++j) {
            if (logsp[j] < kEnergyFloor) logsp[j] = kEnergyFloor;
        }
        crm::log_array(logsp, logsp, fbs);
        double *const row = out + (f - first) * l.columns;
        if (cepstra) {
            plan.cepstrum.apply(logsp, row);
        } else {
            memcpy(row, logsp, static_cast<size_t>(fbs) * sizeof(double));
        }
        settle_nans(row, l.columns);
    }
    *prior = carried;
    return VIRED_OK;
}

}  // namespace

int run_frames(const vired_plan &plan, Workspace &work, WindowSource &source, uint64_t first, uint64_t count,
               double *prior, double *out)
{
    const uint32_t lanes = plan.blocks.lanes();
    if (lanes <= 1) return run_plain(plan, work, source, first, count, prior, out);
    // Full blocks and a tail of three frames or more in lanes; a tail of one
    // or two frames is cheaper frame by frame. Both give the same bits.
    const uint64_t tail = count % lanes;
    const uint64_t blocked = tail <= 2 ? count - tail : count;
    if (blocked > 0) {
        const int status = run_blocks(plan, work, source, first, blocked, prior, out);
        if (status != VIRED_OK) return status;
    }
    if (blocked == count) return VIRED_OK;
    return run_plain(plan, work, source, first + blocked, count - blocked, prior,
                     out + blocked * plan.layout.columns);
}

namespace {

// Samples in memory, of any of the three formats. Window starts count from
// the signal's start; `base` is the signal index of data[0], `end` the index
// one past the last sample held. A double window that lies wholly inside is
// read in place; any other is converted (or copied) into a buffer of its own,
// zero past the end.
template <typename T>
class MemorySource final : public WindowSource {
public:
    MemorySource(const T *data, uint64_t base, uint64_t end, uint32_t frame_length)
        : data_(data), base_(base), end_(end), frame_length_(frame_length)
    {
    }

    bool init()
    {
        buffer_.reset(alloc_array<double>(frame_length_));
        return buffer_ != nullptr;
    }

    const double *window(uint64_t start) override
    {
        const uint64_t stop = start + frame_length_ < end_ ? start + frame_length_ : end_;
        const T *from = data_ + (start - base_);
        if constexpr (std::is_same_v<T, double>) {
            if (stop - start == frame_length_) return from;
        }
        double *const w = buffer_.get();
        const uint64_t count = stop > start ? stop - start : 0;
        for (uint64_t i = 0; i < count; ++i) w[i] = to_double(from[i]);
        memset(w + count, 0, static_cast<size_t>(frame_length_ - count) * sizeof(double));
        return w;
    }

    // Double windows wholly inside are read in place, the others converted
    // into the slots. The samples of the next block are fetched into the
    // cache meanwhile.
    bool windows(uint64_t start, uint32_t shift, uint32_t count, uint32_t frame_length, double *slots,
                 const double **out) override
    {
        if (shift <= frame_length) {
            const uint64_t next = start + static_cast<uint64_t>(count) * shift;
            const uint64_t span = next + static_cast<uint64_t>(count) * shift;
            for (uint64_t i = next; i < span && i < end_; i += 64 / sizeof(T))
                __builtin_prefetch(data_ + (i - base_));
        }
        for (uint32_t k = 0; k < count; ++k) {
            const uint64_t s = start + static_cast<uint64_t>(k) * shift;
            const uint64_t stop = s + frame_length < end_ ? s + frame_length : end_;
            const T *from = data_ + (s - base_);
            if constexpr (std::is_same_v<T, double>) {
                if (stop - s == frame_length) {
                    out[k] = from;
                    continue;
                }
            }
            double *const w = slots + static_cast<uint64_t>(k) * frame_length;
            const uint64_t n = stop > s ? stop - s : 0;
            for (uint64_t i = 0; i < n; ++i) w[i] = to_double(from[i]);
            memset(w + n, 0, static_cast<size_t>(frame_length - n) * sizeof(double));
            out[k] = w;
        }
        return true;
    }

private:
    // Each format converts to double exactly: a float widens, and a 16-bit
    // sample times 2^-15 is the value a 16-bit WAVE file gives.
    static double to_double(double v) { return v; }
    static double to_double(float v) { return static_cast<double>(v); }
    static double to_double(int16_t v) { return v * 0x1p-15; }

    const T *data_;
    uint64_t base_;
    uint64_t end_;
    uint32_t frame_length_;
    HeapArray<double> buffer_;
};

// The samples of an open WAVE file. Consecutive windows overlap whenever the
// shift is shorter than the window; the overlap is kept in the buffer and
// only the samples new to this frame are read, so every sample of the file is
// read once.
class WaveSource final : public WindowSource {
public:
    WaveSource(FILE *stream, const WAVE_INFO *header, uint32_t data_length, uint32_t frame_length,
               cwave_detail::Encoding encoding = cwave_detail::Encoding::kPcm)
        : reader_(stream, header, encoding), data_length_(data_length), frame_length_(frame_length)
    {
    }

    // The window and the batch buffer, allocated once for the whole analysis.
    bool init()
    {
        window_.reset(alloc_array<double>(frame_length_));
        return window_ && reader_.init();
    }

    const double *window(uint64_t start) override
    {
        const uint32_t frame_start = static_cast<uint32_t>(start);
        const uint64_t window_end = start + frame_length_;
        const uint32_t frame_end =
            window_end < data_length_ ? static_cast<uint32_t>(window_end) : data_length_;
        double *const w = window_.get();
        uint32_t kept = 0;
        if (frame_start >= start_ && frame_start < end_) {
            kept = end_ - frame_start;
            memmove(w, w + (frame_start - start_), static_cast<size_t>(kept) * sizeof(double));
        }
        const uint32_t first_new = frame_start + kept;
        if (frame_end > first_new &&
            reader_.read(w + kept, first_new, frame_end - first_new) != CWAVE_SUCCESS) {
            return nullptr;
        }
        const uint32_t count = frame_end - frame_start;
        memset(w + count, 0, static_cast<size_t>(frame_length_ - count) * sizeof(double));
        start_ = frame_start;
        end_ = frame_end;
        return w;
    }

    // A block of overlapping windows is one run of samples in the slots,
    // kept from block to block so that every sample is read once; windows
    // with gaps between them are read one by one.
    bool windows(uint64_t start, uint32_t shift, uint32_t count, uint32_t frame_length, double *slots,
                 const double **out) override
    {
        if (shift > frame_length) return WindowSource::windows(start, shift, count, frame_length, slots, out);
        const uint64_t end = start + static_cast<uint64_t>(count - 1) * shift + frame_length;
        uint64_t kept = 0;
        if (slots == run_ && start >= run_start_ && start < run_end_) {
            kept = run_end_ - start;
            memmove(slots, slots + (start - run_start_), static_cast<size_t>(kept) * sizeof(double));
        }
        run_ = nullptr;
        const uint64_t first_new = start + kept;
        const uint64_t data_end = end < data_length_ ? end : data_length_;
        if (data_end > first_new &&
            reader_.read(slots + kept, static_cast<uint32_t>(first_new),
                         static_cast<uint32_t>(data_end - first_new)) != CWAVE_SUCCESS) {
            return false;
        }
        const uint64_t filled = data_end > first_new ? data_end - start : kept;
        memset(slots + filled, 0, static_cast<size_t>(end - start - filled) * sizeof(double));
        run_ = slots;
        run_start_ = start;
        run_end_ = end;
        for (uint32_t k = 0; k < count; ++k) out[k] = slots + static_cast<uint64_t>(k) * shift;
        return true;
    }

private:
    const double *run_ = nullptr;  // the slots that hold samples run_start_ .. run_end_ - 1
    uint64_t run_start_ = 0;
    uint64_t run_end_ = 0;
    cwave_detail::SampleReader reader_;
    uint32_t data_length_;
    uint32_t frame_length_;
    HeapArray<double> window_;
    uint32_t start_ = 0;
    uint32_t end_ = 0;  // an empty run: nothing kept for the first frame
};

template <typename T>
int compute_memory(const vired_plan &plan, const T *samples, size_t n, double *out)
{
    const uint64_t frames = frame_count(plan.layout, n);
    if (frames == 0) return VIRED_OK;
    Workspace work;
    MemorySource<T> source(samples, 0, n, plan.layout.frame_length);
    if (!work.init(plan.layout) || !source.init()) return VIRED_E_NO_MEMORY;
    double prior = 0.0;
    return run_frames(plan, work, source, 0, frames, &prior, out);
}

}  // namespace

int design_compute(const double *data, FILE *file, const WAVE_INFO *header, uint32_t data_length,
                   uint32_t sample_rate, uint32_t filter_bank_size, uint32_t mfcc_size, uint32_t fft_order,
                   double lower_frequency, double upper_frequency, double emphasis_factor,
                   double window_length, double window_shift, double **mfcc_ptr, uint32_t *mfcc_length)
{
    const vired_params p{sample_rate,     filter_bank_size, mfcc_size,     fft_order,    lower_frequency,
                         upper_frequency, emphasis_factor,  window_length, window_shift, VIRED_KIND_MFCC};
    vired_plan plan;
    // Arguments with no meaning are refused before anything is allocated,
    // leaving both outputs as the caller set them.
    if (resolve(p, Rules::kDesign, &plan.layout) != VIRED_OK) return VIRED_FAILURE;
    const Layout &l = plan.layout;
    // Frames come from the shift alone; the last ones may reach past the data.
    const uint32_t number_of_frames = static_cast<uint32_t>(frame_count(l, data_length));
    if (number_of_frames > 0 && l.frame_length < 2) return VIRED_FAILURE;
    // Without a frame no table is used, and a header's sample rate alone
    // could make them huge: the result is the empty matrix.
    if (number_of_frames > 0 && build_bank(&plan) != VIRED_OK) return VIRED_FAILURE;

    *mfcc_length = number_of_frames;
    HeapArray<double> matrix(alloc_array<double>(static_cast<uint64_t>(number_of_frames) * mfcc_size));
    *mfcc_ptr = nullptr;
    if (!matrix) return VIRED_FAILURE;
    if (number_of_frames == 0) {
        *mfcc_ptr = matrix.release();
        return VIRED_SUCCESS;
    }
    if (build_frame_tables(&plan) != VIRED_OK) return VIRED_FAILURE;

    Workspace work;
    if (!work.init(l)) return VIRED_FAILURE;
    double prior = 0.0;
    int status;
    if (data != nullptr) {
        MemorySource<double> source(data, 0, data_length, l.frame_length);
        if (!source.init()) return VIRED_FAILURE;
        status = run_frames(plan, work, source, 0, number_of_frames, &prior, matrix.get());
    } else {
        WaveSource source(file, header, data_length, l.frame_length);
        if (!source.init()) return VIRED_FAILURE;
        status = run_frames(plan, work, source, 0, number_of_frames, &prior, matrix.get());
    }
    if (status != VIRED_OK) return VIRED_FAILURE;
    *mfcc_ptr = matrix.release();
    return VIRED_SUCCESS;
}

}  // namespace vired_detail

using vired_detail::compute_memory;
using vired_detail::frame_count;
using vired_detail::HeapArray;
using vired_detail::Layout;
using vired_detail::MemorySource;
using vired_detail::Rules;
using vired_detail::WaveSource;

struct vired_file {
    FILE *stream = nullptr;
    WAVE_INFO header{};
    // The whole samples the data chunk declares, present or not.
    uint64_t declared = 0;
    cwave_detail::Encoding encoding = cwave_detail::Encoding::kPcm;
    bool extensible = false;
};

struct vired_stream {
    const vired_plan *plan = nullptr;
    vired_detail::Workspace work;
    // The samples from the start of the next frame on (signal index kept_from).
    HeapArray<double> kept;
    uint64_t kept_capacity = 0;
    uint64_t kept_from = 0;
    uint64_t received = 0;
    uint64_t next_frame = 0;
    double prior = 0.0;
    bool finished = false;
};

namespace {

int format_size(int format)
{
    switch (format) {
    case VIRED_FLOAT64: return 8;
    case VIRED_FLOAT32: return 4;
    case VIRED_INT16: return 2;
    default: return 0;
    }
}

int status_of(cwave_detail::Fault fault)
{
    using cwave_detail::Fault;
    switch (fault) {
    case Fault::kNone: return VIRED_OK;
    case Fault::kOpen: return VIRED_E_OPEN;
    case Fault::kNotRiff: return VIRED_E_NOT_RIFF;
    case Fault::kNotWave: return VIRED_E_NOT_WAVE;
    case Fault::kNoFmt: return VIRED_E_NO_FMT;
    case Fault::kNotPcm: return VIRED_E_NOT_PCM;
    case Fault::kChannels: return VIRED_E_CHANNELS;
    case Fault::kWidth: return VIRED_E_WIDTH;
    case Fault::kBlock: return VIRED_E_BLOCK;
    case Fault::kNoData: return VIRED_E_NO_DATA;
    case Fault::kDataOffset: return VIRED_E_DATA_OFFSET;
    case Fault::kRead: return VIRED_E_READ;
    }
    return VIRED_E_READ;
}

// The frames a stream completes once `received` samples have arrived: a frame
// is complete once its whole window has arrived, and once the signal is long
// enough for it to be counted at all (one frame per whole shift).
uint64_t complete_frames(const Layout &l, uint64_t received)
{
    const uint64_t reach = l.frame_length > l.frame_shift ? l.frame_length : l.frame_shift;
    return received < reach ? 0 : (received - reach) / l.frame_shift + 1;
}

template <typename T>
void widen(const T *from, size_t n, double *to)
{
    for (size_t i = 0; i < n; ++i) {
        if constexpr (sizeof(T) == 2) {
            to[i] = from[i] * 0x1p-15;
        } else {
            to[i] = static_cast<double>(from[i]);
        }
    }
}

}  // namespace

extern "C" {

VIRED_API const char *vired_version(void)
{
#define VIRED_STR2(x) #x
#define VIRED_STR(x) VIRED_STR2(x)
    return VIRED_STR(VIRED_VERSION_MAJOR) "." VIRED_STR(VIRED_VERSION_MINOR) "." VIRED_STR(
        VIRED_VERSION_PATCH);
#undef VIRED_STR
#undef VIRED_STR2
}

VIRED_API const char *vired_strerror(int status)
{
    switch (status) {
    case VIRED_OK: return "success";
    case VIRED_E_RATE: return "the sample rate is 0";
    case VIRED_E_FILTERS: return "there are no filters";
    case VIRED_E_COEFFICIENTS: return "the coefficients must be from 1 to the number of filters";
    case VIRED_E_FFT_ORDER: return "the FFT order is not a power of two of at least 2";
    case VIRED_E_EDGES:
        return "the filter bank's edges must be finite, not negative, and the lower below the upper";
    case VIRED_E_UPPER_ABOVE_NYQUIST: return "the upper edge is above half the sample rate";
    case VIRED_E_EMPHASIS: return "the pre-emphasis factor is not finite";
    case VIRED_E_WINDOW_LENGTH:
        return "the window length is not a positive duration of fewer than 2^32 samples";
    case VIRED_E_WINDOW_TOO_SHORT: return "the window is shorter than two samples at this sample rate";
    case VIRED_E_WINDOW_SHIFT: return "the window shift is not a duration of 1 to 2^32 - 1 samples";
    case VIRED_E_TABLES_TOO_LARGE: return "the filter bank or DCT matrix would have 2^32 elements or more";
    case VIRED_E_KIND: return "unknown output kind";
    case VIRED_E_NULL: return "a pointer that must not be NULL is NULL";
    case VIRED_E_NO_MEMORY: return "out of memory";
    case VIRED_E_FORMAT: return "unknown sample format";
    case VIRED_E_FINISHED: return "the stream is finished";
    case VIRED_E_RATE_MISMATCH: return "the file's sample rate is not the plan's";
    case VIRED_E_OPEN: return "the file cannot be opened";
    case VIRED_E_NOT_RIFF: return "not a RIFF file: it does not begin with 'RIFF'";
    case VIRED_E_NOT_WAVE: return "a RIFF file, but not WAVE";
    case VIRED_E_NO_FMT: return "no complete 'fmt ' chunk";
    case VIRED_E_NOT_PCM: return "neither PCM nor IEEE float, as format tag or EXTENSIBLE sub-format";
    case VIRED_E_CHANNELS: return "not mono: the file does not have exactly one channel";
    case VIRED_E_WIDTH: return "a sample width outside 8 to 32 bits (PCM) or other than 32 or 64 (float)";
    case VIRED_E_BLOCK: return "blocks wider than packed samples of this width";
    case VIRED_E_NO_DATA: return "no 'data' chunk, or an empty one";
    case VIRED_E_DATA_OFFSET: return "the samples start beyond 4 GiB";
    case VIRED_E_READ: return "a read or seek failed";
    default: return "unknown status";
    }
}

VIRED_API void vired_params_init(vired_params *p, uint32_t sample_rate)
{
    if (p == nullptr) return;
    *p = vired_params{sample_rate, 40, 13, 0, 0.0, 0.0, 0.97, 0.025, 0.010, VIRED_KIND_MFCC};
}

VIRED_API int vired_plan_estimate(const vired_params *p, uint64_t *plan_bytes)
{
    if (p == nullptr || plan_bytes == nullptr) return VIRED_E_NULL;
    Layout layout;
    const int status = vired_detail::resolve(*p, Rules::kPlan, &layout);
    if (status != VIRED_OK) return status;
    *plan_bytes = vired_detail::table_bytes(layout);
    return VIRED_OK;
}

VIRED_API int vired_plan_create(const vired_params *p, vired_plan **plan)
{
    if (p == nullptr || plan == nullptr) return VIRED_E_NULL;
    Layout layout;
    int status = vired_detail::resolve(*p, Rules::kPlan, &layout);
    if (status != VIRED_OK) return status;
    vired_plan *made = new (std::nothrow) vired_plan();
    if (made == nullptr) return VIRED_E_NO_MEMORY;
    made->layout = layout;
    status = vired_detail::build_bank(made);
    if (status == VIRED_OK) status = vired_detail::build_frame_tables(made);
    if (status != VIRED_OK) {
        delete made;
        return status;
    }
    *plan = made;
    return VIRED_OK;
}

VIRED_API void vired_plan_free(vired_plan *plan) { delete plan; }

VIRED_API const vired_params *vired_plan_params(const vired_plan *plan)
{
    return plan != nullptr ? &plan->layout.params : nullptr;
}

VIRED_API size_t vired_plan_frames(const vired_plan *plan, size_t samples)
{
    return plan != nullptr ? static_cast<size_t>(frame_count(plan->layout, samples)) : 0;
}

VIRED_API size_t vired_plan_columns(const vired_plan *plan)
{
    return plan != nullptr ? plan->layout.columns : 0;
}

VIRED_API uint32_t vired_plan_window(const vired_plan *plan)
{
    return plan != nullptr ? plan->layout.frame_length : 0;
}

VIRED_API uint32_t vired_plan_shift(const vired_plan *plan)
{
    return plan != nullptr ? plan->layout.frame_shift : 0;
}

VIRED_API uint64_t vired_plan_bytes(const vired_plan *plan)
{
    return plan != nullptr ? vired_detail::table_bytes(plan->layout) : 0;
}

VIRED_API uint64_t vired_plan_call_bytes(const vired_plan *plan, size_t samples)
{
    (void)samples;
    return plan != nullptr ? vired_detail::call_bytes(plan->layout) : 0;
}

VIRED_API int vired_plan_compute_as(const vired_plan *plan, const void *samples, int format, size_t n,
                                    double *out)
{
    if (plan == nullptr || out == nullptr || (samples == nullptr && n != 0)) return VIRED_E_NULL;
    switch (format) {
    case VIRED_FLOAT64: return compute_memory(*plan, static_cast<const double *>(samples), n, out);
    case VIRED_FLOAT32: return compute_memory(*plan, static_cast<const float *>(samples), n, out);
    case VIRED_INT16: return compute_memory(*plan, static_cast<const int16_t *>(samples), n, out);
    default: return VIRED_E_FORMAT;
    }
}

VIRED_API int vired_plan_compute(const vired_plan *plan, const double *samples, size_t n, double *out)
{
    return vired_plan_compute_as(plan, samples, VIRED_FLOAT64, n, out);
}

/* ---- files ---------------------------------------------------------------- */

VIRED_API int vired_file_open(const char *path, vired_file **file)
{
    if (path == nullptr || file == nullptr) return VIRED_E_NULL;
    vired_file *made = new (std::nothrow) vired_file();
    if (made == nullptr) return VIRED_E_NO_MEMORY;
    cwave_detail::Fault fault;
    errno = 0;
    made->stream = cwave_detail::open_wave(path, &made->header, cwave_detail::Accept::kPcmAndFloat,
                                           &made->encoding, &made->extensible, &fault);
    if (made->stream == nullptr) {
        const int saved = errno;
        delete made;
        errno = saved;
        return fault == cwave_detail::Fault::kNone ? VIRED_E_READ : status_of(fault);
    }
    made->declared = made->header.leSubchunkDataSize / made->header.coBytesPerSample;
    *file = made;
    return VIRED_OK;
}

VIRED_API void vired_file_close(vired_file *file)
{
    if (file == nullptr) return;
    wave_close(file->stream);
    delete file;
}

VIRED_API uint32_t vired_file_rate(const vired_file *file)
{
    return file != nullptr ? file->header.leSampleRate : 0;
}

VIRED_API size_t vired_file_samples(const vired_file *file)
{
    return file != nullptr ? file->header.coNumSamples : 0;
}

VIRED_API uint64_t vired_file_declared_samples(const vired_file *file)
{
    return file != nullptr ? file->declared : 0;
}

VIRED_API uint32_t vired_file_bits(const vired_file *file)
{
    return file != nullptr ? file->header.leBitsPerSample : 0;
}

VIRED_API int vired_file_encoding(const vired_file *file)
{
    if (file == nullptr) return 0;
    return (file->encoding == cwave_detail::Encoding::kFloat ? VIRED_FILE_FLOAT : VIRED_FILE_PCM) |
           (file->extensible ? VIRED_FILE_EXTENSIBLE : 0);
}

VIRED_API int vired_plan_compute_file(const vired_plan *plan, vired_file *file, double *out)
{
    if (plan == nullptr || file == nullptr || out == nullptr) return VIRED_E_NULL;
    if (plan->layout.params.sample_rate != file->header.leSampleRate) return VIRED_E_RATE_MISMATCH;
    const uint32_t n = file->header.coNumSamples;
    const uint64_t frames = frame_count(plan->layout, n);
    if (frames == 0) return VIRED_OK;
    vired_detail::Workspace work;
    WaveSource source(file->stream, &file->header, n, plan->layout.frame_length, file->encoding);
    if (!work.init(plan->layout) || !source.init()) return VIRED_E_NO_MEMORY;
    double prior = 0.0;
    return vired_detail::run_frames(*plan, work, source, 0, frames, &prior, out);
}

/* ---- streams -------------------------------------------------------------- */

VIRED_API int vired_stream_create(const vired_plan *plan, vired_stream **stream)
{
    if (plan == nullptr || stream == nullptr) return VIRED_E_NULL;
    vired_stream *made = new (std::nothrow) vired_stream();
    if (made == nullptr) return VIRED_E_NO_MEMORY;
    made->plan = plan;
    if (!made->work.init(plan->layout)) {
        delete made;
        return VIRED_E_NO_MEMORY;
    }
    *stream = made;
    return VIRED_OK;
}

VIRED_API void vired_stream_free(vired_stream *stream) { delete stream; }

VIRED_API size_t vired_stream_capacity(const vired_stream *stream, size_t n)
{
    if (stream == nullptr || stream->finished) return 0;
    const Layout &l = stream->plan->layout;
    const uint64_t frames = complete_frames(l, stream->received + n);
    return frames > stream->next_frame ? static_cast<size_t>(frames - stream->next_frame) : 0;
}

VIRED_API size_t vired_stream_pending(const vired_stream *stream)
{
    if (stream == nullptr || stream->finished) return 0;
    const uint64_t frames = frame_count(stream->plan->layout, stream->received);
    return frames > stream->next_frame ? static_cast<size_t>(frames - stream->next_frame) : 0;
}

VIRED_API int vired_stream_push_as(vired_stream *stream, const void *samples, int format, size_t n,
                                   double *out, size_t *rows)
{
    if (stream == nullptr || rows == nullptr || (samples == nullptr && n != 0)) return VIRED_E_NULL;
    if (stream->finished) return VIRED_E_FINISHED;
    const int size = format_size(format);
    if (size == 0) return VIRED_E_FORMAT;
    const Layout &l = stream->plan->layout;
    const uint64_t frames = complete_frames(l, stream->received + n);
    const uint64_t count = frames > stream->next_frame ? frames - stream->next_frame : 0;
    if (count > 0 && out == nullptr) return VIRED_E_NULL;

    // Append the new samples after those still needed.
    const uint64_t held = stream->received - stream->kept_from;
    if (held + n > stream->kept_capacity) {
        uint64_t capacity = stream->kept_capacity != 0 ? stream->kept_capacity : 1024;
        while (capacity < held + n) capacity *= 2;
        HeapArray<double> grown(vired_detail::alloc_array<double>(capacity));
        if (!grown) return VIRED_E_NO_MEMORY;
        if (held != 0) memcpy(grown.get(), stream->kept.get(), static_cast<size_t>(held) * sizeof(double));
        stream->kept = std::move(grown);
        stream->kept_capacity = capacity;
    }
    double *const tail = stream->kept.get() + held;
    switch (format) {
    case VIRED_FLOAT64: widen(static_cast<const double *>(samples), n, tail); break;
    case VIRED_FLOAT32: widen(static_cast<const float *>(samples), n, tail); break;
    default: widen(static_cast<const int16_t *>(samples), n, tail); break;
    }
    stream->received += n;

    *rows = 0;
    if (count == 0) return VIRED_OK;
    MemorySource<double> source(stream->kept.get(), stream->kept_from, stream->received, l.frame_length);
    if (!source.init()) return VIRED_E_NO_MEMORY;
    double prior = stream->prior;
    const int status =
        vired_detail::run_frames(*stream->plan, stream->work, source, stream->next_frame, count, &prior, out);
    if (status != VIRED_OK) return status;
    stream->prior = prior;
    stream->next_frame += count;
    *rows = static_cast<size_t>(count);

    // Forget the samples no later frame reads.
    const uint64_t keep_from = stream->next_frame * l.frame_shift;
    if (keep_from > stream->kept_from) {
        const uint64_t drop =
            keep_from - stream->kept_from < held + n ? keep_from - stream->kept_from : held + n;
        memmove(stream->kept.get(), stream->kept.get() + drop,
                static_cast<size_t>(held + n - drop) * sizeof(double));
        stream->kept_from += drop;
    }
    return VIRED_OK;
}

VIRED_API int vired_stream_push(vired_stream *stream, const double *samples, size_t n, double *out,
                                size_t *rows)
{
    return vired_stream_push_as(stream, samples, VIRED_FLOAT64, n, out, rows);
}

VIRED_API int vired_stream_finish(vired_stream *stream, double *out, size_t *rows)
{
    if (stream == nullptr || rows == nullptr) return VIRED_E_NULL;
    if (stream->finished) return VIRED_E_FINISHED;
    const Layout &l = stream->plan->layout;
    const uint64_t frames = frame_count(l, stream->received);
    const uint64_t count = frames > stream->next_frame ? frames - stream->next_frame : 0;
    if (count > 0 && out == nullptr) return VIRED_E_NULL;
    *rows = 0;
    if (count > 0) {
        MemorySource<double> source(stream->kept.get(), stream->kept_from, stream->received, l.frame_length);
        if (!source.init()) return VIRED_E_NO_MEMORY;
        double prior = stream->prior;
        const int status = vired_detail::run_frames(*stream->plan, stream->work, source, stream->next_frame,
                                                    count, &prior, out);
        if (status != VIRED_OK) return status;
        stream->prior = prior;
        stream->next_frame += count;
        *rows = static_cast<size_t>(count);
    }
    stream->finished = true;
    stream->kept.reset();
    stream->kept_capacity = 0;
    return VIRED_OK;
}

VIRED_API uint64_t vired_stream_samples(const vired_stream *stream)
{
    return stream != nullptr ? stream->received : 0;
}

VIRED_API uint64_t vired_stream_rows(const vired_stream *stream)
{
    return stream != nullptr ? stream->next_frame : 0;
}

}  // extern "C"
