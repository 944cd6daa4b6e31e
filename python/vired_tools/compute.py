"""``mfcc``: the module's two methods behind one keyword call.

Every source reaches the engine by one of two roads, and both give the same
bits for the same samples:

- a mono integer-PCM WAVE file named by a path, not resampled, goes to
  ``vired.compute_from_file``, which reads it frame by frame and never holds
  it whole;
- everything else (other formats and encodings, several channels, standard
  input, file objects, arrays, resampling) is read into doubles here and goes
  to ``vired.compute_from_data``.
"""

from __future__ import annotations

import math
import os
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, NamedTuple, Optional, Union

import numpy as np

import vired
from vired_tools.audio import (AudioInfo, Source, as_samples, check_channel, check_rate, probe,
                               read, resample as resample_samples, warn_truncated)
from vired_tools.errors import AudioError
from vired_tools.memory import check_decoding, check_memory, check_resampling
from vired_tools.options import Params, resolve

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

# The two roads, named after the module method each one ends in.
FILE_ROAD = "compute_from_file"
DATA_ROAD = "compute_from_data"


class Mfcc(NamedTuple):
    """The module's result, with names."""

    # One row of coefficients per frame (frames x coefficients).
    mfccs: NDArray[np.float64]
    # Samples analysed (per channel, after any resampling).
    data_length: int
    # Their rate, in Hz.
    sample_rate: int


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


def _call_module(road: str, name: str, first: Any, params: Params,
                 sample_rate: int = 0) -> Mfcc:
    try:
        if road == FILE_ROAD:
            mfccs, data_length, rate = vired.compute_from_file(first, *params)
        else:
            mfccs, data_length, rate = vired.compute_from_data(first, sample_rate, *params)
    except ValueError as e:
        raise AudioError(f"{name}: the module could not analyse it ({e})") from None
    return Mfcc(mfccs, data_length, rate)


def _resolve(sample_rate: int, options: Dict[str, Any]) -> Params:
    """``options.resolve``, with its warnings told again from here, so that
    they point at the line that called ``mfcc``, not at this module."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        params = resolve(sample_rate, **options)
    for warning in caught:
        # _resolve <- analyse <- mfcc <- the caller.
        warnings.warn(warning.message, warning.category, stacklevel=4)
    return params


def _check_given_rate(sample_rate: Optional[int], info: AudioInfo) -> None:
    """A rate given with a recording must be the recording's own."""
    if sample_rate is not None and sample_rate != info.sample_rate:
        raise ValueError(f"sample_rate={sample_rate}, but {info.name} is at "
                         f"{info.sample_rate} Hz; leave sample_rate out for a file, and "
                         f"give resample={sample_rate} to change its rate")


