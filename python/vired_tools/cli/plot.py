"""A picture of the coefficients over time (matplotlib, the ``[plot]`` extra)."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from vired_tools.cli.errors import FileError, UsageError

if TYPE_CHECKING:
    from numpy.typing import NDArray


def require_matplotlib() -> None:
    """Fail before any work is done when the picture cannot be drawn."""
    try:
        import matplotlib.figure  # noqa: F401
    except ImportError:
        raise UsageError("--plot needs matplotlib, which is not installed",
                         ["Install it with: python3 -m pip install 'vired[plot]'"]) from None


def check_plot_format(path: Path) -> None:
    """Refuse, before any work, a picture whose suffix names no format that
    matplotlib writes (png, pdf, svg, ...)."""
    from matplotlib.backend_bases import FigureCanvasBase

    formats = sorted(FigureCanvasBase.get_supported_filetypes())
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in formats:
        raise UsageError(
            f"{path}: cannot tell the picture's format from the suffix "
            f"{path.suffix or '(none)'!r}",
            [f"Use one of: {', '.join('.' + f for f in formats)} (e.g. .png)."])


def plot_mfccs(mfccs: NDArray[np.float64], frame_shift: float, path: Path, title: str) -> None:
    """Draw the coefficients as an image: frame start times in seconds across
    (each frame a column ``frame_shift`` seconds wide), coefficient index up,
    and a colour bar for the values. Saved in the format the suffix of
    ``path`` names (PNG for .png).

    Coefficient 0 follows the overall level and lies far below the others
    (about ln(1e-5) in silence), so the colour range is fitted to
    coefficients 1 and up; coefficient 0 then shows at the ends of the scale,
    which the colour bar's arrows mark."""
    # The Figure class draws without pyplot: no window system, no global state.
    from matplotlib.figure import Figure

    frames, coefficients = mfccs.shape
    if frames == 0 or coefficients == 0:
        raise FileError(f"{title}: nothing to draw: no frames (the file is shorter "
                        f"than one window shift)")
    fitted = mfccs[:, 1:] if coefficients > 1 else mfccs
    finite = fitted[np.isfinite(fitted)]
    reach = float(np.max(np.abs(finite))) if finite.size else 1.0
    reach = reach if reach > 0 else 1.0
    figure = Figure(figsize=(10, 4), layout="constrained")
    axes = figure.subplots()
    image = axes.imshow(
        mfccs.T, origin="lower", aspect="auto", interpolation="nearest", cmap="RdBu_r",
        vmin=-reach, vmax=reach,
        extent=(0.0, frames * frame_shift, -0.5, coefficients - 0.5))
    axes.set_xlabel("time (s)")
    axes.set_ylabel("coefficient")
    axes.set_title(title)
    figure.colorbar(image, ax=axes, extend="both", label="MFCC value")
    figure.savefig(path, dpi=100)
