/*
 * Tabulates log10 and the reciprocal at the midpoints of 256 equal slices of [1, 2).
 */
#include "frame_log.h"

namespace vired_detail {
namespace frame {

void Log10Table::init()
{
    for (uint32_t j = 0; j < 256; ++j) {
        const double c = 1.0 + (static_cast<double>(j) + 0.5) / 256.0;
        log_[j] = crm::log10(c);
        inverse_[j] = 1.0 / c;
    }
}

}  // namespace frame
}  // namespace vired_detail
