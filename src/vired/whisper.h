// Whisper's log-mel input features: 30 s of 16 kHz audio (cut, or padded
// with zeros) as n_mels x 3000 float32 values, computed as transformers'
// WhisperFeatureExtractor computes them, in double precision and rounded
// once: frames of 400 samples every 160 over the chunk padded by 200
// reflected samples on each side, the periodic Hann window, the power
// spectrum, Slaney mel filters with Slaney's normalisation from 0 to 8 kHz,
// log10 of the energies floored at 1e-10, the last frame dropped, every value
// raised to at least the chunk's largest minus 8, then (x + 4) / 4.
#ifndef VIRED_WHISPER_H
#define VIRED_WHISPER_H

#include <stddef.h>
#include <stdint.h>

namespace vired_detail {
namespace whisper {

constexpr uint32_t kSampleRate = 16000;
constexpr uint32_t kChunkSamples = 30 * kSampleRate;
constexpr uint32_t kFrames = 3000;
constexpr uint32_t kMaxMels = 512;

enum Status { kOk = 0, kBadMels, kNoMemory };

// The features of `chunks` chunks into out (chunks x n_mels x 3000, row-major):
// chunk c is samples[c * 480000 ...] up to 480000 of them, those past n
// zero. n_mels from 1 to kMaxMels (80; 128 for large-v3).
int log_mel(const float *samples, size_t n, uint32_t n_mels, size_t chunks, float *out);

}  // namespace whisper
}  // namespace vired_detail

#endif  // VIRED_WHISPER_H
