"""MFCCs of a signal that arrives in pieces, equal to one call over the whole.

The engine computes frame f from its window, samples f*shift up to
f*shift + window, and from one carried value: the raw last sample of the
window before it, which its pre-emphasis takes away from its first sample.
Nothing else crosses from frame to frame. The engine's stream keeps that value
and the samples from the start of the next frame on (one window, or shift,
plus the newest chunk), and computes each frame once, with the tables of one
plan kept for the whole stream.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

import numpy as np

from vired_tools import _engine
from vired_tools.audio import take_samples
from vired_tools.compute import warn_empty_filters
from vired_tools.memory import check_memory
from vired_tools.options import DEFAULTS, Params, check_sample_rate, resolve, result_dtype
from vired_tools.plans import kind_code, plan_for

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, DTypeLike, NDArray


class MfccStream:
    """MFCCs (or log-mel energies) of a signal fed in chunks.

    Feed samples with ``accept`` as they arrive; each call returns the rows
    of the frames it completed. ``finish`` returns the last frames, those
    that reach past the end of the signal and see zeros there. For any way of
    cutting the signal into chunks, the rows returned, stacked in order,
    equal ``vired.compute_from_data`` over the whole signal, bit for bit.
    Other threads run while a chunk is computed; one stream serves one
    thread at a time.

    Parameters
    ----------
    sample_rate : int
        The signal's rate in Hz.
    filters, coefficients, fft_order, lower, upper, emphasis, window_length, window_shift
        As ``vired_tools.mfcc`` takes them.
    kind : {"mfcc", "fbank"}, default "mfcc"
        "fbank" gives the floored natural-log filter energies that the MFCCs
        are taken from (frames x filters), as ``vired_tools.fbank`` does.
    dtype : {'float64', 'float32'}, default 'float64'
        The rows' type; the engine computes in float64 either way, and a
        float32 row is that one rounded.

    Raises
    ------
    ValueError
        Naming the argument that makes the analysis meaningless.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools import MfccStream
    >>> stream = MfccStream(16000)
    >>> rows = [stream.accept(np.zeros(160)) for _ in range(100)]
    >>> np.vstack(rows + [stream.finish()]).shape
    (100, 13)
    """

    def __init__(
        self,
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
        kind: str = "mfcc",
        dtype: DTypeLike = "float64",
    ) -> None:
        code = kind_code(kind)
        self._dtype = result_dtype(dtype)
        self.sample_rate = check_sample_rate(sample_rate)
        self.params: Params = resolve(
            self.sample_rate,
            filters=filters,
            coefficients=coefficients,
            fft_order=fft_order,
            lower=lower,
            upper=upper,
            emphasis=emphasis,
            window_length=window_length,
            window_shift=window_shift,
        )
        self.kind = kind
        # Each chunk analyses a window or two; the tables are what may not fit.
        check_memory(self.params, self.sample_rate, 0)
        self._stream = _engine.Stream(plan_for(self.params, self.sample_rate, code))
        warn_empty_filters(self.params, self.sample_rate, code)

    @property
    def samples_accepted(self) -> int:
        """Samples taken so far."""
        return self._stream.samples

    @property
    def frames_returned(self) -> int:
        """Rows returned so far."""
        return self._stream.rows

    def accept(self, samples: ArrayLike) -> NDArray[np.float64]:
        """Take the next samples and return the rows of every frame now complete.

        Parameters
        ----------
        samples : array_like
            A 1-D sequence of numbers at full scale 1.0 (float64 and float32
            are read in place; int16 is 16-bit PCM, scaled by 2**-15).

        Returns
        -------
        numpy.ndarray
            Shape (k, columns), k >= 0, of the stream's ``dtype``.

        Raises
        ------
        ValueError
            After ``finish``, or for samples that are not one-dimensional.
        """
        # As mfcc() takes them: (n, 1) is one channel, integer PCM is scaled;
        # a live chunk the engine reads as it is passes straight through.
        return self._cast(self._stream.push(take_samples(samples, "samples")))

    def _cast(self, rows: NDArray[np.float64]) -> NDArray[Any]:
        return rows if rows.dtype == self._dtype else rows.astype(self._dtype)

    def finish(self) -> NDArray[np.float64]:
        """Return the rows of the frames not yet returned, which reach past
        the end of the signal and are zero-padded there. The stream then
        takes no more samples.

        Raises
        ------
        ValueError
            When called a second time.
        """
        return self._cast(self._stream.finish())
