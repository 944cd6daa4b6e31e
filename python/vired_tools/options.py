"""The analysis parameters: defaults, checks, and the module's order.

This module is the one owner of the parameters. ``PARAMETERS`` writes each
default and its meaning once; ``resolve`` checks each field once, and names
the argument in every refusal; the command line builds its options from the
same table. The engine checks again (its plan says why it refuses), but a
caller hears the argument's name and the value here first.
"""

from __future__ import annotations

import contextlib
import math
import os
import sys
import warnings
from dataclasses import dataclass
from typing import Any, Dict, Iterator, NamedTuple, Optional, Tuple, Type

import numpy as np

# The memory plan lives in vired_tools.memory; its names stay importable from
# here for the callers that know them by this module.
from vired_tools.memory import MemoryPlanError as MemoryPlanError  # noqa: F401
from vired_tools.memory import check_memory as check_memory  # noqa: F401
from vired_tools.memory import memory_bound as memory_bound  # noqa: F401
from vired_tools.memory import plan_bytes as plan_bytes  # noqa: F401

# The module's counts are unsigned 32-bit.
COUNT_LIMIT = 1 << 32

# A window or shift longer than this is far outside speech analysis, and is
# most often milliseconds given as seconds.
LONG_DURATION = 1.0

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


@dataclass(frozen=True)
class Parameter:
    """One analysis parameter: its keyword, default, kind and meaning."""

    name: str
    # None: derived from the rate or the window (see ``resolve``).
    default: Any
    # "count", "order", "frequency", "factor" or "seconds".
    kind: str
    # What it does, for docstrings and ``--help``.
    help: str
    # The command line's metavar.
    metavar: str

    @property
    def option(self) -> str:
        """The command line's spelling: --window-length."""
        return "--" + self.name.replace("_", "-")


PARAMETERS: Tuple[Parameter, ...] = (
    Parameter(
        "filters",
        40,
        "count",
        "Number of triangular mel filters that the power spectrum is weighed with.",
        "N",
    ),
    Parameter(
        "coefficients",
        13,
        "count",
        "Number of cepstral coefficients kept per frame, at most the number of filters.",
        "N",
    ),
    Parameter(
        "fft_order",
        None,
        "order",
        "Length of the FFT in samples, a power of two; a shorter "
        "window is padded with zeros, a longer one cut, with a warning (default: the "
        "smallest power of two that holds the window: 512 at 16 kHz, 2048 at 44.1 and "
        "48 kHz).",
        "N",
    ),
    Parameter("lower", 0.0, "frequency", "Lower edge of the mel filter bank, in Hz.", "HZ"),
    Parameter(
        "upper",
        None,
        "frequency",
        "Upper edge of the mel filter bank, in Hz, at most "
        "half the sample rate (default: half the file's sample rate).",
        "HZ",
    ),
    Parameter(
        "emphasis",
        0.97,
        "factor",
        "Pre-emphasis factor: each sample has this times the "
        "previous one taken away, to lift the high frequencies; the filter runs on across "
        "windows (0 turns it off).",
        "A",
    ),
    Parameter(
        "window_length", 0.025, "seconds", "Length of each analysis window, in seconds.", "S"
    ),
    Parameter(
        "window_shift",
        0.010,
        "seconds",
        "Time from the start of one window to the next, in seconds: one row per shift.",
        "S",
    ),
)

DEFAULTS: Dict[str, Any] = {p.name: p.default for p in PARAMETERS}


def _in_package(filename: str) -> bool:
    folder = os.path.dirname(os.path.abspath(filename))
    return folder == _PACKAGE_DIR or folder.startswith(_PACKAGE_DIR + os.sep)


def user_stacklevel() -> int:
    """The ``stacklevel`` that makes a warning raised by the caller of this
    function point at the first line outside vired_tools: the user's.

    ``warnings.warn(..., stacklevel=1)`` names the line of the function that
    calls it; each level more names the line one caller out. The function
    that calls this one is level 1, and each caller within the package adds
    one, up to the user's frame."""
    frame = sys._getframe(1)
    level = 1
    while frame.f_back is not None and _in_package(frame.f_code.co_filename):
        frame = frame.f_back
        level += 1
    return level


# Warnings given so far by warn(): resolve() keeps only what it resolved
# without one, so that a kept result never silences a warning.
_warnings_given = 0


def warn(message: str, category: Type[Warning] = UserWarning) -> None:
    """A warning that points at the user's line."""
    global _warnings_given
    _warnings_given += 1
    warnings.warn(message, category, stacklevel=user_stacklevel())


