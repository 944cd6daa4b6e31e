"""Which features the command computes: ``--features mfcc`` (the default),
``fbank`` (the log filter energies the MFCCs are taken from), or Kaldi's
``kaldi-fbank`` and ``kaldi-mfcc`` with their options as flags
(``--num-mel-bins 80 --snip-edges false``), spelt as kaldi-native-fbank's
option names with dashes."""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional, Tuple

from vired_tools import kaldi
from vired_tools.audio import load
from vired_tools.cli.analysis import Analysis, _channel_error, analyse, caught
from vired_tools.cli.errors import FileError, UsageError

# The command's own number checks: finite numbers, and counts from 0.
from vired_tools.cli.params import AnalysisOptions, ChannelChoice
from vired_tools.cli.params import _finite as _number
from vired_tools.cli.training import _lifter as _whole
from vired_tools.errors import AudioError, ChannelError
from vired_tools.options import Params

FEATURES = ("mfcc", "fbank", "kaldi-fbank", "kaldi-mfcc")

# The road a Kaldi analysis takes, as the summary counts roads.
KALDI_ROAD = "kaldi"

Note = Optional[Callable[[str], None]]
Analyser = Callable[[str, AnalysisOptions, ChannelChoice, Note, Note], Analysis]


def _flag(name: str) -> str:
    return "--" + name.replace("_", "-")


def _boolean(text: str) -> bool:
    lowered = text.lower()
    if lowered in ("true", "1", "yes"):
        return True
    if lowered in ("false", "0", "no"):
        return False
    raise argparse.ArgumentTypeError(f"not true or false: {text!r}")


_HELP = {
    "frame_length_ms": "Frame length in milliseconds",
    "frame_shift_ms": "Frame shift in milliseconds",
    "dither": "Standard deviation of Gaussian noise added to each sample (Kaldi's default is 1; "
    "here 0)",
    "dither_seed": "Seed of the dither noise: the same seed gives the same features",
    "preemph_coeff": "Pre-emphasis coefficient, within each frame",
    "remove_dc_offset": "Subtract each frame's mean",
    "window_type": "Window",
    "blackman_coeff": "Constant of the Blackman window",
    "round_to_power_of_two": "Pad each frame to a power of two for the FFT",
    "snip_edges": "true: only frames wholly inside the signal; false: one frame per shift, "
    "centred, the edges reflected",
    "num_mel_bins": "Number of triangular mel bins",
    "low_freq": "Low edge of the mel bins, in Hz",
    "high_freq": "High edge of the mel bins, in Hz; 0 or negative: relative to half the rate",
    "use_energy": "Add the log frame energy (fbank: an extra column; MFCC: in place of C0) "
    "(default: false for kaldi-fbank, true for kaldi-mfcc)",
    "raw_energy": "Take the energy before pre-emphasis and the window",
    "energy_floor": "Floor of the energy (0: none)",
    "htk_compat": "Put the energy (or C0) last, as HTK does",
    "use_log_fbank": "kaldi-fbank: log energies (false: the energies)",
    "use_power": "kaldi-fbank: power spectrum (false: magnitudes)",
    "num_ceps": "kaldi-mfcc: number of cepstra",
    "cepstral_lifter": "kaldi-mfcc: lifter coefficient (0: none)",
}


def add_feature_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--features",
        choices=FEATURES,
        default="mfcc",
        help="What to compute per frame: mfcc, fbank (the floored log filter energies the "
        "MFCCs are taken from, one column per --filters), or Kaldi's kaldi-fbank and "
        "kaldi-mfcc (as compute-fbank-feats and compute-mfcc-feats make them, with "
        "the Kaldi options below; a file is read at Kaldi's 16-bit integer scale) "
        "(default: %(default)s).",
    )
    group = parser.add_argument_group(
        "Kaldi options (with --features kaldi-fbank or kaldi-mfcc; kaldi-native-fbank's "
        "names and defaults)"
    )
    for name, default in kaldi.OPTIONS.items():
        kw: Dict[str, Any] = {"default": None, "dest": f"kaldi_{name}"}
        shown = (
            ""
            if default is None
            else f" (default: {str(default).lower() if isinstance(default, bool) else default})"
        )
        if name == "window_type":
            kw.update(choices=("povey", "hamming", "hanning", "rectangular", "blackman"))
        elif isinstance(default, bool) or name == "use_energy":
            kw.update(type=_boolean, metavar="true|false")
        elif isinstance(default, int):
            kw.update(type=_whole, metavar="N")
        else:
            kw.update(type=_number, metavar="X")
        group.add_argument(_flag(name), help=_HELP[name] + shown + ".", **kw)


@dataclass(frozen=True)
class FeatureChoice:
    """The features chosen and the Kaldi options given; picklable, so that it
    travels with a batch job."""

    kind: str = "mfcc"
    kaldi_options: Tuple[Tuple[str, Any], ...] = ()

    @property
    def is_kaldi(self) -> bool:
        return self.kind.startswith("kaldi-")


_DESIGN_OPTIONS = (
    "filters",
    "coefficients",
    "fft_order",
    "lower",
    "upper",
    "emphasis",
    "window_length",
    "window_shift",
)


