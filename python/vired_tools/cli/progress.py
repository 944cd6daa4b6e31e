"""A one-line progress bar on standard error, in plain text."""

from __future__ import annotations

import sys
import time
from typing import Callable, Optional, TextIO

_WIDTH = 24


def _clock(seconds: float) -> str:
    seconds = int(round(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


class Progress:
    """Files done out of the total, hours of audio analysed per second of
    wall time, and the time left.

    The time left is estimated from bytes, not from audio: the bytes still to
    read are known from the start (a stat of each file), whereas durations
    become known only as files are done, and every road reads each byte of
    sample data about as often.

    On a terminal the line is redrawn in place, at most ten times a second;
    elsewhere (a log file, a pipe) a line is printed every ``interval``
    seconds and at the end, so that logs stay readable.
    """

    def __init__(
        self,
        files: int,
        total_bytes: int,
        stream: Optional[TextIO] = None,
        interval: float = 10.0,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.files = files
        self.total_bytes = total_bytes
        self.stream = stream if stream is not None else sys.stderr
        self.interactive = self.stream.isatty()
        self.interval = 0.1 if self.interactive else interval
        self.clock = clock
        self.start = clock()
        self.last_drawn = -float("inf")
        self.done = 0
        self.done_bytes = 0
        self.audio_seconds = 0.0
        self.skipped_bytes = 0

    def advance(self, audio_seconds: float, size: int, skipped: bool = False) -> None:
        """One more file finished (or skipped as up to date, or failed)."""
        self.done += 1
        if skipped:
            self.skipped_bytes += size
        else:
            self.done_bytes += size
            self.audio_seconds += audio_seconds
        now = self.clock()
        if self.done == self.files or now - self.last_drawn >= self.interval:
            self.draw(now)

    def line(self, now: float) -> str:
        elapsed = max(now - self.start, 1e-9)
        filled = _WIDTH * self.done // self.files if self.files else _WIDTH
        bar = "#" * filled + "-" * (_WIDTH - filled)
        speed = self.audio_seconds / 3600 / elapsed
        left_bytes = self.total_bytes - self.skipped_bytes - self.done_bytes
        if self.done == self.files:
            left = f"took {_clock(elapsed)}"
        elif self.done_bytes:
            left = f"{_clock(left_bytes * elapsed / self.done_bytes)} left"
        else:
            left = "time left unknown"
        return f"[{bar}] {self.done}/{self.files} files, {speed:.2f} h of audio/s, {left}"

    def draw(self, now: Optional[float] = None) -> None:
        now = self.clock() if now is None else now
        self.last_drawn = now
        text = self.line(now)
        if self.interactive:
            end = "\n" if self.done == self.files else ""
            self.stream.write(f"\r{text}\x1b[K{end}")
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def interrupt(self) -> None:
        """Leave the terminal's line for whatever is printed next."""
        if self.interactive and self.done < self.files:
            self.stream.write("\n")
            self.stream.flush()

    def message(self, text: str) -> None:
        """Print a line above the bar (a failure, as it happens)."""
        if self.interactive:
            self.stream.write(f"\r\x1b[K{text}\n")
            self.draw()
        else:
            self.stream.write(text + "\n")
            self.stream.flush()
