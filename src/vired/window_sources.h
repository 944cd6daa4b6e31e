// The sources a frame loop reads windows from: samples in memory of any of
// the three formats, and an open WAVE file read once, sample by sample. Not
// installed.
#ifndef VIRED_WINDOW_SOURCES_H
#define VIRED_WINDOW_SOURCES_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <type_traits>

#include "cwave_func.h"
#include "cwave_stream.h"
#include "frame_loop.h"

namespace vired_detail {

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

}  // namespace vired_detail

#endif  // VIRED_WINDOW_SOURCES_H
