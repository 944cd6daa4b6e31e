// Plans, the C API's handle: the parameters checked once, every table built
// once, and calls over samples in memory of any of three formats. A plan is
// never written after it is built, so any number of threads may compute with
// it at once; each call has working buffers of its own.
#include <stdint.h>

#include <memory>
#include <new>

#include "frame_ranges.h"
#include "parallel.h"
#include "plan_impl.h"

namespace vired_detail {
namespace {

// Frames come from n alone, and each range draws on a source built by the factory lambda, so
// ranges share only the read-only samples and the output. Instantiated once per sample type by
// vired_plan_compute_threads, which has already refused null pointers.
template <typename T>
int compute_memory(const vired_plan &plan, const T *samples, size_t n, uint32_t threads, double *out)
{
    // Only the shift decides the count, not the window: at 16000 Hz with a 160-sample shift, 16000
    // samples give 100 frames, and the last, starting at 15840, has a 400-sample window that runs
    // past n.
    const uint64_t frames = frame_count(plan.layout, n);
    // Fewer samples than one shift is a success that leaves out untouched; a null samples pointer
    // with n of 0 ends here too.
    if (frames == 0) return VIRED_OK;
    // The range index goes unused because every source is given the whole array, not a slice: a
    // range's first frame still depends on the last raw sample of the window before it.
    auto make = [&](uint64_t) {
        std::unique_ptr<MemorySource<T>> source(new (std::nothrow)
                                                    MemorySource<T>(samples, 0, n, plan.layout.frame_length));
        // A failed init is turned into the same empty pointer as a failed allocation, so one null
        // test covers both.
        if (source && !source->init()) source.reset();
        return source;
    };
    return compute_ranges<MemorySource<T>>(plan, frames, threads, make, out);
}

}  // namespace
}  // namespace vired_detail

using vired_detail::compute_memory;
using vired_detail::frame_count;
using vired_detail::Layout;
using vired_detail::Rules;

