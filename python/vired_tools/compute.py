"""``mfcc`` and ``fbank``: the engine behind one keyword call.

Every source reaches the engine's plan (``vired_tools._engine``, which lets
other threads run while it computes) by one of two roads, and both give the
same bits as the module's methods for the same samples:

- a mono integer-PCM WAVE file named by a path, not resampled, is read by the
  engine itself (the road of ``vired.compute_from_file``), frame by frame,
  never held whole;
- everything else (other formats and encodings, several channels, standard
  input, file objects, arrays, resampling) is read into samples here and goes
  to the plan as an array (the road of ``vired.compute_from_data``); float64,
  float32 and int16 arrays are read in place, without a float64 copy.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from functools import lru_cache
from typing import TYPE_CHECKING, Any, Dict, NamedTuple, Optional, Tuple, Union

import numpy as np

from vired_tools import _engine
from vired_tools.audio import (
    IN_PLACE,
    AudioInfo,
    Source,
    check_channel,
    check_rate,
    open_engine_wave,
    probe,
    read,
    refuse_bytes,
    take_samples,
    warn_truncated,
)
from vired_tools.audio import resample as resample_samples
from vired_tools.errors import AudioError
from vired_tools.kinds import Kind, engine_kind
from vired_tools.memory import check_decoding, check_memory, check_resampling
from vired_tools.options import (
    DEFAULTS,
    Params,
    check_threads,
    flag,
    renamed,
    resolve,
    result_dtype,
    warn,
)
from vired_tools.plans import plan_for

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, DTypeLike, NDArray

# The two roads, named after the module method whose bits each one gives.
FILE_ROAD = "compute_from_file"
DATA_ROAD = "compute_from_data"


class Mfcc(NamedTuple):
    """The module's result, with names; it unpacks as the module's tuple,
    ``mfccs, data_length, sample_rate = vired_tools.mfcc(...)``.

    Attributes
    ----------
    mfccs : numpy.ndarray
        One row of coefficients per frame: float64 (or float32 when asked
        for with ``dtype``), frames x coefficients (the transpose of
        librosa's layout).
    data_length : int
        The samples analysed (per channel, after any resampling).
    sample_rate : int
        Their rate, in Hz.
    """

    mfccs: NDArray[Any]
    data_length: int
    sample_rate: int

    @property
    def features(self) -> NDArray[Any]:
        """``mfccs`` by the name every kind's result has (``Analysis`` gives
        an ``fbank`` call's filter energies here too)."""
        return self.mfccs


@dataclass(frozen=True)
class Analysis:
    """An ``mfcc`` call's result with how it was reached, for callers that
    tell people about it (the command line)."""

    result: Mfcc
    params: Params
    # FILE_ROAD or DATA_ROAD.
    road: str
    # The source's description; None for an array.
    info: Optional[AudioInfo]


def _is_audio_source(source: object) -> bool:
    return isinstance(source, (str, os.PathLike)) or hasattr(source, "read")


def _compute(
    road: str,
    name: str,
    first: Any,
    params: Params,
    record: Kind,
    sample_rate: int = 0,
    threads: Optional[int] = None,
) -> Mfcc:
    """One road's call of the engine for the kind ``record``; its refusals
    become AudioError."""
    columns = record.columns(params)
    _, kind = engine_kind(record.name)
    try:
        if road == FILE_ROAD:
            wave = first
            rate = wave.rate
            data_length = wave.samples
            # Without a frame no table is built: a header's rate alone could
            # make them huge.
            if data_length < params.frame_shift(rate):
                values = np.empty((0, columns))
            else:
                values = plan_for(params, rate, kind).compute_file(wave, threads=threads)
        else:
            rate = sample_rate
            # As take_samples, read or resample left them: 1-D, C order.
            samples = first
            data_length = samples.shape[0]
            if data_length < params.frame_shift(rate):
                values = np.empty((0, columns))
            else:
                values = plan_for(params, rate, kind).compute(samples, threads=threads)
    except (ValueError, OSError) as e:
        raise AudioError(f"{name}: the engine could not analyse it ({e})") from None
    return Mfcc(values, data_length, rate)


def _check_given_rate(sample_rate: Optional[int], info: AudioInfo) -> None:
    """A rate given with a recording must be the recording's own."""
    if sample_rate is not None and sample_rate != info.sample_rate:
        raise ValueError(
            f"sample_rate={sample_rate}, but {info.name} is at "
            f"{info.sample_rate} Hz; leave sample_rate out for a file, and "
            f"give rate={sample_rate} to change its rate"
        )


def analyse(
    source: Union[Source, ArrayLike],
    sample_rate: Optional[int] = None,
    *,
    filters: int = DEFAULTS["filters"],
    coefficients: int = DEFAULTS["coefficients"],
    fft_order: Optional[int] = DEFAULTS["fft_order"],
    lower: float = DEFAULTS["lower"],
    upper: Optional[float] = DEFAULTS["upper"],
    emphasis: float = DEFAULTS["emphasis"],
    window_length: float = DEFAULTS["window_length"],
    window_shift: float = DEFAULTS["window_shift"],
    rate: Optional[int] = None,
    channel: Optional[int] = None,
    mix: bool = False,
    kind: str = "mfcc",
    allow_high_rate: bool = False,
    dtype: DTypeLike = "float64",
    threads: Optional[int] = None,
) -> Analysis:
    """``mfcc`` (``fbank`` with ``kind="fbank"``), with the road and the
    source's description along with the result."""
    record, code = engine_kind(kind)
    kind = record.name
    target = result_dtype(dtype)
    mix = flag("mix", mix)
    allow_high_rate = flag("allow_high_rate", allow_high_rate)
    threads = check_threads(threads)
    options: Dict[str, Any] = dict(
        filters=filters,
        coefficients=coefficients,
        fft_order=fft_order,
        lower=lower,
        upper=upper,
        emphasis=emphasis,
        window_length=window_length,
        window_shift=window_shift,
    )
    channel = check_channel(channel, mix)
    resample = None if rate is None else check_rate("rate", rate, allow_high_rate)
    info: Optional[AudioInfo] = None
    params: Optional[Params] = None
    if _is_audio_source(source):
        # A mono PCM WAVE file is opened once, by the engine's reader, which
        # then analyses it: no other look at its header.
        engine = open_engine_wave(source, allow_high_rate) if channel in (None, 0) else None  # type: ignore[arg-type]
        if engine is not None and resample not in (None, engine[0].sample_rate):
            engine[1].close()
            engine = None
        elif (
            engine is None and isinstance(source, (str, os.PathLike)) and os.fsdecode(source) != "-"
        ):
            # The rate is known before any sample is decoded: the parameters
            # are checked first, so a bad argument costs no decoding.
            info = probe(source, allow_high_rate=allow_high_rate)
            _check_given_rate(sample_rate, info)
            params = resolve(resample or info.sample_rate, **options)
        if engine is not None:
            info, wave = engine
            with wave:
                _check_given_rate(sample_rate, info)
                params = resolve(info.sample_rate, **options)
                assert info.frames is not None
                warn_truncated(info, info.frames, "analysed")
                check_memory(params, info.sample_rate, info.frames, name=info.name, kind=kind)
                result = _compute(FILE_ROAD, info.name, wave, params, record, threads=threads)
            road = FILE_ROAD
        else:
            if info is not None and params is not None:
                # Refused before decoding.
                check_decoding(
                    params, info.name, info.frames, info.channels, info.sample_rate, resample, kind
                )
            samples, read_rate, info = read(
                source,  # type: ignore[arg-type]
                channel,
                mix,
                resample,
                allow_high_rate,
                threads,
            )
            _check_given_rate(sample_rate, info)
            if params is None:
                params = resolve(read_rate, **options)
            # The header counts samples at the file's own rate, and so do the
            # description's frames: a resampled count is no measure of a cut.
            assert info.frames is not None
            warn_truncated(info, info.frames, "analysed")
            check_memory(params, read_rate, samples.size, name=info.name, kind=kind)
            result = _compute(DATA_ROAD, info.name, samples, params, record, read_rate, threads)
            road = DATA_ROAD
    else:
        refuse_bytes(source, "the source")
        if sample_rate is None:
            raise ValueError(
                "sample_rate is required when the source is an array of samples"
                + (" (rate= resamples them to another rate)" if resample is not None else "")
            )
        given_rate = check_rate("sample_rate", sample_rate, allow_high_rate)
        params = resolve(resample or given_rate, **options)
        samples = take_samples(
            source,
            "the array",
            channel=channel,
            mix=mix,
            in_place=IN_PLACE if resample in (None, given_rate) else (),
            threads=threads,
        )
        check_resampling(params, "the array", samples.size, given_rate, resample, kind)
        samples, given_rate = resample_samples(samples, given_rate, resample)
        result = _compute(DATA_ROAD, "the array", samples, params, record, given_rate, threads)
        road = DATA_ROAD
    # The module counts a frame for every whole shift in the signal (the last
    # windows are padded with zeros), so only a signal shorter than one shift
    # gives none.
    shift = math.floor(params.window_shift * result.sample_rate)
    name = info.name if info is not None else "the array"
    if result.data_length < shift:
        plural = "" if result.data_length == 1 else "s"
        warn(
            f"{name}: {result.data_length} sample{plural}, shorter than one "
            f"window shift of {shift}: no frames"
        )
    else:
        warn_empty_filters(params, result.sample_rate, code)
    if target != result.mfccs.dtype:
        result = result._replace(mfccs=result.mfccs.astype(target))
    return Analysis(result=result, params=params, road=road, info=info)


@lru_cache(maxsize=64)
def _empty_filters(params: Params, sample_rate: int, kind: int) -> Tuple[int, int, int]:
    """How many filters hold no bin of the transform, and the two ways out:
    the most filters that leave none empty at this length (0 when even one
    is empty), and the shortest transform (up to 64 times longer) that leaves
    none empty with these filters (0 when none does)."""
    empty = int(plan_for(params, sample_rate, kind).empty_filters)
    if empty == 0:
        return 0, params.filter_bank_size, params.fft_order

    def empty_with(**change: int) -> int:
        # A plan of its own: these are not the analysis's tables.
        return int(_engine.Plan(sample_rate, *params._replace(**change), kind=kind).empty_filters)

    fewer = params.filter_bank_size - empty
    while fewer and empty_with(filter_bank_size=fewer, mfcc_size=min(params.mfcc_size, fewer)):
        fewer -= 1
    longer = next(
        (
            order
            for order in (params.fft_order << k for k in range(1, 7))
            if order < 1 << 32 and empty_with(fft_order=order) == 0
        ),
        0,
    )
    return empty, fewer, longer


def warn_empty_filters(params: Params, sample_rate: int, kind: int) -> None:
    """Warn when filters of the bank are narrower than a bin of the
    transform: all their weights are 0, so their log energy is the floor in
    every frame (and the coefficients carry that constant). The result is
    the same as without the warning."""
    empty, fewer, longer = _empty_filters(params, sample_rate, kind)
    if empty == 0:
        return
    filters = params.filter_bank_size
    step = sample_rate / params.fft_order
    # Written so that the command can spell the arguments as its options:
    # "filters" stands alone only as "filters=".
    ways = [f"give filters={fewer} or fewer"] if fewer else []
    if longer:
        ways.append(f"a longer transform (fft_order={longer})")
    way_out = ", or ".join(ways) if ways else "give fewer filters or a longer transform"
    warn(
        f"{empty} of the {filters} filters, narrower than one bin of the "
        f"{params.fft_order}-point transform ({step:g} Hz at {sample_rate} Hz), hold "
        f"no bin: their log energy is the floor in every frame; {way_out}"
    )


_KEYWORDS_DOC = """
    Parameters
    ----------
    source : str, os.PathLike, '-', binary file object, or array_like
        What ``load`` takes (a path, ``'-'`` for standard input, a binary
        file object; the rate then comes from the recording), or samples at
        full scale 1.0: a 1-D array, or frames x channels. float64, float32
        and int16 arrays are read in place. Integer arrays are PCM, scaled
        as a file of that width is read (int16 by 2**-15, int32 by 2**-31,
        int8 by 2**-7, uint8 as (x - 128) / 128); int64 and other integer
        arrays, complex and boolean arrays, arrays that look channels-first
        and bytes-like objects (``bytes``, ``bytearray``, a ``memoryview``
        of bytes: give ``io.BytesIO(data)`` for a file's bytes,
        ``np.frombuffer(data, dtype)`` for raw samples) are refused; a
        ``(1, n)`` array (torchaudio's mono layout) is one channel (see
        ``vired_tools.audio.as_samples``).
    sample_rate : int, optional
        The samples' rate in Hz: required for an array, and for a recording
        only its own rate is accepted.
    filters : int, default 40
        Triangular mel filters (HTK's mel scale), spanning ``lower`` to
        ``upper`` Hz.
    coefficients : int, default 13
        Cepstral coefficients kept per frame, at most ``filters``.
    fft_order : int, optional
        The transform's length, a power of two; None is the smallest that
        holds the window (512 at 16 kHz, 2048 at 44.1 kHz). A shorter one is
        used as given, with a UserWarning.
    lower, upper : float, default 0 and None
        The filter bank's edges in Hz; ``upper=None`` is half the rate.
    emphasis : float, default 0.97
        The pre-emphasis factor. The filter runs on from window to window:
        the first sample of a window has ``emphasis`` times the last sample
        of the previous window taken away.
    window_length, window_shift : float, default 0.025 and 0.010
        Seconds; one row per whole shift in the signal, the last windows
        padded with zeros.
    rate : int, optional
        Resample to this rate in Hz first (soxr, "VHQ"), as ``load(rate=)``
        and the command's ``--rate`` do.
    channel : int, optional
        The channel of a multi-channel source to analyse, from 0.
    mix : bool, default False
        Analyse the mean of the channels instead.
    allow_high_rate : bool, default False
        Accept a rate above 1 MHz (in the file, the array or ``rate``),
        refused otherwise as most likely a damaged header.
    dtype : {'float64', 'float32'}, default 'float64'
        The result's type. The engine computes in float64 either way; a
        float32 result is that one rounded once.
    resample : int, optional
        Deprecated: the old name of ``rate`` (a DeprecationWarning).
    threads : int, optional
        Threads the engine computes the frames on, each a contiguous range
        of them; the result is bit for bit one thread's. None (the default)
        spreads a call long enough to gain (at least 4096 frames per
        thread, about 41 s of audio at the default shift) over the
        processors this process may run on (``os.sched_getaffinity``), or
        over ``VIRED_NUM_THREADS`` threads when that environment variable
        holds a positive integer.
"""


def mfcc(
    source: Union[Source, ArrayLike],
    sample_rate: Optional[int] = None,
    *,
    filters: int = DEFAULTS["filters"],
    coefficients: int = DEFAULTS["coefficients"],
    fft_order: Optional[int] = DEFAULTS["fft_order"],
    lower: float = DEFAULTS["lower"],
    upper: Optional[float] = DEFAULTS["upper"],
    emphasis: float = DEFAULTS["emphasis"],
    window_length: float = DEFAULTS["window_length"],
    window_shift: float = DEFAULTS["window_shift"],
    rate: Optional[int] = None,
    channel: Optional[int] = None,
    mix: bool = False,
    allow_high_rate: bool = False,
    dtype: DTypeLike = "float64",
    resample: Optional[int] = None,
    threads: Optional[int] = None,
) -> Mfcc:
    return analyse(
        source,
        sample_rate,
        filters=filters,
        coefficients=coefficients,
        fft_order=fft_order,
        lower=lower,
        upper=upper,
        emphasis=emphasis,
        window_length=window_length,
        window_shift=window_shift,
        rate=renamed("resample", "rate", resample, rate),
        channel=channel,
        mix=mix,
        allow_high_rate=allow_high_rate,
        dtype=dtype,
        threads=threads,
    ).result


mfcc.__doc__ = (
    """The MFCCs of a recording or an array of samples.

    Other threads run while the engine computes; the bits are those of
    ``vired.compute_from_data`` over the same samples (of
    ``vired.compute_from_file`` for a mono PCM WAVE file).
"""
    + _KEYWORDS_DOC
    + """
    Returns
    -------
    Mfcc
        ``(mfccs, data_length, sample_rate)``: an array of frames x
        coefficients (the transpose of librosa's layout) of ``dtype``, the
        samples analysed and their rate.

    Raises
    ------
    ValueError
        Naming the argument that makes the analysis meaningless.
    AudioError
        A source that cannot be read, naming it and why.

    Warns
    -----
    UserWarning
        A truncated file, a signal shorter than one shift, an ``fft_order``
        shorter than the window, filters narrower than a bin of the
        transform (all their weights 0: their log energy is the floor).
    DeprecationWarning
        ``resample=``, the old name of ``rate=``.

    Examples
    --------
    >>> import numpy as np, vired_tools
    >>> tone = np.sin(2 * np.pi * 440 * np.arange(16000) / 16000)
    >>> vired_tools.mfcc(tone, 16000).mfccs.shape
    (100, 13)
"""
)


class Fbank(NamedTuple):
    """``fbank``'s result, with names; it unpacks as
    ``fbank, data_length, sample_rate = vired_tools.fbank(...)``.

    Attributes
    ----------
    fbank : numpy.ndarray
        One row of floored natural-log filter energies per frame: float64
        (or float32 when asked for with ``dtype``), frames x filters.
    data_length : int
        The samples analysed (per channel, after any resampling).
    sample_rate : int
        Their rate, in Hz.
    """

    fbank: NDArray[Any]
    data_length: int
    sample_rate: int

    @property
    def features(self) -> NDArray[Any]:
        """``fbank`` by the name every kind's result has."""
        return self.fbank


# help(Mfcc.mfccs) and the like say what a field holds, not "Alias for
# field number 0".
for _record, _first in ((Mfcc, "mfccs"), (Fbank, "fbank")):
    for _name, _text in (
        (_first, "One row per frame: float64 (float32 with dtype=), frames x columns."),
        ("data_length", "The samples analysed (per channel, after any resampling)."),
        ("sample_rate", "Their rate, in Hz."),
    ):
        getattr(_record, _name).__doc__ = _text
del _record, _first, _name, _text


def fbank(
    source: Union[Source, ArrayLike],
    sample_rate: Optional[int] = None,
    *,
    filters: int = DEFAULTS["filters"],
    coefficients: int = DEFAULTS["coefficients"],
    fft_order: Optional[int] = DEFAULTS["fft_order"],
    lower: float = DEFAULTS["lower"],
    upper: Optional[float] = DEFAULTS["upper"],
    emphasis: float = DEFAULTS["emphasis"],
    window_length: float = DEFAULTS["window_length"],
    window_shift: float = DEFAULTS["window_shift"],
    rate: Optional[int] = None,
    channel: Optional[int] = None,
    mix: bool = False,
    allow_high_rate: bool = False,
    dtype: DTypeLike = "float64",
    resample: Optional[int] = None,
    threads: Optional[int] = None,
) -> Fbank:
    result = analyse(
        source,
        sample_rate,
        filters=filters,
        coefficients=coefficients,
        fft_order=fft_order,
        lower=lower,
        upper=upper,
        emphasis=emphasis,
        window_length=window_length,
        window_shift=window_shift,
        rate=renamed("resample", "rate", resample, rate),
        channel=channel,
        mix=mix,
        kind="fbank",
        allow_high_rate=allow_high_rate,
        dtype=dtype,
        threads=threads,
    ).result
    return Fbank(*result)


fbank.__doc__ = (
    """The log-mel filter energies that the MFCCs are taken from.

    Each value is the natural log of a filter's energy floored at 1e-5,
    bit for bit the value the MFCC path feeds its DCT; ``coefficients`` is
    accepted for symmetry with ``mfcc`` and not used.
"""
    + _KEYWORDS_DOC
    + """
    Returns
    -------
    Fbank
        ``(fbank, data_length, sample_rate)``: an array of frames x
        filters of ``dtype``, the samples analysed and their rate.

    Raises
    ------
    ValueError, AudioError
        As ``mfcc``.

    Examples
    --------
    >>> import numpy as np, vired_tools
    >>> tone = np.sin(2 * np.pi * 440 * np.arange(16000) / 16000)
    >>> vired_tools.fbank(tone, 16000, filters=64).fbank.shape
    (100, 64)
"""
)
