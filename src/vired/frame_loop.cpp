// The frame loop shared by every entry (arrays of three sample formats, WAVE
// files read window by window, streams). A plan is never written after it is
// built, so any number of threads may compute with it at once; each call has
// working buffers of its own.
//
// Every value is formed by the same operations, in the same order, as the
// design's driver forms it.
#include "frame_loop.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crmath.h"

namespace vired_detail {
namespace {

constexpr double kEnergyFloor = 1e-5;

}  // namespace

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

}  // namespace vired_detail
