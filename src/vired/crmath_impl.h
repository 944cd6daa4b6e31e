// Internal to the correctly rounded functions: the accurate path.
#ifndef VIRED_CRMATH_IMPL_H
#define VIRED_CRMATH_IMPL_H

namespace vired_detail {
namespace crm {
namespace mp {

// Each for a finite argument the fast path could not round (never a special
// case: zeros, infinities, NaN, exact results are the caller's).
double log(double x);                // x > 0
double log10(double x);              // x > 0
double exp10(double x);              // |x| < 330, not an integer
double pow(double x, double y);      // x > 0, |y log x| < 745
double sincos(double x, bool want_cos);
double pow10_int(int n);             // 10^n exactly rounded, 0 <= n <= 400

}  // namespace mp
}  // namespace crm
}  // namespace vired_detail

#endif
