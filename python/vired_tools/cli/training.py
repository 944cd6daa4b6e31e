"""The training-feature options of the command: --lifter, --cmvn, --deltas,
--dtype, and what ``vired --version`` reports."""

from __future__ import annotations

import argparse
from dataclasses import asdict, dataclass
from typing import TYPE_CHECKING, Any, Dict, Optional

import numpy as np

from vired_tools.features import CMVN_MODES, DELTA_ORDERS, DTYPES, postprocess

if TYPE_CHECKING:
    from numpy.typing import NDArray


@dataclass(frozen=True)
class TrainingOptions:
    """What is done to the engine's matrix before it is written, in this fixed
    order: lifter, cmvn, deltas, then the conversion to ``dtype``. Picklable,
    so that it travels with a batch job."""

    lifter: Optional[int] = None
    cmvn: str = "none"
    deltas: int = 0
    dtype: str = "float64"

    @property
    def changes_nothing(self) -> bool:
        return self == TrainingOptions()

    def apply(self, mfccs: NDArray[np.float64]) -> NDArray[Any]:
        if self.changes_nothing:
            return mfccs
        return postprocess(
            mfccs, lifter=self.lifter, cmvn=self.cmvn, deltas=self.deltas, dtype=self.dtype
        )

    def as_dict(self) -> Dict[str, Any]:
        return asdict(self)

    def describe(self) -> str:
        """What the written file holds beyond the features themselves, in
        words ("" when nothing): for a picture drawn of the features."""
        done = []
        if self.lifter is not None:
            done.append(f"liftered ({self.lifter})")
        if self.cmvn != "none":
            done.append(f"cmvn {self.cmvn}")
        if self.deltas:
            done.append("deltas" if self.deltas == 1 else f"deltas to order {self.deltas}")
        if self.dtype != "float64":
            done.append(self.dtype)
        if not done:
            return ""
        return "drawn before post-processing; the file holds them " + ", ".join(done)


def _lifter(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, not {value}")
    return value


def add_training_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "training features (applied in this order: lifter, cmvn, deltas)"
    )
    group.add_argument(
        "--lifter",
        type=_lifter,
        default=None,
        metavar="L",
        help="Sinusoidal lifter: coefficient n is multiplied by 1 + L/2 sin(pi n / L), "
        "n from 0 (22 is usual; default: none).",
    )
    group.add_argument(
        "--cmvn",
        choices=CMVN_MODES,
        default="none",
        help="Per-utterance normalisation of each coefficient: take away its mean "
        "(mean), and divide by its standard deviation too (meanvar) "
        "(default: %(default)s).",
    )
    group.add_argument(
        "--deltas",
        type=int,
        choices=DELTA_ORDERS,
        default=0,
        help="Append delta (1) or delta and delta-delta (2) coefficients, "
        "[c, d, dd], from a regression over 2 frames on each side "
        "(default: %(default)s).",
    )
    group.add_argument(
        "--dtype",
        choices=DTYPES,
        default=None,
        help="Floating-point type of the written features (default: float64; in the "
        "Kaldi archives of vired batch, float32 for the Kaldi kinds, as Kaldi "
        "stores them).",
    )


def training_options(args: argparse.Namespace) -> TrainingOptions:
    return TrainingOptions(
        lifter=args.lifter or None,
        cmvn=args.cmvn,
        deltas=args.deltas,
        dtype=args.dtype or TrainingOptions.dtype,
    )


def library_versions() -> str:
    """vired's release, whether its elementary functions are correctly
    rounded (the same bits everywhere) and the releases of the libraries that
    decide its results: NumPy, libsndfile (through soundfile) and soxr."""
    from vired_tools._engine import CORRECTLY_ROUNDED
    from vired_tools._version import __version__

    parts = [
        "correctly rounded elementary functions"
        if CORRECTLY_ROUNDED
        else "the C library's elementary functions: results vary by platform",
        f"numpy {np.__version__}",
    ]
    try:
        import soundfile  # type: ignore[import-untyped]

        parts.append(f"libsndfile {soundfile.__libsndfile_version__}")
    except (ImportError, OSError):
        parts.append("libsndfile (soundfile not installed)")
    try:
        import soxr  # type: ignore[import-untyped]

        parts.append(f"soxr {soxr.__version__}")
    except ImportError:
        parts.append("soxr (not installed)")
    return f"vired {__version__} ({', '.join(parts)})"
