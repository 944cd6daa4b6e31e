"""Kaldi-compatible features: the fbank and MFCC of Kaldi's tools.

``fbank`` and ``mfcc`` take kaldi-native-fbank's option names and defaults
(Kaldi's ``--num-mel-bins`` is ``num_mel_bins``) and compute in the C++
engine, in double precision, with the interpreter lock released; they agree
with kaldi-native-fbank and ``torchaudio.compliance.kaldi`` to those
libraries' float32 rounding (see the documentation page "For Kaldi and
lhotse users"). The one difference of defaults: ``dither`` is 0, so that a
call gives the same result every time; a non-zero dither draws its noise
from ``dither_seed``.

An array's samples are taken as given, as kaldi-native-fbank and torchaudio
take them. A path or a file object is read with :func:`vired_tools.load` and
scaled to Kaldi's integer scale (a 16-bit file's full scale is 32768), so
that a file gives what Kaldi's own tools give for it.
"""

from __future__ import annotations

import functools
import math
import os
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple, Union

import numpy as np

from vired_tools import _engine
from vired_tools.audio import HUGE_SAMPLE, Source, load, refuse_bytes, take_samples
from vired_tools.kinds import KALDI
from vired_tools.options import check_threads, flag, result_dtype, warn

if TYPE_CHECKING:
    from numpy.typing import DTypeLike, NDArray

__all__ = ["OPTIONS", "KALDI_SCALE", "fbank", "mfcc", "plan"]

# The scale of Kaldi's samples: integer values, 16-bit full scale.
KALDI_SCALE = 32768.0

# Every option, with kaldi-native-fbank's defaults but dither (`None` marks
# one whose default depends on the kind): the kind registry's table.
OPTIONS: Dict[str, Any] = dict(KALDI.options)


@functools.lru_cache(maxsize=64)
def _cached_plan(
    kind: str, sample_frequency: float, options: Tuple[Tuple[str, type, Any], ...]
) -> _engine.KaldiPlan:
    return _engine.KaldiPlan(
        kind, sample_frequency=sample_frequency, **{k: v for k, _, v in options}
    )


def plan(kind: str, sample_frequency: float = 16000.0, **options: Any) -> _engine.KaldiPlan:
    """The engine's plan for ``kind`` (``'fbank'`` or ``'mfcc'``) and the
    options, built once per distinct set and shared (plans are immutable).

    Raises
    ------
    TypeError
        For an option that does not exist.
    ValueError
        For an option's value the features cannot have, naming the option.
    """
    unknown = sorted(set(options) - set(OPTIONS))
    if unknown:
        raise TypeError(
            f"unknown Kaldi option {unknown[0]!r}; the options are {', '.join(OPTIONS)}"
        )
    # The engine reads counts and numbers (NumPy's scalars too) and names the
    # option it refuses; a flag is checked here, in the library's words.
    options = {k: flag(k, v) if k in FLAGS else v for k, v in options.items() if v is not None}
    _check_dither(options.get("dither", 0.0))
    # The type is part of the key: 40 and 40.0 are equal, but only one is a count.
    given = tuple(sorted(((k, type(v), v) for k, v in options.items()), key=lambda item: item[0]))
    return _cached_plan(kind, float(sample_frequency), given)  # type: ignore[arg-type]


# The options that are flags: True or False, nothing else.
FLAGS = frozenset(k for k, v in OPTIONS.items() if isinstance(v, bool)) | KALDI.flags


# Dither is Gaussian noise of this standard deviation in Kaldi's sample
# units (16-bit full scale is 32768; Kaldi's default is 1.0). More than full
# scale drowns any signal; past HUGE_SAMPLE, as for samples, the squares of a
# window overflow and the features are the floor or infinite.
DITHER_FULL_SCALE = KALDI_SCALE
DITHER_LIMIT = HUGE_SAMPLE


def _check_dither(given: Any) -> None:
    if isinstance(given, (bool, np.bool_)) or not isinstance(
        given, (int, float, np.integer, np.floating)
    ):
        return  # the engine names the option and what it takes
    dither = float(given)
    if not math.isfinite(dither):
        return
    if dither > DITHER_LIMIT:
        raise ValueError(
            f"dither: {dither:g} would overflow the features; it is the noise's standard "
            f"deviation in sample units: 0 to about 1 (Kaldi's default), at most "
            f"{DITHER_FULL_SCALE:g} (16-bit full scale)"
        )
    if dither > DITHER_FULL_SCALE:
        warn(
            f"dither: {dither:g} is more than the 16-bit full scale of {DITHER_FULL_SCALE:g}: "
            f"its noise drowns any signal; dither is in sample units, 0 to about 1 "
            f"(Kaldi's default)"
        )


def _samples(source: Any, sample_rate: Optional[float]) -> Tuple["NDArray[Any]", float]:
    """The samples as the engine takes them, and their rate."""
    refuse_bytes(source, "source")
    if isinstance(source, (str, os.PathLike)) or hasattr(source, "read"):
        rate = None if sample_rate is None else int(sample_rate)
        if rate is not None and rate != sample_rate:
            raise ValueError(
                f"sample_rate: a file is resampled to a whole number of Hz, not {sample_rate}"
            )
        samples, read_rate = load(source, rate=rate)
        return samples * KALDI_SCALE, float(read_rate)
    # The intake of every kind, with integers as the values they are (Kaldi's
    # scale); float64, float32 and int16 are read in place. Samples are taken
    # as the Kaldi tools take them, without the look for NaN or huge ones.
    array = take_samples(source, "source", pcm=False, look=False)
    return array, 16000.0 if sample_rate is None else float(sample_rate)


