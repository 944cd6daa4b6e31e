"""Which features the command computes: ``--features K`` for every kind of
``vired_tools.kinds`` (``mfcc``, the default, and ``fbank``;
Kaldi's ``kaldi-fbank`` and ``kaldi-mfcc``, ...), each kind's options as
flags generated from its family's table (``--num-mel-bins 80 --snip-edges
false``, kaldi-native-fbank's option names with dashes)."""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional, Tuple

from vired_tools import kinds
from vired_tools.audio import load
from vired_tools.cli.analysis import Analysis, _channel_error, analyse, caught
from vired_tools.cli.errors import FileError, UsageError

# The command's own number checks: finite numbers, and counts from 0.
from vired_tools.cli.params import AnalysisOptions, ChannelChoice
from vired_tools.cli.params import _finite as _number
from vired_tools.cli.training import _lifter as _whole
from vired_tools.errors import AudioError, ChannelError

# KaldiParams is the registry's; its name stays importable from here.
from vired_tools.kinds import ANALYSIS
from vired_tools.kinds import KaldiParams as KaldiParams

# The kinds when the command was imported; the parser asks the registry.
FEATURES = kinds.names()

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


def _dest(name: str) -> str:
    return f"kind_{name}"


def _kind_options() -> Dict[str, kinds.Family]:
    """Every option of the families other than the analysis family (whose options
    are the analysis options), with the first family that takes it."""
    found: Dict[str, kinds.Family] = {}
    for family in kinds.families():
        if family is not ANALYSIS:
            for name in family.options:
                found.setdefault(name, family)
    return found


def _names(kind_names: Tuple[str, ...]) -> str:
    return ", ".join(kind_names[:-1]) + (" and " if len(kind_names) > 1 else "") + kind_names[-1]


def add_feature_options(parser: argparse.ArgumentParser) -> None:
    described = "; ".join(f"{name}: {kinds.get(name).summary}" for name in kinds.names())
    parser.add_argument(
        "--features",
        choices=kinds.names(),
        default="mfcc",
        help=f"What to compute per frame ({described}; Kaldi's kinds read a file at its "
        "16-bit integer scale) (default: %(default)s).",
    )
    groups: Dict[int, Any] = {}
    for name, family in _kind_options().items():
        group = groups.get(id(family))
        if group is None:
            group = groups[id(family)] = parser.add_argument_group(
                f"{family.title} (with --features {_names(kinds.family_kinds(family))})"
            )
        default = family.options[name]
        kw: Dict[str, Any] = {"default": None, "dest": _dest(name)}
        shown = (
            ""
            if default is None
            else f" (default: {str(default).lower() if isinstance(default, bool) else default})"
        )
        if name in family.choices:
            kw.update(choices=family.choices[name])
        elif isinstance(default, bool) or name in family.flags:
            kw.update(type=_boolean, metavar="true|false")
        elif isinstance(default, int):
            kw.update(type=_whole, metavar="N")
        else:
            kw.update(type=_number, metavar="X")
        group.add_argument(_flag(name), help=family.help[name] + shown + ".", **kw)


@dataclass(frozen=True)
class FeatureChoice:
    """The features chosen and the options of its family given; picklable,
    so that it travels with a batch job."""

    kind: str = "mfcc"
    options: Tuple[Tuple[str, Any], ...] = ()

    @property
    def record(self) -> kinds.Kind:
        return kinds.get(self.kind)

    @property
    def kaldi_options(self) -> Tuple[Tuple[str, Any], ...]:
        """The old name of ``options``."""
        return self.options


def feature_choice(args: argparse.Namespace, options: AnalysisOptions) -> FeatureChoice:
    """The choice, refusing options that would not apply to it."""
    record = kinds.get(args.features)
    given = tuple(
        (name, getattr(args, _dest(name)))
        for name in _kind_options()
        if getattr(args, _dest(name)) is not None
    )
    if record.family is not ANALYSIS:
        defaults = AnalysisOptions()
        for name in ANALYSIS.options:
            if getattr(options, name) != getattr(defaults, name):
                raise UsageError(
                    f"{_flag(name)} applies to --features {_names(kinds.family_kinds(ANALYSIS))}, "
                    f"not {record.name}",
                    [
                        f"--features {record.name} takes the {record.family.title.split(' (')[0]}"
                        f", e.g. "
                        + ", ".join(_flag(n) for n in list(record.family.options)[:3])
                        + "."
                    ],
                )
    for name, _ in given:
        if name not in record.family.options:
            owners = _kind_options()[name]
            raise UsageError(
                f"{_flag(name)} applies to --features {_names(kinds.family_kinds(owners))}, "
                f"not {record.name}"
            )
    return FeatureChoice(record.name, given)


def _kind_message(message: str, record: kinds.Kind) -> str:
    """A refusal of a kind's options, with its option spelt as the flag."""
    name, sep, rest = message.partition(": ")
    if sep and name in record.family.options:
        return f"{_flag(name)}: {rest}"
    if sep and name == "sample_frequency":
        return f"the sample rate: {rest}"
    return message


def analyse_kind(
    source: str,
    options: AnalysisOptions,
    choice: ChannelChoice,
    features: FeatureChoice,
    note: Note = None,
    warn: Note = None,
    allow_high_rate: bool = False,
) -> Analysis:
    """The features of ``source`` (a path, or '-') of a kind computed by its
    own function over the samples (read at the kind's scale)."""
    if warn is None:
        warn = note
    record = features.record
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
        given = dict(features.options)
        try:
            matrix = record.compute(samples * record.file_scale, rate, **given)
        except ValueError as e:
            raise UsageError(f"{source}: {_kind_message(str(e), record)}") from None
        seconds = time.perf_counter() - start
        # The options' warnings (an absurd dither) come again from here.
        params = record.resolve(rate, **given)
    if warn is not None:
        for message in dict.fromkeys(str(warning.message) for warning in heard):
            warn(f"warning: {_kind_message(message, record)}")
    return Analysis(
        features=matrix,
        data_length=int(samples.shape[0]),
        sample_rate=int(rate),
        params=params,
        seconds=seconds,
        road=record.road,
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
    if features.record.family is not ANALYSIS:

        def run_kind(
            source: str,
            options: AnalysisOptions,
            choice: ChannelChoice,
            note: Note = None,
            warn: Note = None,
        ) -> Analysis:
            return analyse_kind(source, options, choice, features, note, warn, allow_high_rate)

        return run_kind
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
