// One call's frames computed over several threads: the frame loop run on
// contiguous ranges, each with its own working buffers and its own source of
// windows, into its own rows of the output. A range that starts at frame f
// takes the raw last sample of frame f - 1's window as its pre-emphasis
// memory, as the block kernels do from block to block, so the rows are bit
// for bit those of one thread. Not installed.
#ifndef VIRED_FRAME_RANGES_H
#define VIRED_FRAME_RANGES_H

#include <stdint.h>

#include <memory>
#include <new>

#include "frame_loop.h"
#include "parallel.h"

namespace vired_detail {

// Frames 0 .. frames - 1 of `plan` into `out` on up to `threads` threads (0:
// the library's choice, call_threads). make(r) gives range r's source,
// initialised, as a std::unique_ptr<Source>, or null when it cannot. Every
// range's buffers and source are made before any row is written, so a call
// that fails for want of memory leaves `out` untouched.
template <typename Source, typename Make>
int compute_ranges(const vired_plan &plan, uint64_t frames, uint32_t threads, Make make, double *out)
{
    const Layout &l = plan.layout;
    const FrameRanges ranges = split_frames(frames, call_threads(threads, frames));
    std::unique_ptr<Workspace[]> works(new (std::nothrow) Workspace[ranges.count]);
    std::unique_ptr<std::unique_ptr<Source>[]> sources(new (std::nothrow)
                                                           std::unique_ptr<Source>[ranges.count]);
    if (!works || !sources) return VIRED_E_NO_MEMORY;
    for (uint64_t r = 0; r < ranges.count; ++r) {
        sources[r] = make(r);
        if (!sources[r] || !works[r].init(l)) return VIRED_E_NO_MEMORY;
    }
    auto range = [&](uint64_t r) -> int {
        const uint64_t first = ranges.first(r);
        double prior = 0.0;
        if (first > 0) {
            const double *before = sources[r]->window((first - 1) * l.frame_shift);
            if (before == nullptr) return VIRED_E_READ;
            prior = before[l.frame_length - 1];
        }
        return run_frames(plan, works[r], *sources[r], first, ranges.size(r), &prior,
                          out + first * l.columns);
    };
    return for_ranges(ranges, range);
}

}  // namespace vired_detail

#endif  // VIRED_FRAME_RANGES_H
