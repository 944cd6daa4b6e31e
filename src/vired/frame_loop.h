// The frame loop shared by every entry: windows from any source of samples,
// a call's working buffers, and the frames of a range computed row by row
// in blocks of vector lanes or one at a time. Not installed.
#ifndef VIRED_FRAME_LOOP_H
#define VIRED_FRAME_LOOP_H

#include <stdint.h>

#include "plan_tables.h"

namespace vired_detail {

// Where a frame's window comes from: `window(start)` returns frame_length
// samples beginning at signal sample `start`, zero past the end of the
// signal, or null when they cannot be had (a failed read).
//
// `windows` gives the windows of `count` frames, `shift` samples apart from
// `start` on, all valid at once, in out[0 .. count-1]; `slots` is the
// caller's room for lanes windows, the same buffer at every call of one
// computation. False when a read fails.
class WindowSource {
public:
    virtual ~WindowSource() = default;
    virtual const double *window(uint64_t start) = 0;
    virtual bool windows(uint64_t start, uint32_t shift, uint32_t count, uint32_t frame_length, double *slots,
                         const double **out);
};

// The working buffers of one call: each thread that computes has its own.
struct Workspace {
    HeapArray<double> packed;  // the transform's input: real parts, then imaginary
    HeapArray<double> bins;    // the half-length spectrum, 2 * half
    HeapArray<double> power;   // filters_n bins
    HeapArray<double> logsp;   // one floored log energy per filter
    HeapArray<double> block;   // the block kernels' buffers, when lanes > 1
    HeapArray<double> slots;   // room for lanes windows, when lanes > 1
    bool init(const Layout &layout);
};

// Frames first .. first + count - 1 of the source into `out`, row by row.
// `prior` carries the raw last sample of the previous frame's window into the
// first frame's pre-emphasis, and leaves with that of the last frame.
int run_frames(const vired_plan &plan, Workspace &work, WindowSource &source, uint64_t first, uint64_t count,
               double *prior, double *out);

}  // namespace vired_detail

#endif  // VIRED_FRAME_LOOP_H
