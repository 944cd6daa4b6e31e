// Streams through the C API: chunks of samples in, the rows they complete
// out, the same bits as one call over the whole signal.
#include <stdint.h>
#include <string.h>

#include <new>
#include <utility>

#include "plan_impl.h"

using vired_detail::frame_count;
using vired_detail::HeapArray;
using vired_detail::Layout;
using vired_detail::MemorySource;

// State carried between pushes. kept[0] is signal sample kept_from, and received - kept_from
// samples are held, always as doubles whatever format was pushed. next_frame is both the rows
// already delivered and the index of the next frame to compute. A push appends samples, runs the
// frames they complete and drops what later frames do not need; finish runs the remaining frames
// and closes the stream.
struct vired_stream {
    // Borrowed: freeing the stream leaves the plan alone, so the plan must outlive it.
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

// Bytes per sample, or 0 for an unknown format, which is how push_as rejects one.
int format_size(int format)
{
    switch (format) {
    case VIRED_FLOAT64: return 8;
    case VIRED_FLOAT32: return 4;
    case VIRED_INT16: return 2;
    default: return 0;
    }
}

// The frames a stream completes once `received` samples have arrived: a frame
// is complete once its whole window has arrived, and once the signal is long
// enough for it to be counted at all (one frame per whole shift).
uint64_t complete_frames(const Layout &l, uint64_t received)
{
    // With length 400 and shift 160, 400 samples complete one frame and 560 two. With length 100
    // and shift 160 the reach is 160, so a frame waits for its whole shift. The early 0 keeps the
    // unsigned subtraction from wrapping.
    const uint64_t reach = l.frame_length > l.frame_shift ? l.frame_length : l.frame_shift;
    return received < reach ? 0 : (received - reach) / l.frame_shift + 1;
}

template <typename T>
void widen(const T *from, size_t n, double *to)
{
    for (size_t i = 0; i < n; ++i) {
        if constexpr (sizeof(T) == 2) {
            // Scaling by a power of two is exact: -32768 becomes -1.0 and 16384 becomes 0.5.
            to[i] = from[i] * 0x1p-15;
        } else {
            to[i] = static_cast<double>(from[i]);
        }
    }
}

}  // namespace

extern "C" {

/* ---- streams -------------------------------------------------------------- */

VIRED_API int vired_stream_create(const vired_plan *plan, vired_stream **stream)
{
    if (plan == nullptr || stream == nullptr) return VIRED_E_NULL;
    vired_stream *made = new (std::nothrow) vired_stream();
    if (made == nullptr) return VIRED_E_NO_MEMORY;
    made->plan = plan;
    // The caller's pointer is set only after this succeeds, so a failed create leaves it
    // untouched.
    if (!made->work.init(plan->layout)) {
        delete made;
        return VIRED_E_NO_MEMORY;
    }
    *stream = made;
    return VIRED_OK;
}

VIRED_API void vired_stream_free(vired_stream *stream) { delete stream; }

// The rows a push of n samples would write, by the same arithmetic as push_as, so that the caller
// can size out beforehand. The two must change together.
VIRED_API size_t vired_stream_capacity(const vired_stream *stream, size_t n)
{
    if (stream == nullptr || stream->finished) return 0;
    const Layout &l = stream->plan->layout;
    const uint64_t frames = complete_frames(l, stream->received + n);
    return frames > stream->next_frame ? static_cast<size_t>(frames - stream->next_frame) : 0;
}

// The rows finish would write now. It uses frame_count, as finish does, rather than
// complete_frames, which leaves out frames whose window has not fully arrived.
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
    // Checked before any state changes, so the call can be repeated with a buffer.
    if (count > 0 && out == nullptr) return VIRED_E_NULL;

    // Append the new samples after those still needed.
    const uint64_t held = stream->received - stream->kept_from;
    if (held + n > stream->kept_capacity) {
        // Doubling keeps the copying small over many pushes: 300 held plus 3000 new grows 1024 to
        // 4096.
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
    // Only VIRED_INT16 gets here, since format_size has turned unknown formats away.
    default: widen(static_cast<const int16_t *>(samples), n, tail); break;
    }
    stream->received += n;

    *rows = 0;
    if (count == 0) return VIRED_OK;
    MemorySource<double> source(stream->kept.get(), stream->kept_from, stream->received, l.frame_length);
    if (!source.init()) return VIRED_E_NO_MEMORY;
    // run_frames works on a copy, stored back only on success, so that prior keeps matching
    // next_frame when it fails.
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
        // With length 400 and shift 160, 1000 samples give 4 frames; the next starts at 640, so
        // 640 samples go and 360 stay.
        const uint64_t drop =
            keep_from - stream->kept_from < held + n ? keep_from - stream->kept_from : held + n;
        // The ranges overlap when more samples stay than go, hence memmove.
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

// Delivers the frames push held back. An error returns before finished is set, so the stream stays
// open and the call can be repeated.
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
    // Only the sample buffer is released; received and next_frame remain, so the two counters
    // below still answer after finish.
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
