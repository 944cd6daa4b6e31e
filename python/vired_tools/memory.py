"""The memory plan: what an analysis allocates, refused up front when it
cannot fit.

Linux overcommits, so a plan of many gigabytes is not refused by the
allocator but killed by the kernel when its pages are first written. Every
road therefore counts its bytes before it allocates any: the tables and the
result of the module call (``plan_bytes``), and the decoded samples that are
held while it runs.
"""

from __future__ import annotations

import math
import time
from functools import lru_cache
from typing import TYPE_CHECKING, Dict, Optional, Sequence, Tuple

from vired_tools.errors import AudioError

if TYPE_CHECKING:
    from vired_tools.options import Params

# Bytes per decoded sample: everything is analysed as doubles.
DOUBLE = 8

# A figure above this is no figure at all: 64-bit processors of today map
# 48-bit virtual addresses, and a count past it comes from a length that is
# unknown or a header that is damaged.
ADDRESS_SPACE = 1 << 48

# Parts of a plan that grow with the length of the recording; when one of
# them is the largest, the length is the cause, not the parameters.
LENGTH_PARTS = ("samples", "result")


class MemoryPlanError(AudioError):
    """An analysis whose tables, buffers or result would not fit in memory.

    ``cause`` is ``"parameters"`` when the tables are what does not fit (an
    FFT or filter bank far too large), ``"length"`` when the recording is."""

    def __init__(self, message: str, hints: Sequence[str] = (), cause: str = "parameters") -> None:
        self.cause = cause
        super().__init__(message, hints)


def _gigabytes(count: int, digits: int = 1) -> str:
    if count > ADDRESS_SPACE:
        return "more than the machine's address space"
    if count >= 1e8:
        return f"{count / 1e9:.{digits}f} GB"
    return f"{count / 1e6:.{digits}f} MB"


def _digits(needed: int, bound: int) -> int:
    """Decimals enough to show ``needed`` and ``bound`` as different figures
    (0.5 GB against 0.5 GB says nothing), from 1 up to 6."""
    digits = 1
    while digits < 6 and _gigabytes(needed, digits) == _gigabytes(bound, digits):
        digits += 1
    return digits


def _about(count: int, digits: int = 1) -> str:
    shown = _gigabytes(count, digits)
    return shown if count > ADDRESS_SPACE else f"about {shown}"


def _duration(frames: int, sample_rate: int) -> str:
    seconds = frames / sample_rate
    if seconds < 60:
        return f"{seconds:.3g} s"
    if seconds > 1e6 * 3600:
        return "more than a million hours"
    minutes, second = divmod(int(seconds), 60)
    hours, minute = divmod(minutes, 60)
    return f"{hours}:{minute:02d}:{second:02d}"


# What a recording too long for memory can be analysed as instead.
LENGTH_HINTS = (
    "Cut it into pieces first (e.g. sox in.flac part.wav trim 0 1:00:00), or "
    "feed its samples to vired_tools.MfccStream in chunks.",
)


def plan_bytes(
    params: Params, sample_rate: int, data_length: int, kind: str = "mfcc"
) -> Dict[str, int]:
    """What one analysis of ``kind`` (a name of ``vired_tools.kinds``)
    allocates, by part, in bytes: the plan's tables and one call's buffers as
    the engine counts them (without building them), and the result, as many
    columns as the kind gives (an 80-filter fbank is 80). All of it is known
    before the call."""
    from vired_tools.kinds import engine_kind
    from vired_tools.plans import plan_bytes as engine_bytes

    record, code = engine_kind(kind)
    shift = params.frame_shift(sample_rate)
    frames = data_length // shift if shift else 0
    parts = engine_bytes(params, sample_rate, code)
    parts["result"] = frames * record.columns(params) * DOUBLE
    return parts


# What _available_memory() last read, and when (time.monotonic()): a figure
# read at most once a second, since reading /proc/meminfo costs more than a
# short analysis (about 30 us) and the figure it gives moves anyway.
_MEMORY_READ_EVERY = 1.0
_memory_read: Tuple[float, Optional[int]] = (-_MEMORY_READ_EVERY, None)


def _available_memory() -> Optional[int]:
    """The memory this process can still use: what the kernel says is
    available, or the address-space limit if that is lower (as read within
    the last second)."""
    global _memory_read
    now = time.monotonic()
    when, value = _memory_read
    if now - when < _MEMORY_READ_EVERY:
        return value
    value = _read_available_memory()
    _memory_read = (now, value)
    return value


def _read_available_memory() -> Optional[int]:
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


# How many analyses share the memory at once: a batch's workers each plan
# against their share, not against the whole of what is free.
_sharers = 1


def share_memory(workers: int) -> None:
    """Plan every analysis of this process against ``1 / workers`` of the
    memory bound: ``workers`` analyses run at once (a batch's pool)."""
    global _sharers
    _sharers = max(1, int(workers))


def memory_bound() -> Optional[int]:
    """The largest analysis that is started, in bytes: half of the memory
    available, shared among the analyses that run at once (None where the
    system does not say)."""
    available = _available_memory()
    return None if available is None else available // 2 // _sharers


def _bound_text(bound: int, digits: int = 1) -> str:
    if bound >= ADDRESS_SPACE:
        return "more than the machine's address space"
    if _sharers == 1:
        return f"more than half of the memory available ({_gigabytes(bound * 2, digits)})"
    return (
        f"more than this analysis's share of half of the memory available "
        f"({_gigabytes(bound, digits)}, for {_sharers} at once)"
    )


