// The log of a filter energy with its floor: natural (Kaldi) or base 10
// (Whisper), each value the correctly rounded log of the floored energy; and
// a quicker base-10 log for kinds whose result is rounded to float32.
#ifndef VIRED_FRAME_LOG_H
#define VIRED_FRAME_LOG_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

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

// log10 of a positive finite normal double, within a few units in the last
// place: x = 2^e m with m in [1, 2); m against the nearest of 256 centres c_j
// (1 + (j + 1/2) / 256), log10 m = log10 c_j + log10(1 + r), r = (m - c_j) /
// c_j below 2^-9, the second by its series to r^6 (the next term is below
// 2^-60). The table holds crm::log10(c_j); the rest is basic arithmetic, so
// the value is the same on every IEEE-754 machine. Anything else (zero,
// negatives, subnormals, infinities, NaN) goes to crm::log10.
class Log10Table {
public:
    void init();
    inline double operator()(double x) const
    {
        uint64_t bits;
        memcpy(&bits, &x, sizeof bits);
        const uint64_t exponent = bits >> 52;  // with the sign bit: a negative goes to crm::log10
        if (exponent == 0 || exponent >= 0x7ff) return crm::log10(x);
        const uint64_t mantissa_bits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
        double m;
        memcpy(&m, &mantissa_bits, sizeof m);
        const uint32_t j = static_cast<uint32_t>((bits >> 44) & 0xff);
        const double c = 1.0 + (static_cast<double>(j) + 0.5) / 256.0;
        const double r = (m - c) * inverse_[j];
        // ln(1 + r) = r - r^2/2 + r^3/3 - r^4/4 + r^5/5 - r^6/6, in Horner's form.
        const double series =
            r * (1.0 + r * (-0.5 + r * (1.0 / 3.0 + r * (-0.25 + r * (0.2 + r * (-1.0 / 6.0))))));
        const double e = static_cast<double>(static_cast<int64_t>(exponent) - 1023);
        // log10(2) and 1 / ln(10), each the double nearest.
        return (e * 0.30102999566398120 + log_[j]) + series * 0.43429448190325176;
    }

    // The same for four positive finite normal doubles in vector lanes,
    // each lane's operations those of operator() (the table read lane by
    // lane); what is not normal is the caller's to keep out.
    template <typename V, typename I>
    inline __attribute__((always_inline)) V four(V x) const
    {
        I bits;
        memcpy(&bits, &x, sizeof bits);
        const I exponent = bits >> 52;
        const I mantissa_bits = (bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL;
        V m;
        memcpy(&m, &mantissa_bits, sizeof m);
        const I j = (bits >> 44) & 0xff;
        const V c = 1.0 + (__builtin_convertvector(j, V) + 0.5) / 256.0;
        const V inverse = {inverse_[j[0]], inverse_[j[1]], inverse_[j[2]], inverse_[j[3]]};
        const V logs = {log_[j[0]], log_[j[1]], log_[j[2]], log_[j[3]]};
        const V r = (m - c) * inverse;
        const V series =
            r * (1.0 + r * (-0.5 + r * (1.0 / 3.0 + r * (-0.25 + r * (0.2 + r * (-1.0 / 6.0))))));
        const V e = __builtin_convertvector(exponent - 1023, V);
        return (e * 0.30102999566398120 + logs) + series * 0.43429448190325176;
    }

private:
    double log_[256];
    double inverse_[256];
};

}  // namespace frame
}  // namespace vired_detail

#endif  // VIRED_FRAME_LOG_H
