"""The analysis parameters as command-line options, built from the one table
of them in ``vired_tools.options``: the same defaults, meanings and checks."""

from __future__ import annotations

import argparse
import math
import re
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional

from vired_tools.options import DEFAULTS, PARAMETERS, Parameter
from vired_tools.options import whole_number as _whole

# The library's argument names as the command spells them. "rate" is a word
# of many messages, so only "rate=" is its argument; "resample" is the old
# name of the library's rate=.
_OPTION_NAMES = {p.name: p.option for p in PARAMETERS}
_OPTION_NAMES["resample"] = "--rate"
_OPTION_NAMES["rate"] = "--rate"
_ARGUMENT = re.compile(
    r"\b(" + "|".join(n for n in _OPTION_NAMES if n != "rate") + r")(=| )|\b(rate)(=)"
)


@dataclass(frozen=True)
class ChannelChoice:
    """Which samples a multi-channel file yields: one channel, or the mean."""

    channel: Optional[int] = None
    mix: bool = False


@dataclass(frozen=True)
class AnalysisOptions:
    """The options as given. What depends on each file's rate (the upper
    cut-off, the FFT length) is settled per file by ``vired_tools.options``."""

    filters: int = DEFAULTS["filters"]
    coefficients: int = DEFAULTS["coefficients"]
    fft_order: Optional[int] = DEFAULTS["fft_order"]
    lower: float = DEFAULTS["lower"]
    upper: Optional[float] = DEFAULTS["upper"]
    emphasis: float = DEFAULTS["emphasis"]
    window_length: float = DEFAULTS["window_length"]
    window_shift: float = DEFAULTS["window_shift"]
    rate: Optional[int] = None

    def keywords(self) -> Dict[str, Any]:
        """The keyword arguments of ``vired_tools.mfcc``."""
        return dict(
            filters=self.filters,
            coefficients=self.coefficients,
            fft_order=self.fft_order,
            lower=self.lower,
            upper=self.upper,
            emphasis=self.emphasis,
            window_length=self.window_length,
            window_shift=self.window_shift,
            rate=self.rate,
        )


def option_message(message: str) -> str:
    """A message of the library's, with its argument names spelt as the
    command's options: "upper=9000 Hz" becomes "--upper 9000 Hz"."""
    return _ARGUMENT.sub(lambda m: _OPTION_NAMES[m.group(1) or m.group(3)] + " ", message)


def whole_number(minimum: int, what: str = "whole number") -> Callable[[str], int]:
    """An argparse type: an int from ``minimum`` up to a 32-bit count."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a {what}: {text!r}") from None
        try:
            return _whole("it", value, minimum)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e).replace("it must", "must", 1)) from None

    return parse


_count = whole_number(1)
_channel = whole_number(0, "channel number")


def _power_of_two(text: str) -> int:
    value = _count(text)
    if value < 2 or value & (value - 1):
        raise argparse.ArgumentTypeError(f"must be a power of two of at least 2, not {value}")
    return value


def _finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
    return value


def _frequency(text: str) -> float:
    value = _finite(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, not {text}")
    return value


def _seconds(text: str) -> float:
    value = _finite(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be more than 0 seconds, not {text}")
    return value


# The argparse type of each kind of parameter.
_TYPES: Dict[str, Callable[[str], Any]] = {
    "count": _count,
    "order": _power_of_two,
    "frequency": _frequency,
    "factor": _finite,
    "seconds": _seconds,
}


def _help(parameter: Parameter) -> str:
    text = parameter.help.replace("%", "%%")
    if parameter.default is not None:
        text = text.rstrip(".") + " (default: %(default)s)."
    return text


def add_analysis_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("analysis")
    for parameter in PARAMETERS:
        group.add_argument(
            parameter.option,
            type=_TYPES[parameter.kind],
            default=parameter.default,
            metavar=parameter.metavar,
            help=_help(parameter),
        )
        if parameter.name == "fft_order":
            group.add_argument(
                "--rate",
                type=_count,
                default=None,
                metavar="HZ",
                help="Resample to HZ first (soxr, very high quality); the analysis then "
                "runs at this rate (default: each file's own rate).",
            )
    channels = parser.add_argument_group("multi-channel files").add_mutually_exclusive_group()
    channels.add_argument(
        "--channel",
        type=_channel,
        default=None,
        metavar="N",
        help="Analyse channel N of a multi-channel file, counting from 0 (0 is the "
        "left channel of a stereo file).",
    )
    channels.add_argument(
        "--mix",
        action="store_true",
        help="Analyse the mean of all channels of a multi-channel file.",
    )


def analysis_options(args: argparse.Namespace) -> AnalysisOptions:
    return AnalysisOptions(
        filters=args.filters,
        coefficients=args.coefficients,
        fft_order=args.fft_order,
        lower=args.lower,
        upper=args.upper,
        emphasis=args.emphasis,
        window_length=args.window_length,
        window_shift=args.window_shift,
        rate=args.rate,
    )


def channel_choice(args: argparse.Namespace) -> ChannelChoice:
    return ChannelChoice(channel=args.channel, mix=bool(args.mix))
