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
from vired_tools.kinds import engine_kind
from vired_tools.memory import check_memory
from vired_tools.options import DEFAULTS, Params, check_sample_rate, resolve, result_dtype
from vired_tools.plans import plan_for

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
        record, code = engine_kind(kind)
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
        check_memory(self.params, self.sample_rate, 0, kind=record.name)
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


class KaldiStream:
    """Kaldi's fbank or MFCCs of a signal fed in chunks, equal to one call of
    ``vired_tools.kaldi.fbank`` (``mfcc``) over the whole, bit for bit.

    Each Kaldi frame is computed from its own window alone, so the stream
    keeps the samples not yet consumed (from the next frame's start on) and
    the count of frames returned: ``accept`` computes every frame now wholly
    inside the signal, and ``finish`` the centred frames (``snip_edges=False``)
    that reach past its end, mirrored there as the whole call does. Frames
    that reach before the start are mirrored too, once enough samples have
    come. Samples are taken as given (Kaldi's scale is integer values).

    Dither cannot be streamed this way (its noise is drawn per frame of the
    whole signal); a non-zero ``dither`` is refused.
    """

    def __init__(
        self,
        kind: str,
        sample_rate: float = 16000.0,
        *,
        dtype: DTypeLike = "float64",
        **options: Any,
    ) -> None:
        from vired_tools import kaldi

        self._dtype = result_dtype(dtype)
        self.kind = kind
        self.sample_rate = float(sample_rate)
        # The whole call's plan: its frame count and its options.
        self._plan = kaldi.plan(kind, self.sample_rate, **options)
        settled = dict(self._plan.options)
        if settled["dither"] != 0.0:
            raise ValueError(
                "dither: a stream cannot add the whole call's noise (it is drawn per frame "
                "of the whole signal); give dither=0, or compute the signal in one call"
            )
        self._snip = bool(settled["snip_edges"])
        # Every frame, wherever it lies, is computed by a plan that only
        # snips: the same tables, the window taken as given.
        snipped = {k: v for k, v in settled.items() if k != "sample_frequency"}
        snipped["snip_edges"] = True
        self._frames_plan = kaldi.plan(kind, self.sample_rate, **snipped)
        self._window = int(self._plan.window)
        self._shift = int(self._plan.shift)
        self._columns = int(self._plan.columns)
        # Samples from absolute index _offset on; _next is the next frame.
        self._kept = np.empty(0)
        self._offset = 0
        self._received = 0
        self._next = 0
        self._done = False

    @property
    def samples_accepted(self) -> int:
        """Samples taken so far."""
        return self._received

    @property
    def frames_returned(self) -> int:
        """Rows returned so far."""
        return self._next

    def _start(self, frame: int) -> int:
        start = frame * self._shift
        return start if self._snip else start + self._shift // 2 - self._window // 2

    def _rows(self, count: int) -> NDArray[np.float64]:
        return np.empty((count, self._columns))

    def _mirrored(self, frame: int, total: int) -> NDArray[np.float64]:
        """Frame ``frame``'s window of a signal of ``total`` samples, mirrored
        about its edges as the whole call mirrors it (-1 is 0, n is n - 1)."""
        index = np.arange(self._window, dtype=np.int64) + self._start(frame)
        while True:
            low, high = index < 0, index >= total
            if not (low.any() or high.any()):
                break
            index = np.where(low, -index - 1, np.where(high, 2 * total - 1 - index, index))
        return self._kept[index - self._offset]

    def _one(self, window: NDArray[np.float64]) -> NDArray[np.float64]:
        row = self._rows(1)
        self._frames_plan.compute(np.ascontiguousarray(window), row)
        return row

    def accept(self, samples: ArrayLike) -> NDArray[Any]:
        """Take the next samples and return the rows of every frame now
        complete, (k, columns), k >= 0.

        Raises
        ------
        ValueError
            After ``finish``, or for samples that are not one-dimensional.
        """
        if self._done:
            raise ValueError("the stream is finished: it takes no more samples")
        # The intake of every kind, with integers as values (Kaldi's scale).
        chunk = take_samples(samples, "samples", pcm=False, look=False)
        # float32 and int16 values are exact in float64: the same window values.
        self._kept = np.concatenate((self._kept, chunk.astype(np.float64)))
        self._received += chunk.size
        received, rows = self._received, []
        # Frames that reach before the start: mirrored, once the mirror and
        # the window have come (-start samples, and start + window).
        while self._start(self._next) < 0:
            start = self._start(self._next)
            if start + self._window > received or -start > received:
                break
            if (self._next + 1) * self._shift > received + self._shift // 2:
                break
            rows.append(self._one(self._mirrored(self._next, received)))
            self._next += 1
        # Frames wholly inside: one call over them.
        first = self._start(self._next)
        if first >= 0 and first + self._window <= received:
            count = (received - first - self._window) // self._shift + 1
            if not self._snip:
                # Not past the whole call's last frame, whatever follows.
                count = min(count, (received + self._shift // 2) // self._shift - self._next)
            if count > 0:
                span = self._kept[
                    first - self._offset : first
                    - self._offset
                    + (count - 1) * self._shift
                    + self._window
                ]
                block = self._rows(count)
                self._frames_plan.compute(np.ascontiguousarray(span), block)
                rows.append(block)
                self._next += count
        # Keep from a window before the next frame's start: the mirror of a
        # centred frame past the end reaches at most one sample before it.
        keep = min(received, max(0, self._start(self._next) - self._window))
        if keep > self._offset:
            self._kept = self._kept[keep - self._offset :].copy()
            self._offset = keep
        return self._cast(np.concatenate(rows) if rows else self._rows(0))

    def finish(self) -> NDArray[Any]:
        """Return the rows of the frames not yet returned (centred frames
        that reach past the end, mirrored there). The stream then takes no
        more samples.

        Raises
        ------
        ValueError
            When called a second time.
        """
        if self._done:
            raise ValueError("the stream is finished already")
        self._done = True
        total = self._plan.frames(self._received)
        rows = [self._one(self._mirrored(f, self._received)) for f in range(self._next, total)]
        self._next = max(self._next, total)
        self._kept = np.empty(0)
        return self._cast(np.concatenate(rows) if rows else self._rows(0))

    def _cast(self, rows: NDArray[np.float64]) -> NDArray[Any]:
        return rows if rows.dtype == self._dtype else rows.astype(self._dtype)


def FeatureStream(kind: str, sample_rate: Any, **options: Any) -> Any:
    """A stream of any kind that can be streamed: ``accept`` chunks, then
    ``finish``; the rows returned, stacked in order, equal the kind's whole
    call over the signal, bit for bit, however it is cut into chunks.

    Parameters
    ----------
    kind : str
        A kind of ``vired_tools.kinds.names()``: "mfcc" and "fbank" (an
        :class:`MfccStream`), "kaldi-fbank" and "kaldi-mfcc" (a
        :class:`KaldiStream`, samples at Kaldi's integer scale).
    sample_rate : int or float
        The signal's rate in Hz.
    **options
        The kind's options, as its whole call takes them, and ``dtype``.

    Raises
    ------
    ValueError
        For an unknown kind, a kind that cannot be streamed bit for bit
        (saying why), or an option's value it cannot have.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools import FeatureStream, kaldi
    >>> x = np.random.default_rng(0).normal(0, 1000, 16000)
    >>> stream = FeatureStream("kaldi-fbank", 16000, num_mel_bins=40)
    >>> rows = np.vstack([stream.accept(x[:7000]), stream.accept(x[7000:]), stream.finish()])
    >>> np.array_equal(rows, kaldi.fbank(x, 16000, num_mel_bins=40))
    True
    """
    from vired_tools.kinds import get

    record = get(kind)
    if record.stream is None:
        raise ValueError(f"kind {record.name!r} cannot be streamed: {record.no_stream}")
    return record.stream(sample_rate, **options)
