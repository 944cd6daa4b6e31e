"""A picture of the features over time (matplotlib, the ``[plot]`` extra),
drawn as the kind's record (``vired_tools.kinds``) says.

Three strips share one time axis in seconds: the waveform (its envelope, the
least and greatest sample of each column), a line, and an image. For cepstra
(MFCCs) the line is coefficient 0 (it follows the frame's log energy and
lies far below the others) and the image coefficients 1 and up, on a colour
scale symmetric about 0 and fitted to them alone. For filter energies the
line is the frame's mean over the filters, and the image every filter, on a
sequential colour scale (low to high energy). The kind and its parameters
are in the title, and the caption says what post-processing the written
file holds. A recording with more frames than the picture has columns is
drawn with each column the mean of the frames it covers, and the caption
says how many.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple, Optional

import numpy as np

from vired_tools import kinds
from vired_tools.cli.errors import FileError, UsageError

if TYPE_CHECKING:
    from matplotlib.figure import Figure
    from numpy.typing import NDArray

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


def _describe(kind: kinds.Kind, params: Any, sample_rate: Optional[int]) -> str:
    if params is None or sample_rate is None:
        return ""
    return kind.describe(params, sample_rate)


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
    params: Any = None,
    sample_rate: Optional[int] = None,
    waveform: Optional[Envelope] = None,
    waveform_note: str = "",
    kind: str = "mfcc",
    postprocessing: str = "",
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
        kind=kind,
        postprocessing=postprocessing,
    )
    figure.savefig(path, dpi=100)


def mfcc_figure(
    mfccs: NDArray[np.float64],
    frame_shift: float,
    title: str,
    *,
    params: Any = None,
    sample_rate: Optional[int] = None,
    waveform: Optional[Envelope] = None,
    waveform_note: str = "",
    kind: str = "mfcc",
    postprocessing: str = "",
) -> Figure:
    """The waveform, a line and an image of the features of ``kind`` over
    time (frame start times in seconds, each frame ``frame_shift`` seconds
    wide), with the kind and its parameters in the title and
    ``postprocessing`` (what the written file holds beyond the features
    drawn) in the caption."""
    record = kinds.get(kind)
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
    if postprocessing:
        notes.append(postprocessing)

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
    if record.cepstral:
        # c0 follows the log energy and lies far below the others: a line.
        line, line_label = mfccs[:, 0], "c0 (log energy)"
    else:
        line, line_label = mfccs.mean(axis=1), "mean over the filters"
    energy_axes.step(
        starts,
        _columns(line[:, None], group)[:, 0],
        where="post",
        color="tab:orange",
        linewidth=0.8,
    )
    if group > 1:
        # The band: the least and greatest value of the frames of each column.
        runs = np.arange(0, frames, group)
        energy_axes.fill_between(
            starts,
            np.minimum.reduceat(line, runs),
            np.maximum.reduceat(line, runs),
            step="post",
            color="tab:orange",
            alpha=0.3,
            linewidth=0,
        )
    energy_axes.set_ylabel(line_label)
    energy_axes.tick_params(labelbottom=False)
    energy_axes.grid(True, axis="y", color="0.85", linewidth=0.5)

    bar_label = record.value_label(params) if params is not None else ""
    drawn: Optional[NDArray[np.float64]] = None
    if record.cepstral and coefficients > 1:
        drawn, first = shown[:, 1:], 1
        finite = np.abs(drawn[np.isfinite(drawn)])
        # A symmetric scale fitted to coefficients 1 and up; the rare extremes
        # beyond the 99.5th percentile take the end colours (the bar's arrows).
        reach = float(np.percentile(finite, 99.5)) if finite.size else 1.0
        reach = reach if reach > 0 else 1.0
        low, high, cmap, bar_label = -reach, reach, "RdBu_r", bar_label or "c1 and up"
    elif not record.cepstral:
        drawn, first = shown, 0
        finite = shown[np.isfinite(shown)]
        # Energies run from low to high: a sequential scale over the middle
        # 99% of them, the rare extremes taking the end colours.
        low, high = (
            (float(np.percentile(finite, 0.5)), float(np.percentile(finite, 99.5)))
            if finite.size
            else (0.0, 1.0)
        )
        high = high if high > low else low + 1.0
        cmap, bar_label = "magma", bar_label or "energy"
    if drawn is not None:
        image = image_axes.imshow(
            drawn.T,
            origin="lower",
            aspect="auto",
            interpolation="nearest",
            cmap=cmap,
            vmin=low,
            vmax=high,
            extent=(0.0, len(shown) * group * frame_shift, first - 0.5, coefficients - 0.5),
        )
        figure.colorbar(image, cax=figure.add_subplot(grid[2, 1]), extend="both", label=bar_label)
    image_axes.set_ylabel(record.column_label)
    image_axes.set_xlabel("time (s)")
    image_axes.set_xlim(0.0, end)

    described = _describe(record, params, sample_rate)
    figure.suptitle(
        f"{title}: {record.title}" + (f"\n{described}" if described else ""), fontsize=11
    )
    if notes:
        figure.text(0.01, 0.005, "; ".join(notes), fontsize=8, color="0.3", ha="left", va="bottom")
    return figure
