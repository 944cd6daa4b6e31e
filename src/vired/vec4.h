// Four doubles in one vector: a 256-bit register in the AVX2 variant of a
// kernel, two 128-bit ones in the baseline. Arithmetic on it is lane by lane,
// one IEEE operation per lane, as on scalars. Private to the engine's kernels.
#ifndef VIRED_VEC4_H
#define VIRED_VEC4_H

#include <stdint.h>
#include <string.h>

// The helpers are always inlined, so no vector crosses a call and the note
// about the AVX calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vired_detail {
namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4i __attribute__((vector_size(32)));

inline __attribute__((always_inline)) v4d load4(const double *p)
{
    v4d v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline __attribute__((always_inline)) void store4(double *p, v4d v) { memcpy(p, &v, sizeof v); }

}  // namespace
}  // namespace vired_detail

#endif
