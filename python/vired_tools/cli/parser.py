"""The command's argument parser: argparse, with errors told in one short
block (the usage line, the error, where the whole help is) and a guess at
the option a mistyped one meant."""

from __future__ import annotations

import argparse
import difflib
import re
from typing import Any, List, NoReturn, Optional

# argparse's words for arguments it does not know.
_UNKNOWN = re.compile(r"^unrecognized arguments: (.*)$")


def long_options(parser: argparse.ArgumentParser) -> List[str]:
    """Every ``--name`` the parser takes, in the order they were added."""
    return [
        option
        for action in parser._actions
        for option in action.option_strings
        if option.startswith("--")
    ]


def suggestion(parser: argparse.ArgumentParser, message: str) -> Optional[str]:
    """ "did you mean --filters?" for the first unknown ``--option`` of an
    argparse message that resembles one the parser takes."""
    unknown = _UNKNOWN.match(message)
    if unknown is None:
        return None
    known = long_options(parser)
    for word in unknown.group(1).split():
        if not word.startswith("--"):
            continue
        close = difflib.get_close_matches(word.split("=", 1)[0], known, n=1, cutoff=0.6)
        if close:
            return f"did you mean {close[0]}?"
    return None


class Parser(argparse.ArgumentParser):
    """An ArgumentParser whose usage errors print ``short_usage`` rather
    than the whole usage block, and point at ``--help``."""

    def __init__(self, *args: Any, short_usage: str, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.short_usage = short_usage

    def error(self, message: str) -> NoReturn:
        guess = suggestion(self, message)
        if guess is not None:
            message = f"{message} ({guess})"
        self.exit(
            2,
            f"usage: {self.short_usage}\n{self.prog}: error: {message}\n"
            f"Try '{self.prog} --help' for more information.\n",
        )
