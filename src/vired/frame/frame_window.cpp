#include "frame_window.h"

#include "crmath.h"

namespace vired_detail {
namespace frame {

namespace crm = vired_detail::crm;

namespace {
constexpr double kPi = 3.141592653589793;
}

void window_table(Window window, uint32_t n, double blackman_coeff, double *out)
{
    // 2 pi / (n - 1) is formed once and multiplied by i, not 2 pi i divided
    // by n - 1: the tables Kaldi and the design's MFCC were built with.
    const double span = window == Window::kHannPeriodic ? static_cast<double>(n) : static_cast<double>(n - 1);
    const double a = 2.0 * kPi / span;
    for (uint32_t i = 0; i < n; ++i) {
        const double x = a * static_cast<double>(i);
        double v;
        switch (window) {
        case Window::kPovey: v = crm::pow(0.5 - 0.5 * crm::cos(x), 0.85); break;
        case Window::kHamming: v = 0.54 - 0.46 * crm::cos(x); break;
        case Window::kHanning:
        case Window::kHannPeriodic: v = 0.5 - 0.5 * crm::cos(x); break;
        case Window::kRectangular: v = 1.0; break;
        default: v = blackman_coeff - 0.5 * crm::cos(x) + (0.5 - blackman_coeff) * crm::cos(2.0 * x); break;
        }
        out[i] = v;
    }
}

}  // namespace frame
}  // namespace vired_detail