def analyse(source: Union[Source, ArrayLike], sample_rate: Optional[int] = None, *,
            filters: int = 40, coefficients: int = 13, fft_order: Optional[int] = None,
            lower: float = 0.0, upper: Optional[float] = None, emphasis: float = 0.97,
            window_length: float = 0.025, window_shift: float = 0.010,
            resample: Optional[int] = None, channel: Optional[int] = None,
            mix: bool = False, allow_high_rate: bool = False) -> Analysis:
    """``mfcc``, and the road and description along with the result."""
    options: Dict[str, Any] = dict(filters=filters, coefficients=coefficients, fft_order=fft_order,
                   lower=lower, upper=upper, emphasis=emphasis,
                   window_length=window_length, window_shift=window_shift)
    channel = check_channel(channel, mix)
    if resample is not None:
        resample = check_rate("resample", resample, allow_high_rate)
    info: Optional[AudioInfo] = None
    params: Optional[Params] = None
    if _is_audio_source(source):
        if isinstance(source, (str, os.PathLike)) and os.fsdecode(source) != "-":
            # The rate is known before any sample is decoded: the parameters
            # are checked first, so a bad argument costs no decoding.
            info = probe(source, allow_high_rate=allow_high_rate)
            _check_given_rate(sample_rate, info)
            params = _resolve(resample or info.sample_rate, options)
        if (info is not None and params is not None and info.path is not None
                and info.module_reads_it and resample in (None, info.sample_rate)
                and channel in (None, 0)):
            assert info.wave is not None
            warn_truncated(info, info.wave.frames, "analysed", stacklevel=3)
            check_memory(params, info.sample_rate, info.wave.frames, name=info.name)
            result = _call_module(FILE_ROAD, info.name, info.path, params)
            road = FILE_ROAD
        else:
            if info is not None and params is not None:
                # Refused before decoding.
                check_decoding(params, info.name, info.frames, info.channels,
                               info.sample_rate, resample)
            samples, rate, info = read(source, channel, mix, resample,  # type: ignore[arg-type]
                                       allow_high_rate)
            _check_given_rate(sample_rate, info)
            if params is None:
                params = _resolve(rate, options)
            warn_truncated(info, samples.size, "analysed", stacklevel=3)
            check_memory(params, rate, samples.size, name=info.name)
            result = _call_module(DATA_ROAD, info.name, samples, params, rate)
            road = DATA_ROAD
    else:
        if sample_rate is None:
            raise ValueError("sample_rate is required when the source is an array of samples")
        rate = check_rate("sample_rate", sample_rate, allow_high_rate)
        params = _resolve(resample or rate, options)
        samples = as_samples(source, "the array", channel, mix)
        check_resampling(params, "the array", samples.size, rate, resample)
        samples, rate = resample_samples(samples, rate, resample)
        result = _call_module(DATA_ROAD, "the array", samples, params, rate)
        road = DATA_ROAD
    # The module counts a frame for every whole shift in the signal (the last
    # windows are padded with zeros), so only a signal shorter than one shift
    # gives none.
    shift = math.floor(params.window_shift * result.sample_rate)
    if result.data_length < shift:
        name = info.name if info is not None else "the array"
        plural = "" if result.data_length == 1 else "s"
        warnings.warn(f"{name}: {result.data_length} sample{plural}, shorter than one "
                      f"window shift of {shift}: no frames", UserWarning, stacklevel=3)
    return Analysis(result=result, params=params, road=road, info=info)


def mfcc(source: Union[Source, ArrayLike], sample_rate: Optional[int] = None, *,
         filters: int = 40, coefficients: int = 13, fft_order: Optional[int] = None,
         lower: float = 0.0, upper: Optional[float] = None, emphasis: float = 0.97,
         window_length: float = 0.025, window_shift: float = 0.010,
         resample: Optional[int] = None, channel: Optional[int] = None,
         mix: bool = False, allow_high_rate: bool = False) -> Mfcc:
    """The MFCCs of a recording: ``Mfcc(mfccs, data_length, sample_rate)``.

    ``source`` is what ``load`` takes (a path, ``'-'``, a binary file
    object; the rate comes from the recording) or an array of samples at
    full scale 1.0 (1-D, or frames x channels), whose ``sample_rate`` must
    then be given.

    ``filters`` triangular mel filters span ``lower`` to ``upper`` Hz
    (``None``: half the rate); ``coefficients`` cepstral coefficients are
    kept per frame. Windows of ``window_length`` seconds start every
    ``window_shift`` seconds; ``emphasis`` is the pre-emphasis factor.
    ``fft_order=None`` is the smallest power of two that holds the window
    (512 at 16 kHz, 2048 at 44.1 kHz); a shorter one is used as given,
    with a UserWarning. ``resample=N`` resamples to N Hz first (soxr, "VHQ");
    ``channel`` and ``mix`` choose among several channels, as in ``load``.
    Integer arrays are PCM, scaled as a file of that width is read (int16 by
    2^-15; see ``vired_tools.audio.as_samples``). A rate above 1 MHz is
    refused unless ``allow_high_rate=True``.

    Raises ValueError, naming the argument or the problem with the source;
    warns when a file is truncated or shorter than one window."""
    return analyse(source, sample_rate, filters=filters, coefficients=coefficients,
                   fft_order=fft_order, lower=lower, upper=upper, emphasis=emphasis,
                   window_length=window_length, window_shift=window_shift,
                   resample=resample, channel=channel, mix=mix,
                   allow_high_rate=allow_high_rate).result
