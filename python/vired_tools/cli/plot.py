"""A picture of the coefficients over time (matplotlib, the ``[plot]`` extra).

Three strips share one time axis in seconds: the waveform (its envelope, the
least and greatest sample of each column), coefficient 0 as a line (it
follows the frame's log energy and lies far below the others), and
coefficients 1 and up as an image whose colour scale is symmetric about 0 and
fitted to them alone. The analysis parameters are in the title. A recording
with more frames than the picture has columns is drawn with each column the
mean of the frames it covers, and the caption says how many.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import TYPE_CHECKING, NamedTuple, Optional

import numpy as np

from vired_tools.cli.errors import FileError, UsageError

if TYPE_CHECKING:
    from matplotlib.figure import Figure
    from numpy.typing import NDArray

    from vired_tools.options import Params

# Columns of the picture: a frame per column up to this, means of frames beyond.
MAX_COLUMNS = 1200
# Columns of the waveform's envelope.
WAVEFORM_COLUMNS = 2400


class Envelope(NamedTuple):
    """The least and greatest sample of each of ``len(low)`` equal spans of
    ``span`` samples, at ``sample_rate`` Hz."""

    low: NDArray[np.float64]
    high: NDArray[np.float64]
    span: int
    sample_rate: int


def require_matplotlib() -> None:
    """Fail before any work is done when the picture cannot be drawn."""
    try:
        import matplotlib.figure  # noqa: F401
    except ImportError:
        raise UsageError(
            "--plot needs matplotlib, which is not installed",
            ["Install it with: python3 -m pip install 'vired[plot]'"],
        ) from None


def check_plot_format(path: Path) -> None:
    """Refuse, before any work, a picture whose suffix names no format that
    matplotlib writes (png, pdf, svg, ...)."""
    from matplotlib.backend_bases import FigureCanvasBase

    formats = sorted(FigureCanvasBase.get_supported_filetypes())
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in formats:
        raise UsageError(
            f"{path}: cannot tell the picture's format from the suffix {path.suffix or '(none)'!r}",
            [f"Use one of: {', '.join('.' + f for f in formats)} (e.g. .png)."],
        )


def waveform_envelope(
    path: str, channel: Optional[int] = None, mix: bool = False, columns: int = WAVEFORM_COLUMNS
) -> Optional[Envelope]:
    """The envelope of a recording, read in blocks (never whole), of the
    channel the analysis took (``channel``, the mean with ``mix``, else the
    first). None when the file cannot be read this way, for example a stream
    of unknown length: the picture is then drawn without its waveform."""
    import soundfile  # type: ignore[import-untyped]

    try:
        with soundfile.SoundFile(path) as f:
            total, rate = f.frames, f.samplerate
            if total <= 0 or rate <= 0:
                return None
            span = max(1, math.ceil(total / columns))
            low, high = [], []
            for block in f.blocks(blocksize=span, dtype="float64", always_2d=True):
                if mix:
                    samples = block.mean(axis=1)
                else:
                    samples = block[:, channel or 0]
                if samples.size:
                    low.append(float(samples.min()))
                    high.append(float(samples.max()))
    except (RuntimeError, OSError, ValueError, IndexError):
        return None
    if not low:
        return None
    return Envelope(np.array(low), np.array(high), span, rate)


def _describe(params: Optional[Params], sample_rate: Optional[int]) -> str:
    if params is None or sample_rate is None:
        return ""
    p = params
    window = p.frame_length(sample_rate) / sample_rate * 1000
    shift = p.frame_shift(sample_rate) / sample_rate * 1000
    return (
        f"{sample_rate} Hz, {window:g} ms windows every {shift:g} ms, "
        f"{p.fft_order}-point FFT, {p.filter_bank_size} filters "
        f"{p.lower_frequency:g}-{p.upper_frequency:g} Hz, pre-emphasis "
        f"{p.emphasis_factor:g}, {p.mfcc_size} coefficients"
    )


def _columns(values: NDArray[np.float64], group: int) -> NDArray[np.float64]:
    """Means over runs of ``group`` rows (the last run may be shorter)."""
    if group == 1:
        return values
    frames = values.shape[0]
    whole = frames // group * group
    parts = [values[:whole].reshape(-1, group, values.shape[1]).mean(axis=1)]
    if whole < frames:
        parts.append(values[whole:].mean(axis=0, keepdims=True))
    return np.concatenate(parts)


def plot_mfccs(
    mfccs: NDArray[np.float64],
    frame_shift: float,
    path: Path,
    title: str,
    *,
    params: Optional[Params] = None,
    sample_rate: Optional[int] = None,
    waveform: Optional[Envelope] = None,
    waveform_note: str = "",
) -> None:
    """Draw the picture of :func:`mfcc_figure` and save it in the format the
    suffix of ``path`` names (PNG for .png)."""
    figure = mfcc_figure(
        mfccs,
        frame_shift,
        title,
        params=params,
        sample_rate=sample_rate,
        waveform=waveform,
        waveform_note=waveform_note,
    )
    figure.savefig(path, dpi=100)


def mfcc_figure(
    mfccs: NDArray[np.float64],
    frame_shift: float,
    title: str,
    *,
    params: Optional[Params] = None,
    sample_rate: Optional[int] = None,
    waveform: Optional[Envelope] = None,
    waveform_note: str = "",
) -> Figure:
    """The waveform, coefficient 0 and coefficients 1 and up over time (frame
    start times in seconds, each frame ``frame_shift`` seconds wide), with the
    parameters in the title."""
    # The Figure class draws without pyplot: no window system, no global state.
    from matplotlib.figure import Figure

    frames, coefficients = mfccs.shape
    if frames == 0 or coefficients == 0:
        raise FileError(
            f"{title}: nothing to draw: no frames (the file is shorter than one window shift)"
        )
    group = max(1, math.ceil(frames / MAX_COLUMNS))
    shown = _columns(mfccs, group)
    end = frames * frame_shift
    notes = []
    if group > 1:
        notes.append(
            f"{frames} frames drawn as {len(shown)} columns: each the mean of "
            f"{group} frames ({group * frame_shift:g} s)"
        )
    if waveform_note:
        notes.append(waveform_note)

    figure = Figure(figsize=(12, 6.5), layout="constrained")
    grid = figure.add_gridspec(3, 2, height_ratios=[1.0, 1.0, 3.0], width_ratios=[1.0, 0.018])
    wave_axes = figure.add_subplot(grid[0, 0])
    energy_axes = figure.add_subplot(grid[1, 0], sharex=wave_axes)
    image_axes = figure.add_subplot(grid[2, 0], sharex=wave_axes)

    if waveform is not None:
        times = np.arange(len(waveform.low) + 1) * (waveform.span / waveform.sample_rate)
        wave_axes.fill_between(
            times,
            np.append(waveform.low, waveform.low[-1]),
            np.append(waveform.high, waveform.high[-1]),
            step="post",
            color="0.25",
            linewidth=0,
        )
        reach = max(float(np.max(np.abs(waveform.low))), float(np.max(np.abs(waveform.high))))
        reach = reach if reach > 0 else 1.0
        wave_axes.set_ylim(-reach * 1.05, reach * 1.05)
    else:
        wave_axes.text(
            0.5,
            0.5,
            "waveform not drawn",
            ha="center",
            va="center",
            transform=wave_axes.transAxes,
            color="0.4",
        )
    wave_axes.set_ylabel("waveform")
    wave_axes.tick_params(labelbottom=False)

    starts = np.arange(len(shown)) * (group * frame_shift)
    c0 = shown[:, 0]
    energy_axes.step(starts, c0, where="post", color="tab:orange", linewidth=0.8)
    if group > 1:
        # The band: the least and greatest c0 of the frames of each column.
        runs = np.arange(0, frames, group)
        energy_axes.fill_between(
            starts,
            np.minimum.reduceat(mfccs[:, 0], runs),
            np.maximum.reduceat(mfccs[:, 0], runs),
            step="post",
            color="tab:orange",
            alpha=0.3,
            linewidth=0,
        )
    energy_axes.set_ylabel("c0 (log energy)")
    energy_axes.tick_params(labelbottom=False)
    energy_axes.grid(True, axis="y", color="0.85", linewidth=0.5)

    if coefficients > 1:
        rest = shown[:, 1:]
        finite = np.abs(rest[np.isfinite(rest)])
        # A symmetric scale fitted to coefficients 1 and up; the rare extremes
        # beyond the 99.5th percentile take the end colours (the bar's arrows).
        reach = float(np.percentile(finite, 99.5)) if finite.size else 1.0
        reach = reach if reach > 0 else 1.0
        image = image_axes.imshow(
            rest.T,
            origin="lower",
            aspect="auto",
            interpolation="nearest",
            cmap="RdBu_r",
            vmin=-reach,
            vmax=reach,
            extent=(0.0, len(shown) * group * frame_shift, 0.5, coefficients - 0.5),
        )
        figure.colorbar(image, cax=figure.add_subplot(grid[2, 1]), extend="both", label="c1 and up")
    image_axes.set_ylabel("coefficient")
    image_axes.set_xlabel("time (s)")
    image_axes.set_xlim(0.0, end)

    described = _describe(params, sample_rate)
    figure.suptitle(f"{title}: MFCCs" + (f"\n{described}" if described else ""), fontsize=11)
    if notes:
        figure.text(0.01, 0.005, "; ".join(notes), fontsize=8, color="0.3", ha="left", va="bottom")
    return figure
