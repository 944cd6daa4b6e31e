// The counting allocator behind the module's wrapped heap calls, and the
// switch that makes one chosen step fail. See vired_fault.h.
#include "vired_fault.h"

#include <errno.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#define VIRED_FAULT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct LoggedStep {
    int kind;
    uint64_t size;
    uintptr_t caller;
};

constexpr int kTraceDepth = 16;

// ctypes calls run without the interpreter lock, so several threads may
// allocate at once; the counters are atomic. The log and the trace are only
// read by single-threaded tests.
std::atomic<uint64_t> steps{0};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> armed{0};
std::atomic<int64_t> live{0};
std::atomic<int> failed{0};
LoggedStep step_log[VIRED_FAULT_LOG_SIZE];
uintptr_t trace[kTraceDepth];
int trace_depth = 0;

// Counts one step; true when it is the armed one.
bool take_step(int kind, uint64_t size, void *caller)
{
    const uint64_t k = steps.fetch_add(1, std::memory_order_relaxed) + 1;
    if (kind == VIRED_FAULT_HEAP) allocations.fetch_add(1, std::memory_order_relaxed);
    if (k <= VIRED_FAULT_LOG_SIZE) {
        step_log[k - 1] = LoggedStep{kind, size, reinterpret_cast<uintptr_t>(caller)};
    }
    if (k != armed.load(std::memory_order_relaxed)) return false;
    void *frames[kTraceDepth];
    trace_depth = backtrace(frames, kTraceDepth);
    for (int i = 0; i < trace_depth; ++i) trace[i] = reinterpret_cast<uintptr_t>(frames[i]);
    failed.store(1, std::memory_order_relaxed);
    return true;
}

// nmemb * size, saturated: the log records what was asked for, also when the
// product does not fit.
uint64_t product(size_t nmemb, size_t size)
{
    if (size != 0 && nmemb > UINT64_MAX / size) return UINT64_MAX;
    return static_cast<uint64_t>(nmemb) * size;
}

}  // namespace

// The module's heap calls, redirected here by the linker. A failed step
// behaves as the C library does when memory is exhausted.
VIRED_FAULT_EXPORT void *__wrap_calloc(size_t nmemb, size_t size)
{
    if (take_step(VIRED_FAULT_HEAP, product(nmemb, size), __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = calloc(nmemb, size);
    if (block != nullptr) live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

VIRED_FAULT_EXPORT void *__wrap_malloc(size_t size)
{
    if (take_step(VIRED_FAULT_HEAP, size, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = malloc(size);
    if (block != nullptr) live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

VIRED_FAULT_EXPORT void *__wrap_realloc(void *block, size_t size)
{
    if (take_step(VIRED_FAULT_HEAP, size, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;  // the old block stays as it was
    }
    void *moved = realloc(block, size);
    if (block == nullptr && moved != nullptr) live.fetch_add(1, std::memory_order_relaxed);
    return moved;
}

VIRED_FAULT_EXPORT void __wrap_free(void *block)
{
    if (block != nullptr) live.fetch_sub(1, std::memory_order_relaxed);
    free(block);
}

// The stream's FILE is the C library's own allocation; a failed step makes
// the open fail as it does when that allocation fails.
VIRED_FAULT_EXPORT FILE *__wrap_fopen(const char *path, const char *mode)
{
    if (take_step(VIRED_FAULT_STREAM, sizeof(FILE), __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return fopen(path, mode);
}

VIRED_FAULT_EXPORT int vired_fault_step(void)
{
    return take_step(VIRED_FAULT_PYTHON, 0, __builtin_return_address(0)) ? 1 : 0;
}

VIRED_FAULT_EXPORT void vired_fault_reset(void)
{
    armed.store(0);
    steps.store(0);
    allocations.store(0);
    failed.store(0);
    trace_depth = 0;
}

VIRED_FAULT_EXPORT void vired_fault_fail_at(uint64_t n) { armed.store(n); }

VIRED_FAULT_EXPORT uint64_t vired_fault_steps(void) { return steps.load(); }

VIRED_FAULT_EXPORT uint64_t vired_fault_allocations(void) { return allocations.load(); }

VIRED_FAULT_EXPORT int64_t vired_fault_live(void) { return live.load(); }

VIRED_FAULT_EXPORT int vired_fault_failed(void) { return failed.load(); }

VIRED_FAULT_EXPORT int vired_fault_step_info(uint64_t k, int *kind, uint64_t *size, uintptr_t *caller)
{
    if (k == 0 || k > VIRED_FAULT_LOG_SIZE || k > steps.load()) return 0;
    *kind = step_log[k - 1].kind;
    *size = step_log[k - 1].size;
    *caller = step_log[k - 1].caller;
    return 1;
}

VIRED_FAULT_EXPORT int vired_fault_failed_trace(uintptr_t *frames, int max)
{
    const int n = trace_depth < max ? trace_depth : max;
    for (int i = 0; i < n; ++i) frames[i] = trace[i];
    return n;
}
