"""One recording in, its MFCC matrix out, through vired_tools; what the
library raises or warns becomes what the command tells the user."""

from __future__ import annotations

import re
import shlex
import threading
import time
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, Optional

import numpy as np

from vired_tools.cli.errors import CliError, FileError, UsageError
from vired_tools.cli.params import AnalysisOptions, ChannelChoice, option_message
from vired_tools.compute import DATA_ROAD
from vired_tools.compute import analyse as compute
from vired_tools.errors import STDIN, AudioError, ChannelError
from vired_tools.memory import MemoryPlanError
from vired_tools.options import DEFAULTS

if TYPE_CHECKING:
    from numpy.typing import NDArray


@dataclass(frozen=True)
class Analysis:
    # Of the kind chosen: frames x columns (MFCCs, filter energies, ...).
    features: NDArray[np.float64]
    data_length: int
    sample_rate: int
    # The kind's parameters record (``Kind.resolve``): Params for the design's kinds.
    params: Any
    seconds: float
    # Which road the samples took: "compute_from_file" (the module read the
    # file itself) or "compute_from_data" (read by vired_tools, handed over
    # as an array).
    road: str

    @property
    def mfccs(self) -> NDArray[np.float64]:
        """The old name of ``features``."""
        return self.features

    @property
    def duration(self) -> float:
        return self.data_length / self.sample_rate

    @property
    def frame_shift_seconds(self) -> float:
        """Time between frame starts as the module counts it: whole samples."""
        shift = int(self.params.window_shift * self.sample_rate)
        return shift / self.sample_rate


def shown_name(source: str) -> str:
    """What messages call ``source``: standard input has one name."""
    return STDIN if source == "-" else source


def _channel_error(source: str, e: ChannelError, choice: ChannelChoice) -> CliError:
    name = shown_name(source)
    if choice.channel is not None:
        have = "1 channel" if e.channels == 1 else f"{e.channels} channels"
        return UsageError(
            f"{name}: --channel {choice.channel}, but the file has {have} (counted from 0)"
        )
    pick = f"Pick one with --channel N (0 to {e.channels - 1}) or average them with --mix,"
    if source == "-":
        return FileError(
            f"{name}: {e.channels} channels; vired analyses one",
            [
                pick,
                "or make the stream mono in the pipe: ... | ffmpeg -i - -ac 1 "
                "-c:a pcm_s16le -f wav - | vired - -o OUT",
            ],
        )
    quoted = shlex.quote(source)
    return FileError(
        f"{name}: {e.channels} channels; vired analyses one",
        [
            pick,
            f"or make the file mono with: sox {quoted} mono.wav channels 1",
            f"(or: ffmpeg -i {quoted} -ac 1 mono.wav)",
        ],
    )


def _memory_error(source: str, e: MemoryPlanError) -> CliError:
    """A recording too long for memory cannot be analysed (exit 1); tables
    too large are the parameters' doing (exit 2)."""
    message = e.message
    name = shown_name(source)
    if not message.startswith(f"{name}:"):
        message = f"{name}: {message}"
    if e.cause == "length":
        return FileError(message, e.hints)
    return UsageError(option_message(message), e.hints)


def _cli_text(text: str) -> str:
    """A library message as the command says it: option names, not keywords."""
    return option_message(text).replace("give allow_high_rate=True", "give --allow-high-rate")


def _cli_hints(hints: "tuple[str, ...]") -> List[str]:
    return [hint for hint in hints if "allow_high_rate=True (on the command line" not in hint] + (
        ["If the rate is meant, give --allow-high-rate."]
        if any("allow_high_rate" in hint for hint in hints)
        else []
    )


# The library's refusal of a duration too short at the file's rate.
_TOO_SHORT = re.compile(
    r"^(window_length|window_shift)=(\S+) s is (\d+) samples? at (\d+) Hz; it needs at least (\d+)"
)


