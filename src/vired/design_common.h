// What the design's building blocks (design_frame, design_fft, design_mel)
// share: the engine's correctly rounded functions and zero-filled blocks of
// doubles. Not installed.
#ifndef VIRED_DESIGN_COMMON_H
#define VIRED_DESIGN_COMMON_H

#include <stdint.h>

#include "crmath.h"
#include "transform.h"

// The engine's correctly rounded elementary functions.
namespace crm = vired_detail::crm;

namespace vired_design {

using vired_detail::alloc_array;
using vired_detail::HeapArray;
using DoubleBlock = HeapArray<double>;

constexpr double kPi = 3.141592653589793;

// A zero-filled block of `count` doubles, or null. A count of zero still gets
// a distinct, non-null block, so that an empty table or matrix can be told
// apart from a failed allocation and released like any other.
inline double *alloc_doubles(uint64_t count) { return alloc_array<double>(count); }

}  // namespace vired_design

#endif  // VIRED_DESIGN_COMMON_H
