// Framing: where frame f of a signal of n samples starts, how many frames n
// samples give, and the samples of a frame that reaches past an edge of the
// signal, for every convention a feature kind follows.
#ifndef VIRED_FRAME_FRAMING_H
#define VIRED_FRAME_FRAMING_H

#include <stdint.h>

namespace vired_detail {
namespace frame {

enum class Edges : uint32_t {
    kSnip,      // frames lie within the signal: 1 + (n - window) / shift of them
    kCentred,   // Kaldi's: frame f centred on f shift + shift / 2, (n + shift / 2) / shift frames
    kPadded,    // window / 2 samples padded on each side (an STFT's centre=True):
                // frame f centred on f shift, 1 + (n + 2 (window / 2) - window) / shift frames
};

enum class Padding : uint32_t {
    kEdge,     // mirrored with the edge sample repeated: -1 is 0, n is n - 1 (Kaldi)
    kReflect,  // mirrored about the edge sample: -1 is 1, n is n - 2 (NumPy's "reflect")
};

struct Framing {
    uint32_t window = 0;
    uint32_t shift = 0;
    Edges edges = Edges::kSnip;
    Padding padding = Padding::kEdge;

    uint64_t frames(uint64_t n) const
    {
        if (n == 0) return 0;
        switch (edges) {
        case Edges::kSnip: return n < window ? 0 : 1 + (n - window) / shift;
        case Edges::kCentred: return (n + shift / 2) / shift;
        default: {
            const uint64_t padded = n + 2 * static_cast<uint64_t>(window / 2);
            return padded < window ? 0 : 1 + (padded - window) / shift;
        }
        }
    }

    // Frame f's first sample: negative, or reaching past n, near the edges
    // of centred and padded frames.
    int64_t start(uint64_t f) const
    {
        const int64_t at = static_cast<int64_t>(f) * shift;
        switch (edges) {
        case Edges::kSnip: return at;
        case Edges::kCentred: return at + shift / 2 - window / 2;
        default: return at - window / 2;
        }
    }

    // The sample that stands at s (any integer) of a signal of n > 0 samples.
    uint64_t index(int64_t s, int64_t n) const
    {
        if (padding == Padding::kEdge) {
            while (s < 0 || s >= n) s = s < 0 ? -s - 1 : 2 * n - 1 - s;
        } else {
            if (n == 1) return 0;
            while (s < 0 || s >= n) s = s < 0 ? -s : 2 * (n - 1) - s;
        }
        return static_cast<uint64_t>(s);
    }

    // Frame f's window samples into out, each read by at(i) for an i below n.
    template <typename Fetch>
    void fill(uint64_t f, uint64_t n, Fetch at, double *out) const
    {
        const int64_t first = start(f);
        const int64_t total = static_cast<int64_t>(n);
        if (first >= 0 && first + window <= total) {
            for (uint32_t j = 0; j < window; ++j) out[j] = at(static_cast<uint64_t>(first) + j);
        } else {
            for (uint32_t j = 0; j < window; ++j) out[j] = at(index(first + j, total));
        }
    }
};

}  // namespace frame
}  // namespace vired_detail

#endif  // VIRED_FRAME_FRAMING_H
