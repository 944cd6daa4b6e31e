// Threads inside one call: how many, and the ranges they compute.
#include "parallel.h"

#include <sched.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <new>
#include <thread>

namespace vired_detail {
namespace {

// VIRED_NUM_THREADS as a positive count, or 0 when unset or not one (as an
// unusable OMP_NUM_THREADS is passed over, not an error at every call).
uint32_t threads_from_environment()
{
    const char *text = getenv("VIRED_NUM_THREADS");
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    uint64_t value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > kMaxThreads) value = kMaxThreads;
    }
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    if (p == text || *p != '\0') return 0;
    return static_cast<uint32_t>(value);
}

// The processors this process may run on (its affinity mask), which under a
// container's or a job scheduler's limits is fewer than the machine has.
uint32_t usable_processors()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<uint32_t>(count);
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

struct Range {
    RangeTask task;
    void *context;
    uint64_t index;
    int status;
    void run() { status = task(context, index); }
};

}  // namespace

uint32_t call_threads(uint32_t requested, uint64_t frames)
{
    uint64_t threads = requested;
    if (threads == 0) {
        // Below two threads' worth of frames nothing is looked up.
        if (frames < 2 * kFramesPerThread) return 1;
        threads = threads_from_environment();
        if (threads == 0) {
            threads = usable_processors();
            const uint64_t most = frames / kFramesPerThread;
            if (threads > most) threads = most;
        }
    }
    if (threads > frames) threads = frames;
    if (threads > kMaxThreads) threads = kMaxThreads;
    return threads > 0 ? static_cast<uint32_t>(threads) : 1;
}

FrameRanges split_frames(uint64_t frames, uint32_t threads)
{
    if (threads <= 1 || frames <= 8) return FrameRanges{frames, frames, frames > 0 ? 1u : 0u};
    uint64_t per = (frames + threads - 1) / threads;
    per = (per + 7) / 8 * 8;
    return FrameRanges{frames, per, (frames + per - 1) / per};
}

int run_ranges(const FrameRanges &ranges, RangeTask task, void *context)
{
    const uint64_t count = ranges.count;
    if (count == 0) return 0;
    std::unique_ptr<Range[]> work(count > 1 ? new (std::nothrow) Range[count] : nullptr);
    std::unique_ptr<std::thread[]> workers(count > 1 ? new (std::nothrow) std::thread[count] : nullptr);
    if (!work || !workers) {
        // One range, or no room to keep the threads: one after the other.
        int first_failure = 0;
        for (uint64_t r = 0; r < count; ++r) {
            const int status = task(context, r);
            if (first_failure == 0) first_failure = status;
        }
        return first_failure;
    }
    for (uint64_t r = 0; r < count; ++r) work[r] = Range{task, context, r, 0};
    // A thread that cannot be started leaves its range to the calling thread.
    for (uint64_t r = 1; r < count; ++r) {
        try {
            workers[r] = std::thread(&Range::run, &work[r]);
        } catch (...) {
        }
    }
    work[0].run();
    for (uint64_t r = 1; r < count; ++r) {
        if (workers[r].joinable()) {
            workers[r].join();
        } else {
            work[r].run();
        }
    }
    for (uint64_t r = 0; r < count; ++r) {
        if (work[r].status != 0) return work[r].status;
    }
    return 0;
}

}  // namespace vired_detail
