"""The errors vired_tools raises for audio it cannot analyse.

All of them are ValueErrors. Each carries its message and the hints that say
what to do, separately, so that the command line can print them on lines of
their own; ``str()`` gives both on one line.
"""

from __future__ import annotations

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
