// Sequential reading of one open WAVE file for the MFCC driver: the same
// samples, conversion and range test as wave_read_double(), but with one
// batch buffer for the whole analysis and the stream's position kept here, so
// that a run following the previous one costs neither an allocation nor a
// position query. Not exported.
#ifndef VIRED_CWAVE_STREAM_H
#define VIRED_CWAVE_STREAM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "cwave_func.h"

namespace cwave_detail {

// Why wave_open refused a file, for callers that tell people.
enum class Fault {
    kNone,
    kOpen,        // fopen failed: errno says why
    kNotRiff,     // no "RIFF" mark (or a file too short to hold one)
    kNotWave,     // a RIFF file of another form
    kNoFmt,       // no "fmt " chunk, or one too short for the PCM fields
    kNotPcm,      // a format tag other than PCM
    kChannels,    // not exactly one channel
    kWidth,       // samples narrower than 8 or wider than 32 bits
    kBlock,       // blocks wider than packed samples of that width
    kNoData,      // no "data" chunk, or an empty one
    kDataOffset,  // samples that start beyond 4 GiB
    kRead,        // a seek or position query failed
};

// What a reader accepts besides format tag 1 (PCM), and how its samples are
// stored. wave_open takes tag 1 only; the plan API's reader also takes the
// encodings writers choose for widths beyond 16 bits: WAVE_FORMAT_EXTENSIBLE
// with the PCM sub-format (sox's 24-bit files), and IEEE float of 32 or 64
// bits under tag 3 or as EXTENSIBLE's float sub-format.
enum class Accept { kPcmTag, kPcmAndFloat };
enum class Encoding { kPcm, kFloat };

// wave_open, saying why it refused.
FILE *open_wave(const char *path, WAVE_INFO *header, Fault *fault);
// The same with a wider choice; `*encoding` tells integers from floats (the
// record's leAudioFormat is the tag as written, 65534 for EXTENSIBLE).
FILE *open_wave(const char *path, WAVE_INFO *header, Accept accept, Encoding *encoding, bool *extensible,
                Fault *fault);

bool in_range(const WAVE_INFO *header, uint32_t from_sample, uint32_t number_samples);
uint64_t sample_offset(const WAVE_INFO *header, uint32_t from_sample);
size_t batch_bytes(const WAVE_INFO *header);

// Reads up to number_samples samples from the stream's position in batches
// through `buffer` (batch_bytes() long) into dest; returns how many arrived.
uint32_t read_batches(FILE *ptr, uint32_t bytes_per_sample, double *dest, uint32_t number_samples,
                      unsigned char *buffer, Encoding encoding = Encoding::kPcm);

class SampleReader {
public:
    // The stream and record must outlive the reader; the reader owns only
    // its batch buffer.
    SampleReader(FILE *stream, const WAVE_INFO *header, Encoding encoding = Encoding::kPcm);
    SampleReader(const SampleReader &) = delete;
    SampleReader &operator=(const SampleReader &) = delete;

    // Allocates the batch buffer; false when it cannot.
    bool init();

    // As wave_read_double(): CWAVE_SUCCESS when every sample arrived.
    int read(double *dest, uint32_t from_sample, uint32_t number_samples);

private:
    FILE *stream_;
    const WAVE_INFO *header_;
    Encoding encoding_;
    struct FreeBytes {
        void operator()(unsigned char *block) const noexcept { free(block); }
    };
    std::unique_ptr<unsigned char[], FreeBytes> buffer_;
    uint64_t position_ = 0;
    bool position_known_ = false;
};

}  // namespace cwave_detail

#endif  // VIRED_CWAVE_STREAM_H
