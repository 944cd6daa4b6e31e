"""The analysis parameters: their command-line options, defaults and checks."""

from __future__ import annotations

import argparse
import math
from dataclasses import dataclass
from typing import Callable, NamedTuple, Optional

from vired_tools.cli.errors import UsageError
from vired_tools.cli.wavefile import ChannelChoice

# The module's counts are 32-bit.
_COUNT_LIMIT = 1 << 32


class Params(NamedTuple):
    """The eight analysis arguments, in the order both module methods take
    them after the samples (and their rate) or the path."""

    filter_bank_size: int
    mfcc_size: int
    fft_order: int
    lower_frequency: float
    upper_frequency: float
    emphasis_factor: float
    window_length: float
    window_shift: float


@dataclass(frozen=True)
class AnalysisOptions:
    """The options as given; the upper cut-off defaults to half of each
    file's own sample rate, so it is settled per file by ``resolve``."""

    filters: int = 40
    coefficients: int = 13
    fft_order: int = 512
    lower: float = 0.0
    upper: Optional[float] = None
    emphasis: float = 0.97
    window_length: float = 0.025
    window_shift: float = 0.010

    def resolve(self, sample_rate: int, path: str) -> Params:
        """The parameters for a file of ``sample_rate`` Hz; UsageError when
        they do not fit it (the module would only say that it failed)."""
        nyquist = 0.5 * sample_rate
        upper = nyquist if self.upper is None else self.upper
        if upper > nyquist:
            raise UsageError(
                f"{path}: the upper cut-off {upper:g} Hz is above half the sample rate "
                f"({sample_rate} Hz / 2 = {nyquist:g} Hz)",
                [f"Give --upper {nyquist:g} or less, or leave it out to use half the rate."])
        if self.lower >= upper:
            raise UsageError(
                f"{path}: the lower cut-off {self.lower:g} Hz is not below the upper "
                f"cut-off {upper:g} Hz")
        _samples(self.window_length, sample_rate, path, "window", "--window-length", 2)
        _samples(self.window_shift, sample_rate, path, "window shift", "--window-shift", 1)
        return Params(self.filters, self.coefficients, self.fft_order, self.lower, upper,
                      self.emphasis, self.window_length, self.window_shift)


def _samples(seconds: float, sample_rate: int, path: str, what: str, option: str,
             least: int) -> None:
    """Refuse a duration of fewer than ``least`` samples (or more than a
    32-bit count), counted as the module counts: the product rounded down."""
    count = math.floor(seconds * sample_rate)
    if count < least:
        plural = "" if count == 1 else "s"
        raise UsageError(
            f"{path}: a {what} of {seconds:g} s is {count} sample{plural} at "
            f"{sample_rate} Hz; it needs at least {('one', 'two')[least - 1]}",
            [f"Give {option} {least / sample_rate:.3g} or more."])
    if count >= _COUNT_LIMIT:
        raise UsageError(f"{path}: a {what} of {seconds:g} s is more than 2^32 samples "
                         f"at {sample_rate} Hz")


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
        "--fft-order", type=_power_of_two, default=defaults.fft_order, metavar="N",
        help="Length of the FFT in samples, a power of two; a shorter window is "
             "padded with zeros, a longer one cut (default: %(default)s).")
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
        window_length=args.window_length, window_shift=args.window_shift)


def channel_choice(args: argparse.Namespace) -> ChannelChoice:
    return ChannelChoice(channel=args.channel, mix=bool(args.mix))
