// The engine's elementary functions, correctly rounded: each returns the
// double nearest to the exact mathematical value of its argument (ties to
// even), so that its bits are the same on every IEEE-754 machine whatever its
// C library, compiler or CPU features. Nothing in the engine calls the C
// library's log, log10, pow, exp, sin or cos; sqrt and the basic operations
// are exact under IEEE-754 already and stay.
//
// Each function evaluates a double-double approximation with a known bound on
// its error and tests whether every value within the bound rounds to the same
// double; the rare argument that fails the test is evaluated again in wide
// fixed point (crmath_mp.cpp) until it passes.
#ifndef VIRED_CRMATH_H
#define VIRED_CRMATH_H

#include <stddef.h>

namespace vired_detail {
namespace crm {

double log(double x);
double log10(double x);
// 10^x, the mel scale's inverse.
double exp10(double x);
double sin(double x);
double cos(double x);
// x^y for x >= 0 (NaN for x < 0), as exp(y log x) rounded once. Kaldi's povey
// window is the one caller (y = 0.85).
double pow(double x, double y);

// y[i] = log(x[i]) (sin, cos) for i < n: the scalar calls' values, several
// arguments at a time in vector lanes (crmath_lanes.cpp); y may be x.
void log_array(const double *x, double *y, size_t n);
void sin_array(const double *x, double *y, size_t n);
void cos_array(const double *x, double *y, size_t n);

// True when this build's functions are correctly rounded (always, unless the
// build was configured with VIRED_LIBM_FUNCTIONS, which takes the C library's).
bool correctly_rounded();

}  // namespace crm
}  // namespace vired_detail

#endif