def feature_choice(args: argparse.Namespace, options: AnalysisOptions) -> FeatureChoice:
    """The choice, refusing options that would not apply to it."""
    given = tuple(
        (name, getattr(args, f"kaldi_{name}"))
        for name in kaldi.OPTIONS
        if getattr(args, f"kaldi_{name}") is not None
    )
    kind = args.features
    if kind.startswith("kaldi-"):
        defaults = AnalysisOptions()
        for name in _DESIGN_OPTIONS:
            if getattr(options, name) != getattr(defaults, name):
                raise UsageError(
                    f"{_flag(name)} applies to --features mfcc and fbank, not {kind}",
                    [
                        "Kaldi's features take the Kaldi options, e.g. --num-mel-bins, "
                        "--frame-length-ms, --preemph-coeff."
                    ],
                )
    elif given:
        raise UsageError(
            f"{_flag(given[0][0])} applies to --features kaldi-fbank and kaldi-mfcc, not {kind}"
        )
    return FeatureChoice(kind, given)


@dataclass(frozen=True)
class KaldiParams:
    """The Kaldi options of an analysis, as a record and a manifest show them."""

    values: Tuple[Tuple[str, Any], ...]

    def _asdict(self) -> Dict[str, Any]:
        return dict(self.values)

    @property
    def window_shift(self) -> float:
        """The frame shift in seconds, as a picture's time axis needs it."""
        return float(dict(self.values)["frame_shift_ms"]) / 1000.0

    def frame_shift(self, sample_rate: float) -> int:
        """Samples per frame shift, as Kaldi counts them."""
        return int(sample_rate * 0.001 * float(dict(self.values)["frame_shift_ms"]))


def params_of(values: Dict[str, Any]) -> Any:
    """The parameters record of a recorded analysis: the engine's Params, or
    the Kaldi options."""
    if "num_mel_bins" in values:
        return KaldiParams(tuple(values.items()))
    return Params(**values)


def _kaldi_message(message: str) -> str:
    """A refusal of the Kaldi plans, with its option spelt as the flag."""
    name, sep, rest = message.partition(": ")
    if sep and name in kaldi.OPTIONS:
        return f"{_flag(name)}: {rest}"
    if sep and name == "sample_frequency":
        return f"the sample rate: {rest}"
    return message


def analyse_kaldi(
    source: str,
    options: AnalysisOptions,
    choice: ChannelChoice,
    features: FeatureChoice,
    note: Note = None,
    warn: Note = None,
    allow_high_rate: bool = False,
) -> Analysis:
    """Kaldi's features of ``source`` (a path, or '-'), read at Kaldi's scale."""
    if warn is None:
        warn = note
    start = time.perf_counter()
    # Per thread: a batch analyses files side by side.
    with caught() as heard:
        try:
            samples, rate = load(
                source,
                rate=options.rate,
                channel=choice.channel,
                mix=choice.mix,
                allow_high_rate=allow_high_rate,
            )
        except ChannelError as e:
            raise _channel_error(source, e, choice) from None
        except AudioError as e:
            raise FileError(e.message, e.hints) from None
        compute = kaldi.fbank if features.kind == "kaldi-fbank" else kaldi.mfcc
        try:
            matrix = compute(samples * kaldi.KALDI_SCALE, rate, **dict(features.kaldi_options))
        except ValueError as e:
            raise UsageError(f"{source}: {_kaldi_message(str(e))}") from None
        seconds = time.perf_counter() - start
        # The options' warnings (an absurd dither) come again from this plan.
        plan = kaldi.plan(features.kind[len("kaldi-") :], rate, **dict(features.kaldi_options))
    if warn is not None:
        for message in dict.fromkeys(str(warning.message) for warning in heard):
            warn(f"warning: {_kaldi_message(message)}")
    return Analysis(
        mfccs=matrix,
        data_length=int(samples.shape[0]),
        sample_rate=int(rate),
        params=KaldiParams(tuple(plan.options.items())),  # type: ignore[arg-type]
        seconds=seconds,
        road=KALDI_ROAD,
    )


def add_high_rate_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--allow-high-rate",
        action="store_true",
        help="Analyse a file whose sample rate is above 1 MHz, or resample "
        "to one (refused otherwise: such a header is most likely "
        "damaged, and the analysis tables grow with the rate).",
    )


def analyser(features: FeatureChoice, allow_high_rate: bool = False) -> Analyser:
    """The computation of one recording for ``features``: a function of the
    source, the analysis options, the channel choice, and the note and warn
    callbacks of ``cli.analysis.analyse``; ``allow_high_rate`` as there."""
    if features.is_kaldi:

        def run_kaldi(
            source: str,
            options: AnalysisOptions,
            choice: ChannelChoice,
            note: Note = None,
            warn: Note = None,
        ) -> Analysis:
            return analyse_kaldi(source, options, choice, features, note, warn, allow_high_rate)

        return run_kaldi
    kind = features.kind

    def run(
        source: str,
        options: AnalysisOptions,
        choice: ChannelChoice,
        note: Note = None,
        warn: Note = None,
    ) -> Analysis:
        return analyse(
            source,
            options,
            choice,
            note=note,
            warn=warn,
            kind=kind,
            allow_high_rate=allow_high_rate,
        )

    return run
