"""The analysis parameters: their command-line options, defaults and checks."""

from __future__ import annotations

import argparse
import math
import re
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional

# The module's counts are 32-bit.
_COUNT_LIMIT = 1 << 32

# The library's argument names as the command spells them.
_OPTION_NAMES = {name: "--" + name.replace("_", "-") for name in (
    "filters", "coefficients", "fft_order", "lower", "upper", "emphasis",
    "window_length", "window_shift")}
_OPTION_NAMES["resample"] = "--rate"
_ARGUMENT = re.compile(r"\b(" + "|".join(_OPTION_NAMES) + r")(=| )")


@dataclass(frozen=True)
class ChannelChoice:
    """Which samples a multi-channel file yields: one channel, or the mean."""

    channel: Optional[int] = None
    mix: bool = False


@dataclass(frozen=True)
class AnalysisOptions:
    """The options as given. What depends on each file's rate (the upper
    cut-off, the FFT length) is settled per file by ``vired_tools.options``."""

    filters: int = 40
    coefficients: int = 13
    fft_order: Optional[int] = None
    lower: float = 0.0
    upper: Optional[float] = None
    emphasis: float = 0.97
    window_length: float = 0.025
    window_shift: float = 0.010
    rate: Optional[int] = None

    def keywords(self) -> Dict[str, Any]:
        """The keyword arguments of ``vired_tools.mfcc``."""
        return dict(filters=self.filters, coefficients=self.coefficients,
                    fft_order=self.fft_order, lower=self.lower, upper=self.upper,
                    emphasis=self.emphasis, window_length=self.window_length,
                    window_shift=self.window_shift, resample=self.rate)


def option_message(message: str) -> str:
    """A message of the library's, with its argument names spelt as the
    command's options: "upper=9000 Hz" becomes "--upper 9000 Hz"."""
    return _ARGUMENT.sub(lambda m: _OPTION_NAMES[m.group(1)] + " ", message)


def whole_number(minimum: int, what: str = "whole number") -> Callable[[str], int]:
    """An argparse type: an int from ``minimum`` up to a 32-bit count."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a {what}: {text!r}") from None
        if not minimum <= value < _COUNT_LIMIT:
            raise argparse.ArgumentTypeError(
                f"must be from {minimum} to 2^32 - 1, not {value}")
        return value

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


def add_analysis_options(parser: argparse.ArgumentParser) -> None:
    defaults = AnalysisOptions()
    group = parser.add_argument_group("analysis")
    group.add_argument(
        "--filters", type=_count, default=defaults.filters, metavar="N",
        help="Number of triangular mel filters that the power spectrum is weighed "
             "with (default: %(default)s).")
    group.add_argument(
        "--coefficients", type=_count, default=defaults.coefficients, metavar="N",
        help="Number of cepstral coefficients kept per frame (default: %(default)s).")
    group.add_argument(
        "--fft-order", type=_power_of_two, default=None, metavar="N",
        help="Length of the FFT in samples, a power of two; a shorter window is "
             "padded with zeros, a longer one cut, with a warning (default: the "
             "smallest power of two that holds the window: 512 at 16 kHz, 2048 at "
             "44.1 and 48 kHz).")
    group.add_argument(
        "--rate", type=_count, default=None, metavar="HZ",
        help="Resample to HZ first (soxr, very high quality); the analysis then "
             "runs at this rate (default: each file's own rate).")
    group.add_argument(
        "--lower", type=_frequency, default=defaults.lower, metavar="HZ",
        help="Lower edge of the mel filter bank, in Hz (default: %(default)s).")
    group.add_argument(
        "--upper", type=_frequency, default=None, metavar="HZ",
        help="Upper edge of the mel filter bank, in Hz, at most half the sample rate "
             "(default: half the file's sample rate).")
    group.add_argument(
        "--emphasis", type=_finite, default=defaults.emphasis, metavar="A",
        help="Pre-emphasis factor: each sample has A times the previous one taken "
             "away, to lift the high frequencies (default: %(default)s; 0 turns it off).")
    group.add_argument(
        "--window-length", type=_seconds, default=defaults.window_length, metavar="S",
        help="Length of each analysis window, in seconds (default: %(default)s).")
    group.add_argument(
        "--window-shift", type=_seconds, default=defaults.window_shift, metavar="S",
        help="Time from the start of one window to the next, in seconds: one row of "
             "coefficients per shift (default: %(default)s).")
    channels = parser.add_argument_group("multi-channel files").add_mutually_exclusive_group()
    channels.add_argument(
        "--channel", type=_channel, default=None, metavar="N",
        help="Analyse channel N of a multi-channel file, counting from 0 (0 is the "
             "left channel of a stereo file).")
    channels.add_argument(
        "--mix", action="store_true",
        help="Analyse the mean of all channels of a multi-channel file.")


def analysis_options(args: argparse.Namespace) -> AnalysisOptions:
    return AnalysisOptions(
        filters=args.filters, coefficients=args.coefficients, fft_order=args.fft_order,
        lower=args.lower, upper=args.upper, emphasis=args.emphasis,
        window_length=args.window_length, window_shift=args.window_shift, rate=args.rate)


def channel_choice(args: argparse.Namespace) -> ChannelChoice:
    return ChannelChoice(channel=args.channel, mix=bool(args.mix))
