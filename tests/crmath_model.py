"""Correctly rounded elementary functions for the models, from mpmath.

Each value is computed at 200 bits and rounded once to the nearest double
(mpmath's float() rounds to nearest, ties to even): the exact value of a
transcendental function of a double is never a midpoint between doubles, and
no double argument needs more than about 120 bits to round its value, so the
double rounding through 200 bits is the correctly rounded result. The engine's
own functions are independent of these (they are C++, table-driven, with their
own accurate path), and the tests compare the two bit for bit.
"""

import math
import struct
from functools import lru_cache, wraps

import mpmath

_CTX = mpmath.MPContext()
_CTX.prec = 200
_TINY = _CTX.ldexp(1, -1022)


def _special(v):
    return not math.isfinite(v)


def _double(v):
    """The double nearest to v. mpmath's float() rounds a subnormal twice
    (to 53 bits, then to the subnormal's place), so those are rounded here
    from the exact multiple of 2^-1074."""
    if abs(v) >= _TINY:
        return float(v)
    scaled = _CTX.ldexp(v, 1074)
    n = int(_CTX.floor(scaled))
    rest = scaled - n
    if rest > 0.5 or (rest == 0.5 and n % 2 == 1):
        n += 1
    return math.ldexp(float(n), -1074) if n != 0 else math.copysign(0.0, v)


def _cached(function):
    """lru_cache keyed by the arguments' bits (it takes 0.0 and -0.0 alike)."""

    @lru_cache(maxsize=1 << 16)
    def by_bits(*keys):
        return function(*(struct.unpack("<d", k)[0] for k in keys))

    @wraps(function)
    def call(*args):
        return by_bits(*(struct.pack("<d", a) for a in args))

    return call


@_cached
def log(v):
    if v > 0.0 and math.isfinite(v):
        return 0.0 if v == 1.0 else _double(_CTX.log(_CTX.mpf(v)))
    if v == 0.0:
        return -math.inf
    if v == math.inf or math.isnan(v):
        return v
    return math.nan


@_cached
def log10(v):
    if v > 0.0 and math.isfinite(v):
        n = round(math.log10(v))
        if 0 <= n <= 22 and v == 10.0**n:
            return float(n)
        return _double(_CTX.log10(_CTX.mpf(v)))
    return log(v)


@_cached
def exp10(v):
    if math.isnan(v):
        return v
    if v >= 309.0:
        return math.inf
    if v < -324.0:
        return 0.0
    if v == int(v):
        # 10^n exactly, rounded once (Python's int to float conversion
        # rounds to nearest, ties to even).
        n = int(v)
        return float(10**n) if n >= 0 else _double(_CTX.power(10, _CTX.mpf(v)))
    return _double(_CTX.power(10, _CTX.mpf(v)))


@_cached
def sin(v):
    if _special(v):
        return math.nan
    return v if v == 0.0 else _double(_CTX.sin(_CTX.mpf(v)))


@_cached
def cos(v):
    if _special(v):
        return math.nan
    return 1.0 if v == 0.0 else _double(_CTX.cos(_CTX.mpf(v)))


@_cached
def power(x, y):
    """x^y for x >= 0, as the engine's povey window takes it."""
    if x == 1.0 or y == 0.0:
        return 1.0
    if x == 0.0:
        return 0.0 if y > 0 else math.inf
    return _double(_CTX.power(_CTX.mpf(x), _CTX.mpf(y)))
