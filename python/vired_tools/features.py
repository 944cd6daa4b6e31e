"""Training-ready features: liftering, mean and variance normalisation and
regression deltas over an MFCC matrix, after the engine.

Every function takes a matrix of shape (frames, coefficients), time along
axis 0, and returns a new C-contiguous array; the input is never changed. The
arithmetic is done in float64 in a fixed order (each sum over frames or over
the regression window runs in ascending order, starting from its first term,
with plain IEEE operations and the C library's ``sin``), so results repeat to
the bit on the same C library and NumPy. A float32 input is widened exactly,
computed in float64, and rounded to float32 once at the end; every other real
input gives float64.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np

from vired_tools.options import flag, result_dtype, warn

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, DTypeLike, NDArray

CMVN_MODES = ("none", "mean", "meanvar")
DELTA_ORDERS = (0, 1, 2)
DTYPES = ("float64", "float32")

Float = Union[np.float32, np.float64]

# Widths of the feature matrices people compute: coefficients (12, 13, 20:
# HTK's, Kaldi's and vired's defaults among them), filter banks (23: Kaldi's
# default, 24, 26, 40: vired's, 64, 80 and 128: Whisper's), each with the
# log-energy column Kaldi may add, and with first and second deltas
# appended. A matrix of more columns than rows whose column count is none of
# these is most likely coefficients x frames (the layout of librosa and
# torchaudio), not frames x coefficients.
FEATURE_WIDTHS = frozenset(
    (w + energy) * orders
    for w in (12, 13, 20, 23, 24, 26, 40, 64, 80, 128)
    for energy in (0, 1)
    for orders in (1, 2, 3)
)


def _matrix(features: ArrayLike, what: str) -> tuple[NDArray[np.float64], np.dtype[Any]]:
    """The features as float64 (exactly: float32 and integers up to 2^53
    widen without rounding), and the dtype that the result is given in."""
    array = np.asarray(features)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{what} needs real numbers, not an array of {array.dtype}")
    if array.ndim != 2:
        raise ValueError(
            f"{what} needs a matrix of shape (frames, coefficients), not an "
            f"array of {array.ndim} dimension{'' if array.ndim == 1 else 's'}"
        )
    out = np.dtype(np.float32) if array.dtype == np.float32 else np.dtype(np.float64)
    return np.ascontiguousarray(array, dtype=np.float64), out


def _whole(name: str, value: int, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    if value < least:
        raise ValueError(f"{name} must be at least {least}, not {value}")
    return int(value)


def _deltas(c: NDArray[np.float64], width: int) -> NDArray[np.float64]:
    frames = c.shape[0]
    if frames == 0:
        return np.zeros_like(c)
    # The first and last frames stand in for the frames past the edges.
    padded = np.concatenate([np.repeat(c[:1], width, axis=0), c, np.repeat(c[-1:], width, axis=0)])
    # Row t of the result reads padded[width + t + n] and padded[width + t - n].
    # The numerator starts from its n = 1 term (not from 0.0, which would turn
    # a -0.0 into +0.0) and adds n = 2 .. width in ascending order.
    total: NDArray[np.float64] = (
        padded[width + 1 : width + 1 + frames] - padded[width - 1 : width - 1 + frames]
    )
    for n in range(2, width + 1):
        total = total + float(n) * (
            padded[width + n : width + n + frames] - padded[width - n : width - n + frames]
        )
    # An exact integer: 2 * (1 + 4 + ... + width^2).
    denominator = float(2 * sum(n * n for n in range(1, width + 1)))
    return total / denominator


def deltas(features: ArrayLike, width: int = 2) -> NDArray[Float]:
    """The regression deltas of each coefficient over time.

    ``d_t = sum_{n=1..width} n (c_{t+n} - c_{t-n}) / (2 sum_{n=1..width} n^2)``,
    with the first and last frames repeated past the edges (as HTK, Kaldi's
    add-deltas and python_speech_features do; librosa's default
    Savitzky-Golay fit treats the edges differently). The second-order
    deltas are ``deltas(deltas(c))``.

    Parameters
    ----------
    features : array_like
        A real matrix of shape (frames, coefficients), time along axis 0.
    width : int, optional
        Frames on each side of the regression, at least 1 (default 2).

    Returns
    -------
    numpy.ndarray
        The deltas, of the input's shape: no frames give no frames, one frame
        gives zeros. float32 for a float32 input, else float64.

    Raises
    ------
    ValueError
        If ``width`` is not a whole number of at least 1, or ``features`` is
        not two-dimensional.
    TypeError
        If ``features`` holds no real numbers.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools import deltas
    >>> deltas(np.array([[0.0], [1.0], [2.0], [3.0]]), width=1)
    array([[0.5],
           [1. ],
           [1. ],
           [0.5]])
    """
    width = _whole("width", width, 1)
    c, out = _matrix(features, "deltas")
    return _deltas(c, width).astype(out, copy=False)


def _column_sums(x: NDArray[np.float64]) -> NDArray[np.float64]:
    # add.accumulate is sequential by definition (row t adds frame t to the
    # sum of frames 0 .. t-1), so the sum runs t = 0, 1, ... in that order
    # whatever the memory layout, unlike add.reduce's pairwise summation.
    result: NDArray[np.float64] = np.add.accumulate(x, axis=0)[-1]
    return result


def _cmvn(c: NDArray[np.float64], variance: bool) -> NDArray[np.float64]:
    frames = c.shape[0]
    if frames == 0:
        return np.zeros_like(c)
    mean = _column_sums(c) / float(frames)
    # A constant column's mean is its value: the rounded sum divided by the
    # count can miss it by an ulp, and that residue would become +-1 after
    # division by its (equally tiny) deviation. So it is exactly 0 after.
    constant = np.all(c == c[0], axis=0)
    mean = np.where(constant, c[0], mean)
    centred = c - mean
    if not variance:
        return centred
    # Population deviation (divided by the number of frames, ddof 0), from
    # the centred values: two passes, no cancellation of large squares.
    deviation = np.sqrt(_column_sums(centred * centred) / float(frames))
    # Constant columns are 0 already; divide them by 1 rather than by 0.
    return centred / np.where(constant, 1.0, deviation)


def cmvn(features: ArrayLike, variance: bool = False) -> NDArray[Float]:
    """Per-utterance cepstral mean (and variance) normalisation.

    Each column has its mean over the frames taken away; with
    ``variance=True`` it is then divided by its population standard deviation
    (ddof 0), giving unit variance. A constant column becomes exactly 0,
    never NaN.

    Parameters
    ----------
    features : array_like
        A real matrix of shape (frames, coefficients).
    variance : bool, optional
        Also divide by the standard deviation (default False).

    Returns
    -------
    numpy.ndarray
        The normalised matrix, of the input's shape (no frames give no
        frames); float32 for a float32 input, else float64.

    Raises
    ------
    ValueError
        If ``features`` is not two-dimensional.
    TypeError
        If ``features`` holds no real numbers.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools import cmvn
    >>> cmvn(np.array([[1.0, 10.0], [3.0, 10.0]]), variance=True)
    array([[-1.,  0.],
           [ 1.,  0.]])
    """
    c, out = _matrix(features, "cmvn")
    return _cmvn(c, flag("variance", variance)).astype(out, copy=False)


def _lifter(c: NDArray[np.float64], L: int) -> NDArray[np.float64]:
    if L == 0:
        return c.copy()
    half = L / 2
    # Python floats: the C library's sin, one IEEE operation at a time.
    weights = np.array(
        [1.0 + half * math.sin(math.pi * n / L) for n in range(c.shape[1])], dtype=np.float64
    )
    return c * weights


def lifter(features: ArrayLike, L: int = 22) -> NDArray[Float]:
    """HTK's sinusoidal lifter.

    Coefficient n (counted from 0, so coefficient 0 is kept as it is) is
    multiplied by ``1 + L/2 sin(pi n / L)``.

    Parameters
    ----------
    features : array_like
        A real matrix of shape (frames, coefficients).
    L : int, optional
        The lifter's parameter, 0 or more (default 22); 0 is no liftering.

    Returns
    -------
    numpy.ndarray
        The liftered matrix; float32 for a float32 input, else float64.

    Raises
    ------
    ValueError
        If ``L`` is not a whole number of at least 0, or ``features`` is not
        two-dimensional.
    TypeError
        If ``features`` holds no real numbers.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools import lifter
    >>> lifter(np.ones((1, 3)), L=2)
    array([[1., 2., 1.]])
    """
    L = _whole("L", L, 0)
    c, out = _matrix(features, "lifter")
    return _lifter(c, L).astype(out, copy=False)


def postprocess(
    mfccs: ArrayLike,
    *,
    lifter: Optional[int] = None,
    cmvn: str = "none",
    deltas: int = 0,
    dtype: DTypeLike = "float64",
    delta_width: int = 2,
) -> NDArray[Float]:
    """The training features of one utterance, in a fixed order.

    Liftering, then normalisation, then the deltas appended as columns
    [c, delta, delta-delta] (Kaldi's apply-cmvn, then add-deltas), and at the
    end the conversion to ``dtype``. Each step works in float64; only the
    result is rounded to ``dtype``.

    Parameters
    ----------
    mfccs : array_like
        A real matrix of shape (frames, coefficients).
    lifter : int or None, optional
        The lifter's L (see :func:`lifter`); None or 0 for none.
    cmvn : {'none', 'mean', 'meanvar'}, optional
        Per-utterance normalisation (see :func:`cmvn`); default 'none'.
    deltas : {0, 1, 2}, optional
        The order of the deltas appended (default 0).
    dtype : {'float64', 'float32'}, optional
        The result's type (default 'float64').
    delta_width : int, optional
        Frames on each side of the delta regression (default 2).

    Returns
    -------
    numpy.ndarray
        A C-contiguous matrix of (frames, coefficients x (deltas + 1)):
        13 coefficients with ``deltas=2`` give 39 columns.

    Raises
    ------
    ValueError
        If an option is none of its values, or ``mfccs`` is not
        two-dimensional.

    Warns
    -----
    UserWarning
        When ``mfccs`` has more columns than rows and the column count is no
        usual feature width (:data:`FEATURE_WIDTHS`): most likely frames
        along the second axis (librosa's layout), which the steps would
        treat as coefficients.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools import postprocess
    >>> feats = postprocess(np.ones((100, 13)), cmvn="mean", deltas=2, dtype="float32")
    >>> feats.shape, feats.dtype, float(abs(feats).max())
    ((100, 39), dtype('float32'), 0.0)
    """
    L = 0 if lifter is None else _whole("lifter", lifter, 0)
    if cmvn not in CMVN_MODES:
        raise ValueError(f"cmvn must be 'none', 'mean' or 'meanvar', not {cmvn!r}")
    if isinstance(deltas, bool) or deltas not in DELTA_ORDERS:
        raise ValueError(f"deltas must be 0, 1 or 2, not {deltas!r}")
    width = _whole("delta_width", delta_width, 1)
    target = result_dtype(dtype)
    c, _ = _matrix(mfccs, "postprocess")
    rows, columns = c.shape
    if columns > rows and columns not in FEATURE_WIDTHS:
        warn(
            f"postprocess: {rows} x {columns} features, more columns than rows: time runs "
            f"along axis 0 (frames x coefficients); if these are {rows} coefficients of "
            f"{columns} frames (librosa's layout), pass the transpose, .T"
        )

    c = _lifter(c, L)
    if cmvn != "none":
        c = _cmvn(c, cmvn == "meanvar")
    columns = [c]
    for _ in range(deltas):
        columns.append(_deltas(columns[-1], width))
    features = np.concatenate(columns, axis=1) if deltas else c
    return np.ascontiguousarray(features, dtype=target)
