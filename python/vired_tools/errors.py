"""The errors vired_tools raises for audio it cannot analyse.

All of them are ValueErrors. Each carries its message and the hints that say
what to do, separately, so that the command line can print them on lines of
their own; ``str()`` gives both on one line.
"""

from __future__ import annotations

import copy
from typing import Sequence


class AudioError(ValueError):
    """A source that cannot be read or analysed, and why."""

    def __init__(self, message: str, hints: Sequence[str] = ()) -> None:
        self.message = message
        self.hints = tuple(hints)
        super().__init__(self.describe())

    def describe(self) -> str:
        if not self.hints:
            return self.message
        return f"{self.message} ({' '.join(self.hints)})"


class ChannelError(AudioError):
    """A recording of several channels without a choice among them, or a
    channel number that the recording does not have."""

    def __init__(self, message: str, channels: int, hints: Sequence[str] = ()) -> None:
        self.channels = channels
        super().__init__(message, hints)


# What messages call standard input, given as '-'.
STDIN = "<stdin>"

# How to keep or convert a stream that cannot be analysed as it comes: a
# command that names '<stdin>' as its input would not run.
STDIN_HINTS = (
    "To see what the stream holds, save it first (... > saved.bin) and run vired on the file;",
    "or convert it in the pipe: ... | ffmpeg -i - -ac 1 -c:a pcm_s16le -f wav - | vired - -o OUT",
)


def for_stdin(error: AudioError) -> AudioError:
    """``error`` as said of standard input: hints that give a command over
    the input's name give way to the ways to save or convert a stream."""
    hints = [hint for hint in error.hints if STDIN not in hint]
    if len(hints) == len(error.hints):
        return error
    renamed = copy.copy(error)
    renamed.hints = (*hints, *STDIN_HINTS)
    renamed.args = (renamed.describe(),)
    return renamed