def _compute(
    kind: str,
    source: Any,
    sample_rate: Optional[float],
    dtype: Any,
    options: Dict[str, Any],
    threads: Optional[int] = None,
) -> "NDArray[Any]":
    target = result_dtype(dtype)
    threads = check_threads(threads)
    if "sample_frequency" in options:
        # Kaldi's name for the rate: the same argument as sample_rate.
        given = options.pop("sample_frequency")
        if sample_rate is not None and given != sample_rate:
            raise TypeError(
                f"sample_rate={sample_rate} and sample_frequency={given}: give the rate "
                f"once (sample_frequency is Kaldi's name for sample_rate)"
            )
        sample_rate = given
    samples, rate = _samples(source, sample_rate)
    p = plan(kind, rate, **options)
    out = np.empty((p.frames(samples.shape[0]), p.columns), dtype=np.float64)
    p.compute(samples, out, threads=threads)
    # The engine computes in float64; a float32 result is that one rounded.
    return out if target == out.dtype else out.astype(target)


def fbank(
    source: Union[Source, "NDArray[Any]"],
    sample_rate: Optional[float] = None,
    *,
    dtype: "DTypeLike" = "float64",
    threads: Optional[int] = None,
    **options: Any,
) -> "NDArray[Any]":
    """Kaldi's log-mel filterbank features, frames x bins.

    Parameters
    ----------
    source : path, file object or 1-D array
        An array (float64, float32 or int16, read in place; other real types
        converted) is taken as given: Kaldi's scale is integer sample values.
        A ``(1, n)`` array (torchaudio's mono layout) is one channel.
        A path or file object is read with :func:`vired_tools.load` and scaled
        by 32768 (a 16-bit file gives its integer samples).
    sample_rate : float, optional
        The array's rate in Hz (kaldi-native-fbank's ``samp_freq``, Kaldi's
        ``sample_frequency``, which is taken as its other name; default
        16000). For a file: resample to this rate (default: the file's).
    dtype : {'float64', 'float32'}, default 'float64'
        The result's type; the engine computes in float64 either way.
    threads : int, optional
        Threads the engine computes the frames on, bit for bit one thread's
        result; None spreads a long call as :func:`vired_tools.mfcc` does
        (``VIRED_NUM_THREADS``, else the usable processors).
    **options
        kaldi-native-fbank's options and defaults: ``frame_length_ms=25``,
        ``frame_shift_ms=10``, ``preemph_coeff=0.97``,
        ``remove_dc_offset=True``, ``window_type='povey'`` (or ``'hamming'``,
        ``'hanning'``, ``'rectangular'``, ``'blackman'`` with
        ``blackman_coeff=0.42``), ``round_to_power_of_two=True``,
        ``snip_edges=True``, ``num_mel_bins=23``, ``low_freq=20``,
        ``high_freq=0`` (0 or negative: relative to half the rate),
        ``use_energy=False``, ``raw_energy=True``, ``energy_floor=0``,
        ``htk_compat=False``, ``use_log_fbank=True``, ``use_power=True``,
        and ``dither=0`` (not Kaldi's default) with ``dither_seed=0``.
        Flags take only True or False (NumPy's booleans too).

    Returns
    -------
    numpy.ndarray
        Of ``dtype``, frames x ``num_mel_bins`` (one more column with
        ``use_energy``: the log energy first, or last with ``htk_compat``).

    Raises
    ------
    ValueError
        For an option's value that cannot be, naming the option (a
        ``dither`` above 1e150 among them), or a source that cannot be read.
    TypeError
        For an unknown option, a flag that is not True or False, or
        bytes-like data given as samples.

    Warns
    -----
    UserWarning
        A ``dither`` above 16-bit full scale (32768), which drowns any signal.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools import kaldi
    >>> t = np.arange(16000) / 16000
    >>> x = (8000 * np.sin(2 * np.pi * 440 * t)).astype(np.int16)
    >>> kaldi.fbank(x, 16000, num_mel_bins=80).shape
    (98, 80)
    >>> kaldi.fbank(x, 16000, snip_edges=False).shape
    (100, 23)
    """
    return _compute("fbank", source, sample_rate, dtype, options, threads)


def mfcc(
    source: Union[Source, "NDArray[Any]"],
    sample_rate: Optional[float] = None,
    *,
    dtype: "DTypeLike" = "float64",
    threads: Optional[int] = None,
    **options: Any,
) -> "NDArray[Any]":
    """Kaldi's MFCCs, frames x ``num_ceps``.

    Parameters
    ----------
    source : path, file object or 1-D array
        As for :func:`fbank`.
    sample_rate : float, optional
        As for :func:`fbank`.
    dtype : {'float64', 'float32'}, default 'float64'
        As for :func:`fbank`.
    threads : int, optional
        As for :func:`fbank`.
    **options
        Those of :func:`fbank` (``use_log_fbank`` and ``use_power`` do not
        apply), with ``use_energy=True`` (the log energy in place of C0),
        ``num_ceps=13`` and ``cepstral_lifter=22``; ``htk_compat=True`` puts
        C0 (times sqrt(2) without energy) or the energy last.

    Returns
    -------
    numpy.ndarray
        Of ``dtype``, frames x ``num_ceps``.

    Raises
    ------
    ValueError, TypeError
        As for :func:`fbank`.

    Warns
    -----
    UserWarning
        As for :func:`fbank`.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools import kaldi
    >>> x = np.random.default_rng(0).normal(0, 1000, 8000)
    >>> kaldi.mfcc(x, 8000, num_ceps=20, num_mel_bins=23).shape
    (98, 20)
    """
    return _compute("mfcc", source, sample_rate, dtype, options, threads)
