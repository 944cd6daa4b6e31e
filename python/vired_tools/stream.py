"""MFCCs of a signal that arrives in pieces, equal to one call over the whole.

The engine computes frame f from its window, samples f*shift up to
f*shift + window, and from one carried value: the raw last sample of the
window before it, which its pre-emphasis takes away from its first sample.
Nothing else crosses from frame to frame. So a call over a slice that starts
one frame earlier computes frame f exactly as the call over the whole signal
does; the first row of that call, whose carried value was 0.0, is dropped.

The stream keeps only the samples from the start of the last frame it
returned onward: one window (or shift) plus the newest chunk.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

import numpy as np

import vired
from vired_tools.audio import as_samples
from vired_tools.memory import check_memory
from vired_tools.options import Params, resolve

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray


class MfccStream:
    """Feed samples with ``accept`` as they arrive; each call returns the rows
    of the frames it completed. ``finish`` returns the last frames, those
    that reach past the end of the signal and see zeros there.

    For any way of cutting the signal into chunks, the rows returned, stacked
    in order, equal ``vired.compute_from_data`` over the whole signal, bit for
    bit. The keywords are those of ``vired_tools.mfcc``.
    """

    def __init__(self, sample_rate: int, *, filters: int = 40, coefficients: int = 13,
                 fft_order: Optional[int] = None, lower: float = 0.0,
                 upper: Optional[float] = None, emphasis: float = 0.97,
                 window_length: float = 0.025, window_shift: float = 0.010) -> None:
        self.params: Params = resolve(
            sample_rate, filters=filters, coefficients=coefficients, fft_order=fft_order,
            lower=lower, upper=upper, emphasis=emphasis, window_length=window_length,
            window_shift=window_shift)
        self.sample_rate = int(sample_rate)
        # Each call analyses a window or two; the tables are what may not fit.
        check_memory(self.params, self.sample_rate, 0)
        self._length = self.params.frame_length(self.sample_rate)
        self._shift = self.params.frame_shift(self.sample_rate)
        # A frame is complete once its whole window has arrived, and once the
        # signal is long enough for it to be counted at all: the engine counts
        # one frame per whole shift, so with a window shorter than the shift
        # the frame waits for the shift to fill too.
        self._reach = max(self._length, self._shift)
        self._kept: NDArray[np.float64] = np.empty(0)
        self._kept_from = 0        # index in the signal of self._kept[0]
        self._received = 0         # samples accepted so far
        self._next_frame = 0       # index of the first frame not yet returned
        self._finished = False

    @property
    def samples_accepted(self) -> int:
        return self._received

    @property
    def frames_returned(self) -> int:
        return self._next_frame

    def _empty(self) -> NDArray[np.float64]:
        return np.empty((0, self.params.mfcc_size))

    def _rows(self, end: int, count: int) -> NDArray[np.float64]:
        """Frames ``self._next_frame`` to ``+ count - 1`` from the samples up to
        ``end``, then forget the samples that no later frame needs."""
        first = self._next_frame
        start = (first - 1) * self._shift if first > 0 else 0
        piece = self._kept[start - self._kept_from:end - self._kept_from]
        mfccs, _, _ = vired.compute_from_data(piece, self.sample_rate, *self.params)
        skip = 1 if first > 0 else 0
        rows: NDArray[np.float64] = mfccs[skip:skip + count]
        # The rows are a view of the call's matrix; copy them when the call
        # computed more than was asked, so the rest is not kept alive.
        if rows.shape[0] != mfccs.shape[0]:
            rows = rows.copy()
        self._next_frame = first + count
        keep_from = (self._next_frame - 1) * self._shift
        self._kept = self._kept[keep_from - self._kept_from:]
        self._kept_from = keep_from
        return rows

    def accept(self, samples: ArrayLike) -> NDArray[np.float64]:
        """Take the next samples (a 1-D sequence of numbers, full scale 1.0,
        or integer PCM, as ``vired_tools.mfcc`` takes them)
        and return the rows of every frame now complete: shape (k, coefficients),
        k >= 0."""
        if self._finished:
            raise ValueError("accept() after finish(): the stream has ended")
        # As mfcc() takes them: (n, 1) is one channel, integer PCM is scaled.
        chunk = as_samples(samples, "samples")
        if chunk.size == 0:
            return self._empty()
        self._kept = np.concatenate((self._kept, chunk))
        self._received += chunk.size
        if self._received < self._reach:
            return self._empty()
        last = (self._received - self._reach) // self._shift
        count = last + 1 - self._next_frame
        if count <= 0:
            return self._empty()
        return self._rows(last * self._shift + self._reach, count)

    def finish(self) -> NDArray[np.float64]:
        """Return the rows of the frames not yet returned, which reach past
        the end of the signal and are zero-padded there. The stream then
        takes no more samples."""
        if self._finished:
            raise ValueError("finish() was called already: the stream has ended")
        self._finished = True
        count = self._received // self._shift - self._next_frame
        rows = self._rows(self._received, count) if count > 0 else self._empty()
        self._kept = np.empty(0)
        return rows
