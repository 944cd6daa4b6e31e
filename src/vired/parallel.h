// Threads inside one call: the frames of a call split into contiguous ranges,
// each computed on a thread of its own into its rows of the output. Every
// frame depends only on its own window and the raw last sample of the window
// before it, so a range computes from any start the bits one thread gives.
// Not installed.
#ifndef VIRED_PARALLEL_H
#define VIRED_PARALLEL_H

#include <stdint.h>

namespace vired_detail {

// The fewest frames each thread gets when the library chooses the count: a
// few milliseconds of work, against some tens of microseconds to start a
// thread.
constexpr uint64_t kFramesPerThread = 4096;

// The most threads one call starts.
constexpr uint32_t kMaxThreads = 256;

// The threads a call over `frames` frames runs on. `requested` >= 1 is taken
// as given (no more than one per frame, nor kMaxThreads); 0 is the library's
// choice: VIRED_NUM_THREADS when it holds a positive integer, else the
// processors this process may run on, and no more than keep kFramesPerThread
// frames each. At least 1.
uint32_t call_threads(uint32_t requested, uint64_t frames);

// Frames 0 .. frames - 1 as `count` contiguous ranges of `per` frames, the
// last shorter: whole blocks of eight frames each, so that a range's blocks
// are those one thread would form.
struct FrameRanges {
    uint64_t frames;
    uint64_t per;
    uint64_t count;
    uint64_t first(uint64_t r) const { return r * per; }
    uint64_t size(uint64_t r) const { return frames - r * per < per ? frames - r * per : per; }
};

// At most `threads` ranges (one when threads <= 1).
FrameRanges split_frames(uint64_t frames, uint32_t threads);

// A range's work, given its index; 0 when done, else a status.
using RangeTask = int (*)(void *context, uint64_t range);

// Runs `task` on every range, the first on the calling thread, the others
// on threads of their own (or on the calling thread, after it, when one
// cannot be started). Returns the status of the first range, in frame
// order, that failed, or 0. Whatever a range needs is best allocated before:
// a range that fails does not stop the others.
int run_ranges(const FrameRanges &ranges, RangeTask task, void *context);

// run_ranges over a callable f(range) -> status.
template <typename F>
int for_ranges(const FrameRanges &ranges, F &f)
{
    return run_ranges(ranges, [](void *c, uint64_t range) { return (*static_cast<F *>(c))(range); }, &f);
}

}  // namespace vired_detail

#endif  // VIRED_PARALLEL_H
