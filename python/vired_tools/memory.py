"""The memory plan: what an analysis allocates, refused up front when it
cannot fit.

Linux overcommits, so a plan of many gigabytes is not refused by the
allocator but killed by the kernel when its pages are first written. Every
road therefore counts its bytes before it allocates any.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Dict, Optional

if TYPE_CHECKING:
    from vired_tools.options import Params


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
