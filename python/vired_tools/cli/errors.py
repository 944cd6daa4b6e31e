"""Errors that the command line reports as a message, never as a traceback."""

from __future__ import annotations

import sys
from typing import Sequence


class CliError(Exception):
    """A failure the user can act on: one line of message, then hints."""

    exit_status = 1

    def __init__(self, message: str, hints: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.message = message
        self.hints = tuple(hints)

    def describe(self) -> str:
        """The message and its hints, on one line."""
        if not self.hints:
            return self.message
        return f"{self.message} ({' '.join(self.hints)})"


class UsageError(CliError):
    """The command was asked for something it cannot do: exit status 2."""

    exit_status = 2


class FileError(CliError):
    """A file that cannot be analysed: exit status 1."""

    exit_status = 1


def report(prog: str, error: CliError) -> int:
    """Print an error as the user should see it and give its exit status."""
    print(f"{prog}: error: {error.message}", file=sys.stderr)
    for hint in error.hints:
        print(f"  {hint}", file=sys.stderr)
    return error.exit_status
