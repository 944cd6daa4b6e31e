"""Resampling: soxr's, at one named quality."""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional, Tuple

import numpy as np

# It ships no type information; what it returns is typed where it is used.
import soxr  # type: ignore[import-untyped]

if TYPE_CHECKING:
    from numpy.typing import NDArray

# soxr's "very high quality": 28-bit precision, linear phase, a pass band to
# 95% of the lower rate's Nyquist frequency. Its error stays below the
# resolution of any integer recording (24 bits and under), so resampling adds
# nothing a listener or a recogniser could tell from the source; the cost over
# "HQ" (20 bits, below 24-bit resolution) is small next to decoding.
RESAMPLE_QUALITY = "VHQ"


def resample(
    samples: NDArray[np.float64], sample_rate: int, rate: Optional[int]
) -> Tuple[NDArray[np.float64], int]:
    """``samples`` at ``rate`` Hz (soxr, RESAMPLE_QUALITY); unchanged when
    ``rate`` is None or the rate they already have."""
    if rate is None or rate == sample_rate:
        return samples, sample_rate
    if samples.size == 0:
        return samples, rate
    out = soxr.resample(samples, sample_rate, rate, quality=RESAMPLE_QUALITY)
    return np.ascontiguousarray(out, dtype=np.float64), rate
