"""The end of a ``vired batch`` run: the counts, and the failures grouped
by reason, for people or as one JSON object."""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Tuple

from vired_tools.cli.batch_jobs import Outcome
from vired_tools.compute import DATA_ROAD

# A group of failures names at most this many files in the summary; the
# lines printed during the run name them all.
SHOWN_PER_REASON = 5


def _shown(path: str) -> str:
    """A path as the summary shows it: relative to the working folder when
    it is under it."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def _bare_reason(outcome: Outcome, output: str) -> str:
    """The reason of a failure without the file it is about, so that files
    failing for the same reason fall in one group."""
    reason = outcome.reason
    for path in (outcome.source, output):
        if path and reason.startswith(f"{path}: "):
            reason = reason[len(path) + 2 :]
            break
    return reason.replace(outcome.source, "FILE") if outcome.source else reason


def group_failures(
    failures: Iterable[Outcome], outputs: Dict[str, str], by_output: bool = False
) -> List[Tuple[str, List[str]]]:
    """(reason, the inputs that failed for it) for each reason, the most
    frequent first, then by reason; inputs sorted. With ``by_output``, a
    failure its output caused (a folder in the output's place) is named by
    that output, which is what the user must mend."""
    groups: Dict[str, List[str]] = {}
    for outcome in failures:
        output = outputs.get(outcome.key, "")
        reason = _bare_reason(outcome, output)
        about_output = bool(output) and outcome.reason.startswith(f"{output}: ")
        named = output if by_output and about_output else outcome.source
        groups.setdefault(reason, []).append(named)
    return sorted(
        ((reason, sorted(sources)) for reason, sources in groups.items()),
        key=lambda group: (-len(group[1]), group[0]),
    )


@dataclass
class Tally:
    """What a run's outcomes add up to, counted as each comes in: the
    summary keeps the failures, not every outcome of the corpus."""

    done: int = 0
    audio_seconds: float = 0.0
    # Read by vired_tools rather than the engine's reader: done, failed.
    python_road_done: int = 0
    python_road_failed: int = 0
    failures: List[Outcome] = field(default_factory=list)

    def add(self, outcome: Outcome) -> None:
        python_road = outcome.road == DATA_ROAD
        if outcome.ok:
            self.done += 1
            self.audio_seconds += outcome.audio_seconds
            self.python_road_done += python_road
        else:
            self.failures.append(outcome)
            self.python_road_failed += python_road

    def forget(self, outcomes: List[Outcome]) -> int:
        """Count these outcomes, done, as not done (their features went with
        an unfinished archive); gives how many."""
        for outcome in outcomes:
            self.done -= 1
            self.audio_seconds -= outcome.audio_seconds
            self.python_road_done -= outcome.road == DATA_ROAD
        return len(outcomes)

    @property
    def python_road(self) -> int:
        return self.python_road_done + self.python_road_failed


@dataclass
class Summary:
    total: int
    done: int
    skipped: int
    failures: List[Outcome]
    python_road: int
    seconds: float
    audio_seconds: float
    interrupted: bool = False

    def as_dict(self, outputs: Dict[str, str]) -> Dict[str, Any]:
        return {
            "total": self.total,
            "done": self.done,
            "skipped": self.skipped,
            "failed": len(self.failures),
            "failures": [
                {"reason": reason, "inputs": sources}
                for reason, sources in group_failures(self.failures, outputs)
            ],
            "read_by_vired_tools": self.python_road,
            "seconds": self.seconds,
            "hours_of_audio": self.audio_seconds / 3600,
            "interrupted": self.interrupted,
        }

    def print(self, outputs: Dict[str, str], as_json: bool) -> None:
        if as_json:
            print(json.dumps(self.as_dict(outputs)))
            return
        total, failed = self.total, len(self.failures)
        read_here = f" ({self.python_road} read by vired_tools)" if self.python_road else ""
        print(
            f"vired batch: {total} file{'' if total == 1 else 's'}: {self.done} done"
            f"{read_here}, {self.skipped} skipped (up to date), {failed} failed"
        )
        # Each failure had its own line during the run; here one line per reason.
        for reason, sources in group_failures(self.failures, outputs, by_output=True):
            names = ", ".join(_shown(source) for source in sources[:SHOWN_PER_REASON])
            more = len(sources) - SHOWN_PER_REASON
            if more > 0:
                names += f" and {more} more"
            print(f"  {len(sources)} failed: {reason}: {names}")
