// The accurate path of the correctly rounded functions (crmath.h): the same
// functions evaluated in binary fixed point of any width, in a loop that
// doubles the width until the value, with its error bound, rounds to one
// double (Ziv's strategy). Only the rare arguments whose fast-path value lies
// too close to a rounding boundary come here, so clarity wins over speed.
//
// A number is a two's complement integer N of `limbs` 64-bit words standing
// for N * 2^-P, with P = 64 * fraction words. Every operation truncates, and
// each function counts a bound on its truncations in units of 2^-P; the bound
// handed to the rounding is that count scaled up by 2^kGuardBits, which is
// far above it (a few thousand units at the most), so that the proof does not
// hang on careful bookkeeping.

#include "crmath_impl.h"

#include <stdint.h>
#include <string.h>

namespace vired_detail {
namespace crm {
namespace mp {
namespace {

typedef unsigned __int128 u128;

constexpr int kGuardBits = 24;

// The widest number: 128 fraction words (the loop's last width) and the 36
// more of sin and cos's reduction. Fixed, so that nothing is allocated (and
// nothing can fail or throw) on this path.
constexpr size_t kMaxWords = 168;
static_assert(128 + 18 + 18 <= kMaxWords, "sin and cos at the widest width need 164 words");

// The few operations of a vector that the arithmetic uses, over a fixed array.
struct Words {
    uint64_t v[kMaxWords];
    size_t n = 0;
    size_t size() const { return n; }
    uint64_t &operator[](size_t i) { return v[i]; }
    const uint64_t &operator[](size_t i) const { return v[i]; }
    uint64_t back() const { return v[n - 1]; }
    void assign(size_t count, uint64_t value)
    {
        n = count;
        for (size_t i = 0; i < count; ++i) v[i] = value;
    }
    uint64_t *begin() { return v; }
    uint64_t *end() { return v + n; }
    const uint64_t *begin() const { return v; }
    const uint64_t *end() const { return v + n; }
};

struct Num {
    Words w;  // little-endian words, two's complement
};

struct Ctx {
    int frac;   // fraction words
    int words;  // all words
    int P() const { return 64 * frac; }
    Num zero() const
    {
        Num n;
        n.w.assign(static_cast<size_t>(words), 0);
        return n;
    }
};

bool negative(const Num &a) { return (a.w.back() >> 63) != 0; }

void negate(Num &a)
{
    uint64_t carry = 1;
    for (uint64_t &v : a.w) {
        const uint64_t n = ~v + carry;
        carry = (carry != 0 && n == 0) ? 1 : 0;
        v = n;
    }
}

Num add(const Num &a, const Num &b)
{
    Num r = a;
    uint64_t carry = 0;
    for (size_t i = 0; i < r.w.size(); ++i) {
        const u128 s = static_cast<u128>(a.w[i]) + b.w[i] + carry;
        r.w[i] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    return r;
}

Num sub(const Num &a, const Num &b)
{
    Num nb = b;
    negate(nb);
    return add(a, nb);
}

bool is_zero(const Num &a)
{
    for (uint64_t v : a.w)
        if (v != 0) return false;
    return true;
}

// Magnitude times a word, then the sign back.
Num mul_word(const Num &a, uint64_t u)
{
    Num r = a;
    const bool neg = negative(r);
    if (neg) negate(r);
    uint64_t carry = 0;
    for (uint64_t &v : r.w) {
        const u128 p = static_cast<u128>(v) * u + carry;
        v = static_cast<uint64_t>(p);
        carry = static_cast<uint64_t>(p >> 64);
    }
    if (neg) negate(r);
    return r;
}

// Magnitude divided by a word, truncated toward zero.
Num div_word(const Num &a, uint64_t u)
{
    Num r = a;
    const bool neg = negative(r);
    if (neg) negate(r);
    u128 rem = 0;
    for (size_t i = r.w.size(); i-- > 0;) {
        const u128 cur = (rem << 64) | r.w[i];
        r.w[i] = static_cast<uint64_t>(cur / u);
        rem = cur % u;
    }
    if (neg) negate(r);
    return r;
}

// (a * b) / 2^P, truncated toward zero in magnitude.
Num mul(const Ctx &c, const Num &a, const Num &b)
{
    Num x = a, y = b;
    const bool neg = negative(x) != negative(y);
    if (negative(x)) negate(x);
    if (negative(y)) negate(y);
    const size_t n = x.w.size();
    uint64_t full[2 * kMaxWords + 1];
    for (size_t i = 0; i < 2 * n + 1; ++i) full[i] = 0;
    for (size_t i = 0; i < n; ++i) {
        if (x.w[i] == 0) continue;
        uint64_t carry = 0;
        for (size_t j = 0; j < n; ++j) {
            const u128 p = static_cast<u128>(x.w[i]) * y.w[j] + full[i + j] + carry;
            full[i + j] = static_cast<uint64_t>(p);
            carry = static_cast<uint64_t>(p >> 64);
        }
        size_t k = i + n;
        while (carry != 0) {
            const u128 s = static_cast<u128>(full[k]) + carry;
            full[k] = static_cast<uint64_t>(s);
            carry = static_cast<uint64_t>(s >> 64);
            ++k;
        }
    }
    Num r = c.zero();
    for (size_t i = 0; i < n; ++i) r.w[i] = full[i + static_cast<size_t>(c.frac)];
    if (neg) negate(r);
    return r;
}

Num shift_right(const Num &a, int s)
{  // arithmetic, s >= 0
    Num r = a;
    const bool neg = negative(r);
    if (neg) negate(r);
    const size_t n = r.w.size();
    const size_t q = static_cast<size_t>(s / 64);
    const int b = s % 64;
    for (size_t i = 0; i < n; ++i) {
        const size_t src = i + q;
        uint64_t v = src < n ? r.w[src] >> b : 0;
        if (b != 0 && src + 1 < n) v |= r.w[src + 1] << (64 - b);
        r.w[i] = v;
    }
    if (neg) negate(r);
    return r;
}

Num shift_left(const Num &a, int s)
{  // s >= 0; the caller keeps it in range
    Num r = a;
    const bool neg = negative(r);
    if (neg) negate(r);
    const size_t n = r.w.size();
    const size_t q = static_cast<size_t>(s / 64);
    const int b = s % 64;
    for (size_t i = n; i-- > 0;) {
        uint64_t v = i >= q ? r.w[i - q] << b : 0;
        if (b != 0 && i >= q + 1) v |= r.w[i - q - 1] >> (64 - b);
        r.w[i] = v;
    }
    if (neg) negate(r);
    return r;
}

// An integer m times 2^e, exactly when P >= -e (otherwise truncated).
Num from_scaled(const Ctx &c, int64_t m, int e)
{
    Num r = c.zero();
    const bool neg = m < 0;
    const uint64_t mag = neg ? static_cast<uint64_t>(-(m + 1)) + 1 : static_cast<uint64_t>(m);
    r.w[0] = mag;
    const int s = e + c.P();
    r = s >= 0 ? shift_left(r, s) : shift_right(r, -s);
    if (neg) negate(r);
    return r;
}

Num one(const Ctx &c) { return from_scaled(c, 1, 0); }

// Split a finite nonzero double into an odd-or-even integer mantissa and a
// power of two: x = m * 2^e with |m| < 2^53.
void decompose(double x, int64_t *m, int *e)
{
    uint64_t bits;
    __builtin_memcpy(&bits, &x, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mant = bits & ((UINT64_C(1) << 52) - 1);
    int ex;
    if (biased == 0) {
        ex = -1074;
    } else {
        mant |= UINT64_C(1) << 52;
        ex = biased - 1075;
    }
    *m = (bits >> 63) ? -static_cast<int64_t>(mant) : static_cast<int64_t>(mant);
    *e = ex;
}

// The top 64 bits of |a| as a double, with the power of two: a rough value
// for choosing a reduction (never for the result).
double approx(const Ctx &c, const Num &a)
{
    Num m = a;
    const bool neg = negative(m);
    if (neg) negate(m);
    // The two highest nonzero words, scaled by their place.
    size_t top = m.w.size();
    while (top > 0 && m.w[top - 1] == 0) --top;
    if (top == 0) return 0.0;
    const int place = 64 * static_cast<int>(top - 1) - c.P();
    double v = __builtin_ldexp(static_cast<double>(m.w[top - 1]), place);
    if (top >= 2) v += __builtin_ldexp(static_cast<double>(m.w[top - 2]), place - 64);
    return neg ? -v : v;
}

// ---- constants ---------------------------------------------------------------

// 2 atanh(a / b) for 0 <= a < b, a and b below 2^63, by the series
// 2 (z + z^3/3 + z^5/5 + ...), each power of z formed by words only. Adds its
// truncation count to *err.
Num atanh_ratio2(const Ctx &c, uint64_t a, uint64_t b, uint64_t *err)
{
    Num term = div_word(from_scaled(c, static_cast<int64_t>(a), 0), b);
    Num sum = term;
    uint64_t ops = 1;
    for (uint64_t k = 1; !is_zero(term); ++k) {
        term = div_word(mul_word(term, a), b);
        term = div_word(mul_word(term, a), b);
        sum = add(sum, div_word(term, 2 * k + 1));
        ops += 3;
    }
    *err += 2 * ops + 2;
    return add(sum, sum);
}

Num ln2(const Ctx &c, uint64_t *err) { return atanh_ratio2(c, 1, 3, err); }

// ln 10 = 3 ln 2 + ln (5/4), and ln(5/4) = 2 atanh(1/9).
Num ln10(const Ctx &c, uint64_t *err)
{
    uint64_t e2 = 0;
    const Num l2 = ln2(c, &e2);
    const Num r = add(mul_word(l2, 3), atanh_ratio2(c, 1, 9, err));
    *err += 3 * e2;
    return r;
}

// atan(1/b) = 1/b - 1/(3 b^3) + ...
Num atan_inv(const Ctx &c, uint64_t b, uint64_t *err)
{
    Num term = div_word(one(c), b);
    Num sum = term;
    uint64_t ops = 1;
    for (uint64_t k = 1; !is_zero(term); ++k) {
        term = div_word(term, b * b);
        const Num t = div_word(term, 2 * k + 1);
        sum = (k & 1) ? sub(sum, t) : add(sum, t);
        ops += 2;
    }
    *err += 2 * ops;
    return sum;
}

// pi / 2 = 8 atan(1/5) - 2 atan(1/239) (Machin).
Num half_pi(const Ctx &c, uint64_t *err)
{
    uint64_t e5 = 0, e239 = 0;
    const Num a = atan_inv(c, 5, &e5);
    const Num b = atan_inv(c, 239, &e239);
    *err += 8 * e5 + 2 * e239 + 1;
    return sub(mul_word(a, 8), mul_word(b, 2));
}

// 1 / d for 0.5 <= d < 4 by Newton's iteration y += y (1 - d y), from the
// double's reciprocal; each step doubles the correct bits, and the last one
// runs once more than needed to leave only the truncations' own error.
Num reciprocal(const Ctx &c, const Num &d, uint64_t *err)
{
    const double dv = approx(c, d);
    int64_t m;
    int e;
    decompose(1.0 / dv, &m, &e);
    Num y = from_scaled(c, m, e);
    int bits = 40;
    const Num unit = one(c);
    while (bits < c.P() + 8) {
        const Num t = sub(unit, mul(c, d, y));
        y = add(y, mul(c, y, t));
        bits *= 2;
    }
    const Num t = sub(unit, mul(c, d, y));
    y = add(y, mul(c, y, t));
    *err += 16 + 8 * (*err);
    return y;
}

// ---- rounding ------------------------------------------------------------------

// Round v * 2^scale (v with |error| <= err units of 2^-P) to the nearest
// double, ties to even; false when the error interval does not decide it.
// With err 0 the value is taken as exact and its ties go to even; with force
// the nearest is taken whatever the error (the loop's last width).
bool round_to_double(const Ctx &c, const Num &v, int scale, uint64_t err, double *out, bool force = false)
{
    Num m = v;
    const bool neg = negative(m);
    if (neg) negate(m);
    const bool exact = err == 0;
    // The error bound, scaled far above the count (see the top of the file).
    const u128 e = exact ? 0 : static_cast<u128>(err) << kGuardBits;
    int len = 0;
    for (size_t i = m.w.size(); i-- > 0;) {
        if (m.w[i] != 0) {
            len = 64 * static_cast<int>(i) + 64 - __builtin_clzll(m.w[i]);
            break;
        }
    }
    if (len == 0) {
        if (!exact && !force) return false;
        *out = neg ? -0.0 : 0.0;
        return true;
    }
    if (!exact && !force && len < 64 + kGuardBits + 64 + 2) return false;  // too little is known
    // The leading bit's power of two, and the precision the result has there.
    const int lead = len - 1 + scale - c.P();
    if (lead > 1023) {
        *out = neg ? -__builtin_inf() : __builtin_inf();
        return true;
    }
    int prec = 53;
    if (lead < -1022) prec = 53 - (-1022 - lead);
    if (prec < 0) {
        // Below a quarter of the smallest subnormal (the leading bit is at
        // 2^-1076 or lower): the nearest is zero.
        *out = neg ? -0.0 : 0.0;
        return true;
    }
    // prec 0: between 2^-1075 and 2^-1074, the nearest is 0 or the smallest
    // subnormal, decided by the window below as any other rounding.
    const int drop = len - prec;  // bits below the result's last place
    uint64_t qm;
    bool up = false;
    if (drop <= 0) {
        if (!exact && !force) return false;
        qm = shift_left(m, -drop).w[0];
    } else {
        // The dropped bits as a 127-bit window under the kept ones.
        const Num low = drop >= 127 ? shift_right(m, drop - 127) : shift_left(m, 127 - drop);
        const u128 mask = (static_cast<u128>(1) << 127) - 1;
        const u128 window = (static_cast<u128>(low.w[1]) << 64 | low.w[0]) & mask;
        const u128 half = static_cast<u128>(1) << 126;
        qm = shift_right(m, drop).w[0];
        if (exact || force) {
            // Bits cut below the window, when drop > 127, make a value in
            // (window, window + 1): never a tie, and the nearest is decided.
            bool sticky = false;
            if (drop > 127) {
                const Num back = shift_left(shift_right(m, drop - 127), drop - 127);
                sticky = !is_zero(sub(m, back));
            }
            up = window > half || (window == half && (sticky || (qm & 1) != 0));
        } else {
            // The error in window units, rounded up; the interval must stay
            // off the midpoint and inside this binade.
            const int s = drop - 127;
            const u128 ew = (s >= 0 ? (e >> s) : (e << -s)) + 2;
            if (window + ew < half && window >= ew) {
                up = false;
            } else if (window > half + ew && window + ew <= mask) {
                up = true;
            } else {
                return false;
            }
        }
    }
    if (up) ++qm;
    const double r = __builtin_ldexp(static_cast<double>(qm),
                                     (drop > 0 ? drop : 0) + scale - c.P() + (drop < 0 ? drop : 0));
    *out = neg ? -r : r;
    return true;
}

// The loop: widths of 256, 512, ... bits until the value rounds; the widest
// value is rounded as it stands (no argument the engine passes comes near it).
template <typename F>
double ziv(int int_words, F &&eval)
{
    double out = 0.0;
    for (int frac = 4; frac <= 128; frac *= 2) {
        Ctx c{frac, frac + int_words};
        if (eval(c, &out, frac == 128)) return out;
    }
    return out;
}

// The error count of a value with error err units, times m 2^e (and one more
// unit for the shift's truncation); the callers keep it below 2^40.
uint64_t scaled_error(uint64_t err, uint64_t m, int e)
{
    u128 t = static_cast<u128>(err) * m;
    t = e >= 0 ? t << e : (t >> -e) + 1;
    return static_cast<uint64_t>(t) + 1;
}

// log of a positive finite x = m 2^e, m in [2^52, 2^53) after scaling, as
// e' ln 2 + 2 atanh((m' - 1) / (m' + 1)) with m' in [0.75, 1.5).
bool eval_log(const Ctx &c, double x, Num *value, uint64_t *err)
{
    int64_t m;
    int e;
    decompose(x, &m, &e);
    while (m < (INT64_C(1) << 52)) {
        m <<= 1;
        --e;
    }
    // x = (m / 2^52) 2^(e + 52); bring the mantissa into [0.75, 1.5).
    int64_t top = INT64_C(1) << 52;
    int ex = e + 52;
    if (m >= 3 * (INT64_C(1) << 51)) {
        top <<= 1;  // m / 2^53 in [0.75, 1)
        ++ex;
    }
    const int64_t a = m - top;
    const uint64_t b = static_cast<uint64_t>(m + top);
    uint64_t e1 = 0;
    Num r = atanh_ratio2(c, static_cast<uint64_t>(a < 0 ? -a : a), b, &e1);
    if (a < 0) negate(r);
    if (ex != 0) {
        uint64_t e2 = 0;
        Num l2 = ln2(c, &e2);
        const bool neg = ex < 0;
        Num t = mul_word(l2, static_cast<uint64_t>(neg ? -ex : ex));
        if (neg) negate(t);
        r = add(r, t);
        e1 += e2 * static_cast<uint64_t>(neg ? -ex : ex) + 1;
    }
    *value = r;
    *err = e1 + 1;
    return true;
}

// exp(t) as v 2^k (v in fixed point, about [0.7, 1.5)) for |t| < 800.
void eval_exp(const Ctx &c, const Num &t, uint64_t t_err, Num *v, int *k, uint64_t *err)
{
    uint64_t e2 = 0;
    const Num l2 = ln2(c, &e2);
    const double tv = approx(c, t);
    const double kk = __builtin_nearbyint(tv / 0.6931471805599453);
    const int64_t ki = static_cast<int64_t>(kk);
    Num kl = mul_word(l2, static_cast<uint64_t>(ki < 0 ? -ki : ki));
    if (ki < 0) negate(kl);
    Num r = sub(t, kl);  // |r| <= ln 2 / 2 + a little
    const uint64_t r_err = t_err + e2 * static_cast<uint64_t>(ki < 0 ? -ki : ki) + 1;
    constexpr int kHalvings = 12;
    r = shift_right(r, kHalvings);
    // Taylor series of exp at r / 2^12.
    Num sum = one(c);
    Num term = one(c);
    uint64_t ops = 0;
    for (uint64_t n = 1; !is_zero(term); ++n) {
        term = div_word(mul(c, term, r), n);
        sum = add(sum, term);
        ops += 3;
    }
    // Squaring 12 times: each doubles the relative error (and adds a unit).
    uint64_t e = ops + 2 + r_err;  // an error of r carries into exp(r) at most e-fold
    for (int i = 0; i < kHalvings; ++i) {
        sum = mul(c, sum, sum);
        e = 2 * e + 4;  // the value stays below 2 in magnitude
    }
    *v = sum;
    *k = static_cast<int>(ki);
    *err = e;
}

}  // namespace

double log(double x)
{
    return ziv(2, [&](const Ctx &c, double *out, bool force) {
        Num v;
        uint64_t err;
        eval_log(c, x, &v, &err);
        return round_to_double(c, v, 0, err, out, force);
    });
}

double log10(double x)
{
    return ziv(2, [&](const Ctx &c, double *out, bool force) {
        Num v;
        uint64_t err;
        eval_log(c, x, &v, &err);
        uint64_t e10 = 0;
        const Num l10 = ln10(c, &e10);
        const Num inv = reciprocal(c, l10, &e10);
        // |log x| < 745 and 1/ln 10 < 0.5: the product's error is the
        // operands' errors weighed by the other's size, plus one.
        const Num r = mul(c, v, inv);
        return round_to_double(c, r, 0, err + 745 * e10 + 2, out, force);
    });
}

namespace {

// exp(a y) rounded, for a value a (with its error count) and a double y.
bool round_exp_of_product(const Ctx &c, const Num &a, uint64_t a_err, double y, double *out, bool force)
{
    int64_t m;
    int e;
    decompose(y, &m, &e);
    const uint64_t am = static_cast<uint64_t>(m < 0 ? -m : m);
    Num t = mul_word(a, am);
    const uint64_t t_err = scaled_error(a_err, am, e);
    t = e >= 0 ? shift_left(t, e) : shift_right(t, -e);
    if (m < 0) negate(t);
    Num v;
    int k;
    uint64_t err;
    eval_exp(c, t, t_err, &v, &k, &err);
    return round_to_double(c, v, k, err, out, force);
}

}  // namespace

double exp10(double x)
{
    // x ln 10 with |x| < 330.
    return ziv(4, [&](const Ctx &c, double *out, bool force) {
        uint64_t e10 = 0;
        const Num l10 = ln10(c, &e10);
        return round_exp_of_product(c, l10, e10, x, out, force);
    });
}

double pow(double x, double y)
{
    return ziv(4, [&](const Ctx &c, double *out, bool force) {
        Num lx;
        uint64_t lerr;
        eval_log(c, x, &lx, &lerr);
        return round_exp_of_product(c, lx, lerr, y, out, force);
    });
}

// sin (want_cos false) or cos of a finite nonzero x: t = x (2/pi) with 2/pi
// to 1100 bits beyond the target width, so that the fraction of t is known to
// the width even for x near 2^1024; r = frac(t) pi/2 with |r| <= pi/4; then
// the Taylor series of sin or cos at r, by quadrant.
double sincos(double x, bool want_cos)
{
    return ziv(1, [&](const Ctx &c, double *out, bool force) {
        Ctx w{c.frac + 18, c.frac + 18 + 18};  // 1152 more fraction bits, 1152 integer bits
        int64_t m;
        int e;
        decompose(x, &m, &e);
        uint64_t ep = 0;
        const Num hp = half_pi(w, &ep);
        uint64_t er = ep;
        const Num two_over_pi = reciprocal(w, hp, &er);
        // t = m 2^e (2/pi): the product's error is |m| 2^e units of 2/pi's error.
        Num t = mul_word(two_over_pi, static_cast<uint64_t>(m < 0 ? -m : m));
        if (e >= 0) {
            t = shift_left(t, e);
        } else {
            t = shift_right(t, -e);
        }
        if (m < 0) negate(t);
        // Nearest integer q (its last two bits are all that matter) and the
        // fraction f = t - q in [-1/2, 1/2].
        const Num half = from_scaled(w, 1, -1);
        Num tq = add(t, half);
        const size_t fw = static_cast<size_t>(w.frac);
        const uint64_t q = tq.w[fw] & 3;
        for (size_t i = fw; i < tq.w.size(); ++i) tq.w[i] = 0;  // floor's fraction
        Num f = sub(tq, half);
        Num r = mul(w, f, hp);
        // Back to the target width: the reduced argument's error is far below
        // its last unit there.
        Num rr = c.zero();
        const Num rs = shift_right(r, 64 * (w.frac - c.frac));
        for (size_t i = 0; i < rr.w.size(); ++i) rr.w[i] = rs.w[i];  // |r| < 1: the low words hold it
        const Num r2 = mul(c, rr, rr);
        // The series: sin starts at r, cos at 1; each term is the last times
        // -r^2 / ((n + 1)(n + 2)).
        const bool use_cos = want_cos ? (q & 1) == 0 : (q & 1) == 1;
        Num term = use_cos ? one(c) : rr;
        Num sum = term;
        uint64_t ops = 4;
        for (uint64_t n = use_cos ? 0 : 1; !is_zero(term); n += 2) {
            term = div_word(div_word(mul(c, term, r2), n + 1), n + 2);
            negate(term);
            sum = add(sum, term);
            ops += 4;
        }
        // The sign by quadrant: sin is negative in quadrants 2 and 3 of its
        // own (q = 2, 3); cos in q = 1, 2.
        const bool flip = want_cos ? (q == 1 || q == 2) : (q == 2 || q == 3);
        if (flip) negate(sum);
        return round_to_double(c, sum, 0, ops + 4, out, force);
    });
}

double pow10_int(int n)
{
    // 10^n = 5^n 2^n: 5^n as an exact integer, rounded once.
    Ctx c{0, (n * 37) / 1000 + 2};  // 5^n < 2^(2.33 n) = 2^(64 * 0.0363 n)
    Num v = c.zero();
    v.w[0] = 1;
    for (int i = 0; i < n; ++i) v = mul_word(v, 5);
    double out = 0.0;
    round_to_double(c, v, n, 0, &out);
    return out;
}

}  // namespace mp
}  // namespace crm
}  // namespace vired_detail
