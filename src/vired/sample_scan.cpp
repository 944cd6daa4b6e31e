// The look for unusable samples, on the threads of parallel.h.
#include "sample_scan.h"

#include <math.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel.h"

namespace vired_detail {
namespace {

// Samples looked at together: a branch-free test of a piece, so that the
// compiler's vector compares run over it, and an exit at its end.
constexpr size_t kPiece = 1024;

// A scan's unit of work, in samples, counted as the frames of a call are
// (kFramesPerThread units per thread when the library chooses).
constexpr uint64_t kSamplesPerUnit = 128;

template <typename T>
bool piece_usable(const T *x, size_t n, double limit)
{
    bool usable = true;
    for (size_t i = 0; i < n; ++i) usable &= fabs(static_cast<double>(x[i])) <= limit;
    return usable;
}

#if defined(__SSE2__)
// Doubles, two to a compare and four compares side by side: the look runs at
// the speed memory delivers the samples (about a fifth faster than the loop
// above as compilers build it). |x| <= limit is false for NaN, as above.
template <>
bool piece_usable<double>(const double *x, size_t n, double limit)
{
    const __m128d bound = _mm_set1_pd(limit);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d ok0 = _mm_castsi128_pd(_mm_set1_epi32(-1));
    __m128d ok1 = ok0, ok2 = ok0, ok3 = ok0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        ok0 = _mm_and_pd(ok0, _mm_cmple_pd(_mm_and_pd(_mm_loadu_pd(x + i), magnitude), bound));
        ok1 = _mm_and_pd(ok1, _mm_cmple_pd(_mm_and_pd(_mm_loadu_pd(x + i + 2), magnitude), bound));
        ok2 = _mm_and_pd(ok2, _mm_cmple_pd(_mm_and_pd(_mm_loadu_pd(x + i + 4), magnitude), bound));
        ok3 = _mm_and_pd(ok3, _mm_cmple_pd(_mm_and_pd(_mm_loadu_pd(x + i + 6), magnitude), bound));
    }
    const __m128d ok = _mm_and_pd(_mm_and_pd(ok0, ok1), _mm_and_pd(ok2, ok3));
    bool usable = _mm_movemask_pd(ok) == 3;
    for (; i < n; ++i) usable &= fabs(x[i]) <= limit;
    return usable;
}
#endif

template <typename T>
size_t first_in(const T *x, size_t n, double limit)
{
    for (size_t start = 0; start < n; start += kPiece) {
        const size_t length = n - start < kPiece ? n - start : kPiece;
        if (piece_usable(x + start, length, limit)) continue;
        for (size_t i = start; i < start + length; ++i) {
            if (!(fabs(static_cast<double>(x[i])) <= limit)) return i;
        }
    }
    return n;
}

template <typename T>
size_t first_unusable_on(const T *x, size_t n, double limit, uint32_t threads)
{
    if (threads <= 1) return first_in(x, n, limit);
    // Ranges of whole pieces; each finds its own first, and the first range
    // that has one holds the answer.
    const uint64_t pieces = (n + kPiece - 1) / kPiece;
    const FrameRanges ranges = split_frames(pieces, threads);
    size_t found[kMaxThreads];
    auto task = [&](uint64_t r) {
        const size_t start = static_cast<size_t>(ranges.first(r)) * kPiece;
        const size_t stop = start + static_cast<size_t>(ranges.size(r)) * kPiece;
        const size_t end = stop < n ? stop : n;
        found[r] = start + first_in(x + start, end - start, limit);
        return 0;
    };
    for_ranges(ranges, task);
    for (uint64_t r = 0; r < ranges.count; ++r) {
        const size_t end = (ranges.first(r) + ranges.size(r)) * kPiece;
        if (found[r] < (end < n ? end : n)) return found[r];
    }
    return n;
}

}  // namespace

uint32_t scan_threads(uint32_t requested, uint64_t n)
{
    const uint64_t units = n / kSamplesPerUnit;
    const uint32_t threads = call_threads(requested, units);
    const uint64_t most = units / kFramesPerThread > 0 ? units / kFramesPerThread : 1;
    return threads > most ? static_cast<uint32_t>(most) : threads;
}

size_t first_unusable(const double *samples, size_t n, double limit, uint32_t threads)
{
    return first_unusable_on(samples, n, limit, threads);
}

size_t first_unusable(const float *samples, size_t n, double limit, uint32_t threads)
{
    return first_unusable_on(samples, n, limit, threads);
}

}  // namespace vired_detail