def _fewer_at_once(needed: int, bound: int) -> Tuple[str, ...]:
    """The simplest way out when the memory is shared by several analyses:
    fewer of them at once, when fewer would give this one enough."""
    if _sharers == 1 or needed > ADDRESS_SPACE:
        return ()
    # bound is half of what is available over the sharers.
    at_once = bound * _sharers // max(1, needed)
    if at_once < 1:
        return ()
    return (
        f"Run fewer files at once: {_sharers} share the memory now, and with -j {at_once} "
        f"(or fewer) each has enough.",
    )


def length_error(
    name: str, frames: Optional[int], sample_rate: int, needed: int, bound: int, what: str = ""
) -> MemoryPlanError:
    """The refusal of a recording too long for memory: its length (or that
    its header gives none), what it needs, and what is available."""
    if frames is None:
        length = f"its header gives no length{what}"
    else:
        length = f"{frames} samples{what} at {sample_rate} Hz ({_duration(frames, sample_rate)})"
    digits = _digits(needed, bound)
    limit = "" if needed > ADDRESS_SPACE else f", {_bound_text(bound, digits)}"
    hints: Tuple[str, ...] = (*_fewer_at_once(needed, bound), *LENGTH_HINTS)
    if "header claims" in what:
        hints = (
            "If the recording is not that long, its header is damaged; "
            "ffmpeg -i FILE -c:a pcm_s16le fixed.wav rewrites it from what it holds.",
            *hints,
        )
    return MemoryPlanError(
        f"{name}: {length} need {_about(needed, digits)}{limit}", hints, cause="length"
    )


@lru_cache(maxsize=64)
def _footprint(params: Params, sample_rate: int, kind: str) -> Tuple[int, int]:
    """plan_bytes as the bytes that do not depend on the length, and the
    bytes of each frame's row: the sum of its parts is fixed + frames * row."""
    parts = plan_bytes(params, sample_rate, 0, kind)
    from vired_tools.kinds import engine_kind

    return sum(parts.values()), engine_kind(kind)[0].columns(params) * DOUBLE


def check_memory(
    params: Params,
    sample_rate: int,
    data_length: int,
    extra: int = 0,
    *,
    samples: int = 0,
    name: str = "the recording",
    claimed: bool = False,
    kind: str = "mfcc",
) -> None:
    """Refuse, with MemoryPlanError, an analysis that needs more than
    ``memory_bound()``. ``samples`` is the count of decoded doubles held
    while it runs (what was read, a chosen channel, a resampled copy);
    ``extra`` any other bytes the caller holds. ``claimed`` says that
    ``data_length`` is what a header claims, not what was read.

    When the recording's length is what does not fit, the message says so
    (and says what the header claims); when the tables are, it names the
    parameters that make them."""
    bound = memory_bound()
    if bound is None:
        return
    fixed, row = _footprint(params, sample_rate, kind)
    shift = params.frame_shift(sample_rate)
    frames = data_length // shift if shift else 0
    if fixed + frames * row + samples * DOUBLE + extra <= bound:
        return
    parts = plan_bytes(params, sample_rate, data_length, kind)
    parts["samples"] = samples * DOUBLE
    total = sum(parts.values()) + extra
    if total <= bound:
        return
    largest = max(parts, key=lambda part: parts[part])
    if largest in LENGTH_PARTS:
        raise length_error(
            name,
            data_length,
            sample_rate,
            total,
            bound,
            " (as its header claims)" if claimed else "",
        )
    digits = _digits(total, bound)
    raise MemoryPlanError(
        f"the analysis needs {_about(total, digits)} ({largest}: "
        f"{_gigabytes(parts[largest], digits)}), {_bound_text(bound, digits)}; check "
        f"fft_order={params.fft_order}, window_length={params.window_length:g} s, "
        f"filters={params.filter_bank_size} and coefficients={params.mfcc_size}",
        _fewer_at_once(total, bound),
    )


def held_samples(frames: int, channels: int, sample_rate: int, rate: Optional[int]) -> int:
    """Decoded doubles held at once while a recording of ``frames`` samples
    per channel is read and prepared: all its channels, the chosen one or
    the mix when there are several (a mono recording's is a view, not a
    copy), and the resampled copy when ``rate`` differs."""
    held = frames * channels
    if channels > 1:
        held += frames
    if rate is not None and rate != sample_rate:
        held += math.ceil(frames * rate / sample_rate)
    return held


def check_decoding(
    params: Params,
    name: str,
    frames: Optional[int],
    channels: int,
    sample_rate: int,
    rate: Optional[int],
    kind: str = "mfcc",
) -> None:
    """Refuse before decoding a recording whose header says it holds
    ``frames`` samples per channel (None: it does not say; the reading then
    checks as it goes) when it and its analysis at ``rate`` (None: its own)
    would not fit."""
    if frames is None:
        return
    target = rate or sample_rate
    after = frames if target == sample_rate else math.ceil(frames * target / sample_rate)
    check_memory(
        params,
        target,
        after,
        name=name,
        claimed=True,
        samples=held_samples(frames, channels, sample_rate, rate),
        kind=kind,
    )


def check_resampling(
    params: Params,
    name: str,
    length: int,
    sample_rate: int,
    rate: Optional[int],
    kind: str = "mfcc",
) -> None:
    """Refuse before resampling ``length`` samples in memory (an array) to
    ``rate`` Hz when the resampled copy and its analysis would not fit."""
    if rate is None or rate == sample_rate:
        check_memory(params, sample_rate, length, name=name, kind=kind)
        return
    after = math.ceil(length * rate / sample_rate)
    check_memory(params, rate, after, name=name, samples=after, kind=kind)
