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
from functools import lru_cache

import mpmath

_CTX = mpmath.MPContext()
_CTX.prec = 200


def _special(v):
    return not math.isfinite(v)


@lru_cache(maxsize=1 << 16)
def log(v):
    if v > 0.0 and math.isfinite(v):
        return 0.0 if v == 1.0 else float(_CTX.log(_CTX.mpf(v)))
    if v == 0.0:
        return -math.inf
    if v == math.inf or math.isnan(v):
        return v
    return math.nan


@lru_cache(maxsize=1 << 12)
def log10(v):
    if v > 0.0 and math.isfinite(v):
        n = round(math.log10(v))
        if 0 <= n <= 22 and v == 10.0**n:
            return float(n)
        return float(_CTX.log10(_CTX.mpf(v)))
    return log(v)


@lru_cache(maxsize=1 << 12)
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
        return float(10**n) if n >= 0 else float(_CTX.power(10, _CTX.mpf(v)))
    return float(_CTX.power(10, _CTX.mpf(v)))


@lru_cache(maxsize=1 << 16)
def sin(v):
    if _special(v):
        return math.nan
    return v if v == 0.0 else float(_CTX.sin(_CTX.mpf(v)))


@lru_cache(maxsize=1 << 16)
def cos(v):
    if _special(v):
        return math.nan
    return 1.0 if v == 0.0 else float(_CTX.cos(_CTX.mpf(v)))


@lru_cache(maxsize=1 << 12)
def power(x, y):
    """x^y for x >= 0, as the engine's povey window takes it."""
    if x == 1.0 or y == 0.0:
        return 1.0
    if x == 0.0:
        return 0.0 if y > 0 else math.inf
    return float(_CTX.power(_CTX.mpf(x), _CTX.mpf(y)))