def _parameter_error(source: str, e: ValueError, options: AnalysisOptions) -> CliError:
    """Parameters that do not fit the file's rate are a usage error (exit
    2), unless the parameter is the default and the rate is too low for any
    analysis of speech: then the header's rate is the cause, and the file is
    what cannot be analysed (exit 1)."""
    name = shown_name(source)
    text = str(e)
    short = _TOO_SHORT.match(text)
    if (
        short is not None
        and options.rate is None
        and getattr(options, short.group(1)) == DEFAULTS[short.group(1)]
    ):
        keyword, seconds, count, rate, least = short.groups()
        option = option_message(f"{keyword}=").strip()
        return FileError(
            f"{name}: the file's sample rate, {rate} Hz, is too low: the default "
            f"{option} {seconds} s is {count} samples at that rate, and a window needs at least "
            f"{least}",
            ["Check the rate its header declares."],
        )
    return UsageError(f"{name}: {_cli_text(text)}")


_caught = threading.local()
_hook = threading.Lock()
_ALWAYS = ("always", None, Warning, None, 0)


def _show(
    message: Any,
    category: Any,
    filename: str,
    lineno: int,
    file: Any = None,
    line: Optional[str] = None,
) -> None:
    sink: Optional[List[warnings.WarningMessage]] = getattr(_caught, "sink", None)
    if sink is None:
        _shown_before(message, category, filename, lineno, file, line)
    else:
        sink.append(warnings.WarningMessage(message, category, filename, lineno, file, line))


_shown_before = warnings.showwarning


@contextmanager
def caught() -> Iterator[List[warnings.WarningMessage]]:
    """The warnings raised in this thread within the block, every one of
    them. ``warnings.catch_warnings`` swaps process-wide state and cannot
    serve threads that analyse side by side: the hook is put in once, and
    each thread collects its own."""
    global _shown_before
    with _hook:
        # Put in again if something (a test's own catch_warnings) replaced it.
        if warnings.showwarning is not _show:
            _shown_before = warnings.showwarning
            warnings.showwarning = _show
        if warnings.filters[:1] != [_ALWAYS]:
            # Every warning is told for every file, not once per place.
            warnings.simplefilter("always")
    sink: List[warnings.WarningMessage] = []
    previous = getattr(_caught, "sink", None)
    _caught.sink = sink
    try:
        yield sink
    finally:
        _caught.sink = previous


def analyse(
    source: str,
    options: AnalysisOptions,
    choice: ChannelChoice,
    note: Optional[Callable[[str], None]] = None,
    warn: Optional[Callable[[str], None]] = None,
    kind: str = "mfcc",
    allow_high_rate: bool = False,
) -> Analysis:
    """Analyse ``source`` (a path, or '-' for standard input). ``note``
    hears which road a file took when it was not the module's own reader,
    and ``warn`` (``note`` when not given) the library's warnings. ``kind``
    is "mfcc" or "fbank" (the log filter energies)."""
    if warn is None:
        warn = note
    start = time.perf_counter()
    with caught() as heard:
        try:
            done = compute(
                source,
                **options.keywords(),
                channel=choice.channel,
                mix=choice.mix,
                kind=kind,
                allow_high_rate=allow_high_rate,
            )
        except ChannelError as e:
            raise _channel_error(source, e, choice) from None
        except MemoryPlanError as e:
            raise _memory_error(source, e) from None
        except AudioError as e:
            raise FileError(e.message, _cli_hints(e.hints)) from None
        except ValueError as e:
            # The parameters do not fit this file's rate.
            raise _parameter_error(source, e, options) from None
    seconds = time.perf_counter() - start
    if note is not None:
        if done.road == DATA_ROAD and done.info is not None:
            info = done.info
            if info.channels == 1:
                which = ""
            elif choice.mix:
                which = f", the mean of its {info.channels} channels"
            else:
                which = f", channel {choice.channel} of {info.channels}"
            if done.result.sample_rate != info.sample_rate:
                which += f", resampled to {done.result.sample_rate} Hz"
            note(
                f"{info.name}: {info.format}: read by vired_tools{which}, "
                f"analysed with compute_from_data"
            )
    if warn is not None:
        for warning in heard:
            warn(f"warning: {option_message(str(warning.message))}")
    result = done.result
    return Analysis(
        features=result.mfccs,
        data_length=result.data_length,
        sample_rate=result.sample_rate,
        params=done.params,
        seconds=seconds,
        road=done.road,
    )
