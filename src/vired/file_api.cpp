// WAVE files through the C API: a file opened once, its samples read window
// by window into a plan's frames.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <new>

#include "cwave_stream.h"
#include "frame_ranges.h"
#include "plan_impl.h"

using vired_detail::frame_count;
using vired_detail::WaveSource;

struct vired_file {
    FILE *stream = nullptr;
    WAVE_INFO header{};
    // The whole samples the data chunk declares, present or not.
    uint64_t declared = 0;
    cwave_detail::Encoding encoding = cwave_detail::Encoding::kPcm;
    bool extensible = false;
};

namespace {

int status_of(cwave_detail::Fault fault)
{
    using cwave_detail::Fault;
    switch (fault) {
    case Fault::kNone: return VIRED_OK;
    case Fault::kOpen: return VIRED_E_OPEN;
    case Fault::kNotRiff: return VIRED_E_NOT_RIFF;
    case Fault::kNotWave: return VIRED_E_NOT_WAVE;
    case Fault::kNoFmt: return VIRED_E_NO_FMT;
    case Fault::kNotPcm: return VIRED_E_NOT_PCM;
    case Fault::kChannels: return VIRED_E_CHANNELS;
    case Fault::kWidth: return VIRED_E_WIDTH;
    case Fault::kBlock: return VIRED_E_BLOCK;
    case Fault::kNoData: return VIRED_E_NO_DATA;
    case Fault::kDataOffset: return VIRED_E_DATA_OFFSET;
    case Fault::kRead: return VIRED_E_READ;
    }
    return VIRED_E_READ;
}

// A second stream on an open file, with a file position of its own; null
// where the system has no /proc/self/fd.
FILE *reopen(FILE *stream)
{
    char name[40];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fileno(stream));
    return fopen(name, "rb");
}

// A stream opened for one range of frames, closed with it.
struct Reopened {
    FILE *stream = nullptr;
    ~Reopened()
    {
        if (stream != nullptr) fclose(stream);
    }
};

}  // namespace

extern "C" {

/* ---- files ---------------------------------------------------------------- */

VIRED_API int vired_file_open(const char *path, vired_file **file)
{
    if (path == nullptr || file == nullptr) return VIRED_E_NULL;
    vired_file *made = new (std::nothrow) vired_file();
    if (made == nullptr) return VIRED_E_NO_MEMORY;
    cwave_detail::Fault fault;
    errno = 0;
    made->stream = cwave_detail::open_wave(path, &made->header, cwave_detail::Accept::kPcmAndFloat,
                                           &made->encoding, &made->extensible, &fault);
    if (made->stream == nullptr) {
        const int saved = errno;
        delete made;
        errno = saved;
        return fault == cwave_detail::Fault::kNone ? VIRED_E_READ : status_of(fault);
    }
    made->declared = made->header.leSubchunkDataSize / made->header.coBytesPerSample;
    *file = made;
    return VIRED_OK;
}

VIRED_API void vired_file_close(vired_file *file)
{
    if (file == nullptr) return;
    wave_close(file->stream);
    delete file;
}

VIRED_API uint32_t vired_file_rate(const vired_file *file)
{
    return file != nullptr ? file->header.leSampleRate : 0;
}

VIRED_API size_t vired_file_samples(const vired_file *file)
{
    return file != nullptr ? file->header.coNumSamples : 0;
}

VIRED_API uint64_t vired_file_declared_samples(const vired_file *file)
{
    return file != nullptr ? file->declared : 0;
}

VIRED_API uint32_t vired_file_bits(const vired_file *file)
{
    return file != nullptr ? file->header.leBitsPerSample : 0;
}

VIRED_API int vired_file_encoding(const vired_file *file)
{
    if (file == nullptr) return 0;
    return (file->encoding == cwave_detail::Encoding::kFloat ? VIRED_FILE_FLOAT : VIRED_FILE_PCM) |
           (file->extensible ? VIRED_FILE_EXTENSIBLE : 0);
}

VIRED_API int vired_plan_compute_file(const vired_plan *plan, vired_file *file, double *out)
{
    return vired_plan_compute_file_threads(plan, file, 1, out);
}

VIRED_API int vired_plan_compute_file_threads(const vired_plan *plan, vired_file *file, uint32_t threads,
                                              double *out)
{
    if (plan == nullptr || file == nullptr || out == nullptr) return VIRED_E_NULL;
    if (plan->layout.params.sample_rate != file->header.leSampleRate) return VIRED_E_RATE_MISMATCH;
    const uint32_t n = file->header.coNumSamples;
    const uint64_t frames = frame_count(plan->layout, n);
    if (frames == 0) return VIRED_OK;
    // Each range after the first reads through a stream of its own, opened
    // anew on the same open file (not its path, which may name another file
    // by now), so that no two threads move one file position.
    const uint64_t wanted =
        vired_detail::split_frames(frames, vired_detail::call_threads(threads, frames)).count;
    std::unique_ptr<Reopened[]> streams(wanted > 1 ? new (std::nothrow) Reopened[wanted] : nullptr);
    uint32_t usable = 1;
    if (streams) {
        while (usable < wanted && (streams[usable].stream = reopen(file->stream)) != nullptr) ++usable;
    }
    auto make = [&](uint64_t r) {
        FILE *stream = r == 0 ? file->stream : streams[r].stream;
        std::unique_ptr<WaveSource> source(new (std::nothrow) WaveSource(
            stream, &file->header, n, plan->layout.frame_length, file->encoding));
        if (source && !source->init()) source.reset();
        return source;
    };
    return vired_detail::compute_ranges<WaveSource>(*plan, frames, usable, make, out);
}

}  // extern "C"