def flag(name: str, value: Any) -> bool:
    """``value`` as a bool, or a TypeError that names ``name``: only True and
    False (NumPy's booleans too) are taken, since every object has a truth
    value and the string "false" is true."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"{name} must be True or False, not {value!r}")


def check_threads(threads: Any) -> Optional[int]:
    """``threads`` as the engine takes it: None (the engine's choice) or an
    integer of at least 1 (NumPy's integers too); a bool or anything else
    is refused with a message that names the argument."""
    if threads is None:
        return None
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an integer of at least 1, or None, not {threads!r}")
    if threads < 1:
        raise ValueError(
            f"threads must be at least 1, not {threads} (None: as many as the call can use)"
        )
    return int(threads)


# The environment variable the engine reads for a call that leaves threads
# to it (threads=None), as OpenMP's libraries read OMP_NUM_THREADS.
THREADS_VARIABLE = "VIRED_NUM_THREADS"


@contextlib.contextmanager
def engine_threads(threads: Optional[int]) -> Iterator[None]:
    """Within the block, calls that leave ``threads`` to the engine take at
    most ``threads`` threads (``VIRED_NUM_THREADS``); the variable is put
    back as it was afterwards. None changes nothing."""
    if threads is None:
        yield
        return
    before = os.environ.get(THREADS_VARIABLE)
    os.environ[THREADS_VARIABLE] = str(check_threads(threads))
    try:
        yield
    finally:
        if before is None:
            os.environ.pop(THREADS_VARIABLE, None)
        else:
            os.environ[THREADS_VARIABLE] = before


# The types a result is given in: the engine computes in float64, and a
# float32 result is that one rounded once.
RESULT_DTYPES = (np.dtype(np.float64), np.dtype(np.float32))


def result_dtype(dtype: Any) -> "np.dtype[Any]":
    """``dtype`` as float64 or float32, or a ValueError that names it."""
    try:
        target: Optional["np.dtype[Any]"] = np.dtype(dtype)
    except TypeError:
        target = None
    # (None == np.dtype("float64") holds: NumPy takes None for float64.)
    for known in RESULT_DTYPES:
        if target is not None and target == known:
            return known
    raise ValueError(f"dtype must be 'float64' or 'float32', not {dtype!r}")


def renamed(old: str, new: str, old_value: Any, new_value: Any) -> Any:
    """The value of keyword ``new``, also when the caller gave it by its old
    name ``old`` (with a DeprecationWarning); a TypeError when both are
    given. None stands for "not given"."""
    if old_value is None:
        return new_value
    if new_value is not None:
        raise TypeError(f"give {new}= only; {old}= is its old name")
    warn(f"{old}= is deprecated; its name is now {new}=", DeprecationWarning)
    return old_value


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


def whole_number(
    name: str, value: Any, least: int = 0, limit: int = COUNT_LIMIT, what: Optional[str] = None
) -> int:
    """``value`` as an int from ``least`` to ``limit`` - 1, or a ValueError that
    names ``name``. NumPy integers and integral floats are welcome; booleans,
    fractions, NaN and infinities are not silently taken for counts."""
    kind = what or "a whole number"
    if isinstance(value, bool) or isinstance(value, (str, bytes)):
        raise ValueError(f"{name} must be {kind}, not {value!r}")
    try:
        as_int = int(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"{name} must be {kind}, not {value!r}") from None
    if as_int != value:
        raise ValueError(f"{name} must be {kind}, not {value!r}")
    if not least <= as_int < limit:
        top = "2^32 - 1" if limit == COUNT_LIMIT else str(limit - 1)
        raise ValueError(
            f"{name} must be {what + ' ' if what else ''}from {least} to {top}, not {as_int}"
        )
    return as_int


def number(name: str, value: Any) -> float:
    """``value`` as a finite float, or a ValueError that names ``name``."""
    if isinstance(value, bool):
        raise ValueError(f"{name} must be a number, not {value!r}")
    try:
        as_float = float(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"{name} must be a number, not {value!r}") from None
    if math.isnan(as_float):
        raise ValueError(f"{name} is NaN; it must be a number")
    if math.isinf(as_float):
        raise ValueError(f"{name} must be finite, not {as_float}")
    return as_float


def _duration(name: str, seconds: Any, sample_rate: int, least: int) -> Tuple[float, int]:
    seconds = number(name, seconds)
    if seconds <= 0:
        raise ValueError(f"{name} must be more than 0 seconds, not {seconds:g}")
    count = math.floor(seconds * sample_rate)
    if count < least:
        plural = "" if count == 1 else "s"
        raise ValueError(
            f"{name}={seconds:g} s is {count} sample{plural} at {sample_rate} Hz; "
            f"it needs at least {least} ({least / sample_rate:.3g} s)"
        )
    if count >= COUNT_LIMIT:
        raise ValueError(f"{name}={seconds:g} s is more than 2^32 - 1 samples at {sample_rate} Hz")
    if seconds > LONG_DURATION:
        warn(
            f"{name}={seconds:g} s is longer than {LONG_DURATION:g} s; if you meant "
            f"milliseconds, give {seconds / 1000:g}"
        )
    return seconds, count


def check_sample_rate(sample_rate: Any, name: str = "sample_rate") -> int:
    """A sample rate: a whole number of Hz from 1 to 2^32 - 1."""
    return whole_number(name, sample_rate, 1, what="a whole number of Hz")


def resolve(
    sample_rate: int,
    *,
    filters: int = DEFAULTS["filters"],
    coefficients: int = DEFAULTS["coefficients"],
    fft_order: Optional[int] = DEFAULTS["fft_order"],
    lower: float = DEFAULTS["lower"],
    upper: Optional[float] = DEFAULTS["upper"],
    emphasis: float = DEFAULTS["emphasis"],
    window_length: float = DEFAULTS["window_length"],
    window_shift: float = DEFAULTS["window_shift"],
) -> Params:
    """The module's eight arguments for a signal of ``sample_rate`` Hz.

    Parameters
    ----------
    sample_rate : int
        The signal's rate in Hz.
    filters, coefficients, fft_order, lower, upper, emphasis, window_length, window_shift
        As ``vired_tools.mfcc`` takes them; ``upper=None`` is half the rate,
        ``fft_order=None`` the smallest power of two that holds the window.

    Returns
    -------
    Params
        The eight values in the order the module's methods take them.

    Raises
    ------
    ValueError
        Naming the argument that makes the analysis meaningless.

    Warns
    -----
    UserWarning
        An ``fft_order`` shorter than the window (only its first ``fft_order``
        samples reach the spectrum), or a window or shift over one second.

    Examples
    --------
    >>> resolve(16000)
    Params(filter_bank_size=40, mfcc_size=13, fft_order=512, lower_frequency=0.0, \
upper_frequency=8000.0, emphasis_factor=0.97, window_length=0.025, window_shift=0.01)
    """
    values: Tuple[Any, ...] = (sample_rate, filters, coefficients, fft_order, lower, upper)
    values += (emphasis, window_length, window_shift)
    types = tuple(map(type, values))
    # Keyed by type as well as value (1, 1.0 and True are equal keys), and
    # not at all for -0.0, an equal key to 0.0: the engine gets what was given.
    plain = _PLAIN_TYPES.issuperset(types) and not (
        (lower == 0 and math.copysign(1.0, lower) < 0)
        or (emphasis == 0 and math.copysign(1.0, emphasis) < 0)
        or (upper is not None and upper == 0 and math.copysign(1.0, upper) < 0)
    )
    key = values + types
    if plain:
        found = _resolved.get(key)
        if found is not None:
            return found
    given = _warnings_given
    params = _resolve(*values)
    if plain and _warnings_given == given:
        if len(_resolved) >= _RESOLVED_KEPT:
            _resolved.clear()
        _resolved[key] = params
    return params


# What resolve() gave for arguments of these types (a short call is mostly
# its checks otherwise), at most _RESOLVED_KEPT of them; refusals and
# resolutions that warned are not kept.
_PLAIN_TYPES = frozenset(
    [int, float, bool, type(None)] + [np.dtype(code).type for code in "bhilqBHILQefdg"]
)
_RESOLVED_KEPT = 256
_resolved: Dict[Tuple[Any, ...], Params] = {}


def _resolve(
    sample_rate: Any,
    filters: Any,
    coefficients: Any,
    fft_order: Any,
    lower: Any,
    upper: Any,
    emphasis: Any,
    window_length: Any,
    window_shift: Any,
) -> Params:
    sample_rate = check_sample_rate(sample_rate)
    filters = whole_number("filters", filters, 1)
    coefficients = whole_number("coefficients", coefficients, 1)
    if coefficients > filters:
        raise ValueError(
            f"coefficients={coefficients} is more than filters={filters}: a DCT of "
            f"{filters} filter energies has only {filters} independent coefficients"
        )
    if filters * (2 + coefficients) >= COUNT_LIMIT:
        raise ValueError(
            f"filters={filters} with coefficients={coefficients} make "
            "tables of more than 2^32 elements"
        )
    window_length, frame_length = _duration("window_length", window_length, sample_rate, 2)
    window_shift, _ = _duration("window_shift", window_shift, sample_rate, 1)
    if fft_order is None:
        order = default_fft_order(frame_length)
        if order >= COUNT_LIMIT:
            raise ValueError(
                f"window_length={window_length:g} s needs an FFT of {order} "
                "points, more than 2^32 - 1"
            )
    else:
        order = whole_number("fft_order", fft_order, 2)
        if order & (order - 1):
            raise ValueError(f"fft_order must be a power of two, not {order}")
        if order < frame_length:
            warn(
                f"fft_order={order} is shorter than the window of {frame_length} samples: "
                f"only the first {order} samples of each window reach the spectrum "
                f"(leave fft_order out to use {default_fft_order(frame_length)})"
            )
    if (order // 2 + 1) * filters >= COUNT_LIMIT:
        raise ValueError(
            f"fft_order={order} with filters={filters} make a filter bank "
            "of more than 2^32 elements"
        )
    nyquist = 0.5 * sample_rate
    lower = number("lower", lower)
    upper = nyquist if upper is None else number("upper", upper)
    if lower < 0:
        raise ValueError(f"lower must not be negative, not {lower:g} Hz")
    if upper > nyquist:
        raise ValueError(
            f"upper={upper:g} Hz is above half the sample rate "
            f"({sample_rate} Hz / 2 = {nyquist:g} Hz)"
        )
    if lower >= upper:
        raise ValueError(
            f"lower={lower:g} Hz is not below upper={upper:g} Hz: the filter bank would be empty"
        )
    emphasis = number("emphasis", emphasis)
    return Params(filters, coefficients, order, lower, upper, emphasis, window_length, window_shift)
