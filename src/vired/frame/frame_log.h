// The log of a filter energy with its floor: natural (Kaldi) or base 10
// (Whisper), each value the correctly rounded log of the floored energy.
#ifndef VIRED_FRAME_LOG_H
#define VIRED_FRAME_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "crmath.h"
#include "vec4.h"

namespace vired_detail {
namespace frame {

enum class LogBase : uint32_t { kNatural, kTen };

// log(max(v, floor)) in the base; the floor is compared first, so an energy
// below it (or a NaN, which no comparison passes) takes the floor's log.
inline double log_floored(double v, double floor, LogBase base)
{
    const double x = v > floor ? v : floor;
    return base == LogBase::kNatural ? crm::log(x) : crm::log10(x);
}

}  // namespace frame
}  // namespace vired_detail

#endif  // VIRED_FRAME_LOG_H
