"""Plans of the engine, kept by parameters: repeated analyses with the same
parameters and rate (many short arrays, a stream's chunks, a batch of files)
build their tables once. A plan is immutable; threads share it."""

from __future__ import annotations

from functools import lru_cache
from typing import Dict

from vired_tools import _engine
from vired_tools.options import Params


@lru_cache(maxsize=64)
def plan_for(params: Params, sample_rate: int, kind: int = _engine.KIND_MFCC) -> _engine.Plan:
    """The plan for checked ``params`` at ``sample_rate`` Hz."""
    return _engine.Plan(sample_rate, *params, kind=kind)


def plan_bytes(params: Params, sample_rate: int, kind: int = _engine.KIND_MFCC) -> Dict[str, int]:
    """What the plan and one call over it allocate, by part ("filter bank",
    "DCT matrix", "per-frame buffers"), from the engine's own count, without
    building anything. A new dict each time (the count is kept)."""
    return dict(_counted_bytes(params, sample_rate, kind))


@lru_cache(maxsize=64)
def _counted_bytes(params: Params, sample_rate: int, kind: int) -> Dict[str, int]:
    return _engine.estimate(sample_rate, *params, kind=kind)
