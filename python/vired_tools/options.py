"""The analysis parameters by keyword: defaults, checks, and the module's order.

The module takes eight positional numbers and, by design, says only that it
failed. Everything here is settled before the module is called, so that a
caller hears which argument is wrong and why.
"""

from __future__ import annotations

import math
import warnings
from typing import Dict, NamedTuple, Optional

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


# ---- memory ------------------------------------------------------------------

class MemoryPlanError(ValueError):
    """An analysis whose tables, buffers or result would not fit in memory."""


def _gigabytes(count: int) -> str:
    return f"{count / 1e9:.1f} GB" if count >= 1e8 else f"{count / 1e6:.1f} MB"


def plan_bytes(params: Params, sample_rate: int, data_length: int) -> Dict[str, int]:
    """What one module call allocates, by part, in bytes: all of it is known
    from the parameters and the sample count before the call."""
    frame_length = params.frame_length(sample_rate)
    shift = params.frame_shift(sample_rate)
    frames = data_length // shift if shift else 0
    bins = params.fft_order // 2 + 1
    window = max(frame_length, params.fft_order)
    double = 8
    return {
        # The filter matrix (the frame loop's sparse copy of it is small).
        "filter bank": bins * params.filter_bank_size * double,
        "DCT matrix": params.mfcc_size * params.filter_bank_size * double,
        # Sine tables, the Hamming window, the frame and its scratch copies.
        "per-frame buffers": (2 * params.fft_order + 4 * window + bins
                              + params.filter_bank_size) * double,
        "result": frames * params.mfcc_size * double,
    }


def _available_memory() -> Optional[int]:
    """The memory this process can still use: what the kernel says is
    available, or the address-space limit if that is lower."""
    limits = []
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    limits.append(int(line.split()[1]) * 1024)
                    break
    except (OSError, ValueError, IndexError):
        pass
    try:
        import resource
        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
        if soft != resource.RLIM_INFINITY:
            limits.append(soft)
    except (ImportError, OSError, ValueError):
        pass
    return min(limits) if limits else None


def memory_bound() -> Optional[int]:
    """The largest analysis that is started, in bytes: half of the memory
    available (None where the system does not say)."""
    available = _available_memory()
    return None if available is None else available // 2


def check_memory(params: Params, sample_rate: int, data_length: int,
                 extra: int = 0) -> None:
    """Refuse, with MemoryPlanError, an analysis that needs more than
    ``memory_bound()``; ``extra`` is what the caller holds besides (the
    samples it loaded, say). Without this, a plan of many gigabytes is not
    refused by the allocator (Linux overcommits) but killed by the kernel
    when its pages are first written."""
    bound = memory_bound()
    if bound is None:
        return
    parts = plan_bytes(params, sample_rate, data_length)
    total = sum(parts.values()) + extra
    if total <= bound:
        return
    largest = max(parts, key=lambda name: parts[name])
    raise MemoryPlanError(
        f"the analysis needs about {_gigabytes(total)} ({largest}: "
        f"{_gigabytes(parts[largest])}), more than half of the memory available "
        f"({_gigabytes(bound * 2)}); check fft_order={params.fft_order}, "
        f"window_length={params.window_length:g} s, filters={params.filter_bank_size} "
        f"and coefficients={params.mfcc_size}")
