"""The analysis parameters by keyword: defaults, checks, and the module's order.

The module takes eight positional numbers and, by design, says only that it
failed. Everything here is settled before the module is called, so that a
caller hears which argument is wrong and why.
"""

from __future__ import annotations

import math
import warnings
from typing import NamedTuple, Optional

# The memory plan lives in vired_tools.memory; its names stay importable from
# here for the callers that know them by this module.
from vired_tools.memory import MemoryPlanError, check_memory, memory_bound, plan_bytes

__all__ = ["COUNT_LIMIT", "LONG_DURATION", "Params", "default_fft_order", "check_sample_rate",
           "resolve", "MemoryPlanError", "plan_bytes", "memory_bound", "check_memory"]

# The module's counts are unsigned 32-bit.
COUNT_LIMIT = 1 << 32

# A window or shift longer than this is far outside speech analysis, and is
# most often milliseconds given as seconds.
LONG_DURATION = 1.0


class Params(NamedTuple):
    """The eight analysis arguments, in the order both module methods take
    them after the samples (and their rate) or the path."""

    filter_bank_size: int
    mfcc_size: int
    fft_order: int
    lower_frequency: float
    upper_frequency: float
    emphasis_factor: float
    window_length: float
    window_shift: float

    def frame_length(self, sample_rate: int) -> int:
        """Samples per window, counted as the module counts: the double
        product rounded down."""
        return math.floor(self.window_length * sample_rate)

    def frame_shift(self, sample_rate: int) -> int:
        """Samples from one window start to the next."""
        return math.floor(self.window_shift * sample_rate)


def default_fft_order(window_samples: int) -> int:
    """The smallest power of two, at least 2, that holds the whole window:
    512 for 400 samples (25 ms at 16 kHz), 2048 for 1102 (25 ms at 44.1 kHz)."""
    order = 2
    while order < window_samples:
        order *= 2
    return order


def _count(name: str, value: int, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        # NumPy integers are welcome; floats are not silently truncated.
        try:
            as_int = int(value)
        except (TypeError, ValueError):
            raise ValueError(f"{name} must be a whole number, not {value!r}") from None
        if as_int != value:
            raise ValueError(f"{name} must be a whole number, not {value!r}")
        value = as_int
    if not least <= value < COUNT_LIMIT:
        raise ValueError(f"{name} must be from {least} to 2^32 - 1, not {value}")
    return value


def _number(name: str, value: float) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, not {value!r}") from None
    if math.isnan(number):
        raise ValueError(f"{name} is NaN; it must be a number")
    if math.isinf(number):
        raise ValueError(f"{name} must be finite, not {number}")
    return number


def _duration(name: str, seconds: float, sample_rate: int, least: int) -> int:
    seconds = _number(name, seconds)
    if seconds <= 0:
        raise ValueError(f"{name} must be more than 0 seconds, not {seconds:g}")
    count = math.floor(seconds * sample_rate)
    if count < least:
        plural = "" if count == 1 else "s"
        raise ValueError(
            f"{name}={seconds:g} s is {count} sample{plural} at {sample_rate} Hz; "
            f"it needs at least {least} ({least / sample_rate:.3g} s)")
    if count >= COUNT_LIMIT:
        raise ValueError(f"{name}={seconds:g} s is more than 2^32 - 1 samples at "
                         f"{sample_rate} Hz")
    if seconds > LONG_DURATION:
        warnings.warn(
            f"{name}={seconds:g} s is longer than {LONG_DURATION:g} s; if you meant "
            f"milliseconds, give {seconds / 1000:g}", UserWarning, stacklevel=4)
    return count


def check_sample_rate(sample_rate: int) -> int:
    return _count("sample_rate", sample_rate, 1)


def resolve(sample_rate: int, *, filters: int = 40, coefficients: int = 13,
            fft_order: Optional[int] = None, lower: float = 0.0,
            upper: Optional[float] = None, emphasis: float = 0.97,
            window_length: float = 0.025, window_shift: float = 0.010) -> Params:
    """The module's eight arguments for a signal of ``sample_rate`` Hz, or a
    ValueError that names the argument that makes the analysis meaningless.

    ``upper=None`` is half the rate; ``fft_order=None`` the smallest power of
    two that holds the window. An ``fft_order`` shorter than the window is
    used as given (the module keeps only its first ``fft_order`` samples),
    with a UserWarning."""
    sample_rate = check_sample_rate(sample_rate)
    filters = _count("filters", filters, 1)
    coefficients = _count("coefficients", coefficients, 1)
    if coefficients > filters:
        raise ValueError(
            f"coefficients={coefficients} is more than filters={filters}: a DCT of "
            f"{filters} filter energies has only {filters} independent coefficients")
    if filters * (2 + coefficients) >= COUNT_LIMIT:
        raise ValueError(f"filters={filters} with coefficients={coefficients} make "
                         "tables of more than 2^32 elements")
    frame_length = _duration("window_length", window_length, sample_rate, 2)
    _duration("window_shift", window_shift, sample_rate, 1)
    if fft_order is None:
        order = default_fft_order(frame_length)
        if order >= COUNT_LIMIT:
            raise ValueError(f"window_length={window_length:g} s needs an FFT of {order} "
                             "points, more than 2^32 - 1")
    else:
        order = _count("fft_order", fft_order, 2)
        if order & (order - 1):
            raise ValueError(f"fft_order must be a power of two, not {order}")
        if order < frame_length:
            warnings.warn(
                f"fft_order={order} is shorter than the window of {frame_length} samples: "
                f"only the first {order} samples of each window reach the spectrum "
                f"(leave fft_order out to use {default_fft_order(frame_length)})",
                UserWarning, stacklevel=3)
    if (order // 2 + 1) * filters >= COUNT_LIMIT:
        raise ValueError(f"fft_order={order} with filters={filters} make a filter bank "
                         "of more than 2^32 elements")
    nyquist = 0.5 * sample_rate
    lower = _number("lower", lower)
    upper = nyquist if upper is None else _number("upper", upper)
    if lower < 0:
        raise ValueError(f"lower must not be negative, not {lower:g} Hz")
    if upper > nyquist:
        raise ValueError(
            f"upper={upper:g} Hz is above half the sample rate "
            f"({sample_rate} Hz / 2 = {nyquist:g} Hz)")
    if lower >= upper:
        raise ValueError(f"lower={lower:g} Hz is not below upper={upper:g} Hz: the filter "
                         "bank would be empty")
    emphasis = _number("emphasis", emphasis)
    return Params(filters, coefficients, order, lower, upper, emphasis,
                  float(window_length), float(window_shift))