extern "C" {

VIRED_API const char *vired_version(void)
{
// Two levels are needed because # does not expand its argument: with a major version of 1,
// VIRED_STR gives "1", while VIRED_STR2 alone would give the macro's name.
#define VIRED_STR2(x) #x
#define VIRED_STR(x) VIRED_STR2(x)
    return VIRED_STR(VIRED_VERSION_MAJOR) "." VIRED_STR(VIRED_VERSION_MINOR) "." VIRED_STR(
        VIRED_VERSION_PATCH);
#undef VIRED_STR
#undef VIRED_STR2
}

// Returns string literals, never null, so the caller must not free them.
VIRED_API const char *vired_strerror(int status)
{
    switch (status) {
    case VIRED_OK: return "success";
    case VIRED_E_RATE: return "the sample rate is 0";
    case VIRED_E_FILTERS: return "there are no filters";
    case VIRED_E_COEFFICIENTS: return "the coefficients must be from 1 to the number of filters";
    // Also the answer when fft_order is 0 and the window is longer than 2^31 samples, as no order
    // that large is derived.
    case VIRED_E_FFT_ORDER: return "the FFT order is not a power of two of at least 2";
    case VIRED_E_EDGES:
        return "the filter bank's edges must be finite, not negative, and the lower below the upper";
    case VIRED_E_UPPER_ABOVE_NYQUIST: return "the upper edge is above half the sample rate";
    case VIRED_E_EMPHASIS: return "the pre-emphasis factor is not finite";
    case VIRED_E_WINDOW_LENGTH:
        return "the window length is not a positive duration of fewer than 2^32 samples";
    // A window length of exactly 0 ends up here, since it passes as a count and then rounds to
    // fewer than two samples.
    case VIRED_E_WINDOW_TOO_SHORT: return "the window is shorter than two samples at this sample rate";
    // Covers a shift that rounds down to nothing as well: 0.00005 s at 16000 Hz is 0.8 samples,
    // hence 0.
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

// The values are positional and must follow the field order of vired_params. Nothing is checked
// here: a rate of 0 is stored and refused later by resolve.
VIRED_API void vired_params_init(vired_params *p, uint32_t sample_rate)
{
    if (p == nullptr) return;
    *p = vired_params{sample_rate, 40, 13, 0, 0.0, 0.0, 0.97, 0.025, 0.010, VIRED_KIND_MFCC};
}

// Runs the same checks as vired_plan_create but builds no table, so a caller can learn the upper
// bound first. On failure plan_bytes is not written.
VIRED_API int vired_plan_estimate(const vired_params *p, uint64_t *plan_bytes)
{
    if (p == nullptr || plan_bytes == nullptr) return VIRED_E_NULL;
    Layout layout;
    const int status = vired_detail::resolve(*p, Rules::kPlan, &layout);
    if (status != VIRED_OK) return status;
    *plan_bytes = vired_detail::table_bytes(layout);
    return VIRED_OK;
}

// The caller's pointer is written only once every table is built, so a failure leaves it as it
// was.
VIRED_API int vired_plan_create(const vired_params *p, vired_plan **plan)
{
    if (p == nullptr || plan == nullptr) return VIRED_E_NULL;
    Layout layout;
    int status = vired_detail::resolve(*p, Rules::kPlan, &layout);
    if (status != VIRED_OK) return status;
    vired_plan *made = new (std::nothrow) vired_plan();
    if (made == nullptr) return VIRED_E_NO_MEMORY;
    // Must precede both build steps, which read all their sizes from the plan's layout.
    made->layout = layout;
    status = vired_detail::build_bank(made);
    // Has to follow build_bank: the kernels are initialised from the filters, runs and DCT matrix
    // made there.
    if (status == VIRED_OK) status = vired_detail::build_frame_tables(made);
    if (status != VIRED_OK) {
        delete made;
        return status;
    }
    *plan = made;
    return VIRED_OK;
}

// Null is accepted, as delete ignores it. No call may still be computing with the plan.
VIRED_API void vired_plan_free(vired_plan *plan) { delete plan; }

// Points into the plan, so it is valid only until vired_plan_free. The values are the resolved
// ones: an fft_order or upper edge given as 0 shows what was derived.
VIRED_API const vired_params *vired_plan_params(const vired_plan *plan)
{
    return plan != nullptr ? &plan->layout.params : nullptr;
}

VIRED_API size_t vired_plan_frames(const vired_plan *plan, size_t samples)
{
    return plan != nullptr ? static_cast<size_t>(frame_count(plan->layout, samples)) : 0;
}

// The width of a row of out: 100 frames of 13 coefficients need room for 1300 doubles.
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

// The sample count does not matter because the working buffers are sized by the layout alone.
VIRED_API uint64_t vired_plan_call_bytes(const vired_plan *plan, size_t samples)
{
    (void)samples;
    return plan != nullptr ? vired_detail::call_bytes(plan->layout) : 0;
}

// Passes 1 rather than 0, which would let the library choose the thread count.
VIRED_API int vired_plan_compute_as(const vired_plan *plan, const void *samples, int format, size_t n,
                                    double *out)
{
    return vired_plan_compute_threads(plan, samples, format, n, 1, out);
}

VIRED_API int vired_plan_compute_threads(const vired_plan *plan, const void *samples, int format, size_t n,
                                         uint32_t threads, double *out)
{
    // Null samples are allowed only with n of 0; out is required even then.
    if (plan == nullptr || out == nullptr || (samples == nullptr && n != 0)) return VIRED_E_NULL;
    // The format alone decides how the untyped pointer is read, so it must match the array's real
    // element type, and n counts elements, not bytes.
    switch (format) {
    case VIRED_FLOAT64: return compute_memory(*plan, static_cast<const double *>(samples), n, threads, out);
    case VIRED_FLOAT32: return compute_memory(*plan, static_cast<const float *>(samples), n, threads, out);
    case VIRED_INT16: return compute_memory(*plan, static_cast<const int16_t *>(samples), n, threads, out);
    default: return VIRED_E_FORMAT;
    }
}

// Takes frames, not samples. With threads 0 and no environment setting, 10000 frames get at most
// 10000 / 4096 = 2 threads, and anything under 8192 gets 1.
VIRED_API uint32_t vired_threads_for(size_t frames, uint32_t threads)
{
    return vired_detail::call_threads(threads, frames);
}

VIRED_API int vired_plan_compute(const vired_plan *plan, const double *samples, size_t n, double *out)
{
    return vired_plan_compute_as(plan, samples, VIRED_FLOAT64, n, out);
}

}  // extern "C"
