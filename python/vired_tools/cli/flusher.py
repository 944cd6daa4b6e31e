"""Outputs flushed to the disk and renamed into place in a thread of their
own, while the worker goes on to the next file.

The fsync before each rename waits for the disk, about as long as the
analysis of a 3-second file takes on a common disk; the analysis holds the
interpreter lock but the wait does not, so the two overlap.
"""

from __future__ import annotations

import os
import queue
import threading
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, Optional

from vired_tools.cli.output import Unfinished, finish_mfccs, start_mfccs
from vired_tools.cli.signals import held, start_quietly

if TYPE_CHECKING:
    from numpy.typing import NDArray

_current = threading.local()

# How long the thread lets outputs gather before it flushes them.
GATHER_SECONDS = 0.005


class Flusher:
    """Finishes the outputs given to :meth:`write`, in order; :meth:`close`
    waits for all of them and gives those that failed."""

    def __init__(self) -> None:
        self._queue: queue.SimpleQueue[Optional[Unfinished]] = queue.SimpleQueue()
        self._failures: Dict[Path, OSError] = {}
        # Not a daemon: an interpreter on its way out (a worker stopped by
        # SIGTERM) still waits for the files given, so none is left half done.
        self._thread = threading.Thread(target=self._run, name="vired-flusher")
        start_quietly(self._thread)

    def write(self, mfccs: NDArray[Any], path: Path, fmt: str) -> os.stat_result:
        with held():
            unfinished = start_mfccs(mfccs, path, fmt)
            self._queue.put(unfinished)
        return unfinished.written

    def _run(self) -> None:
        main = threading.main_thread()
        while True:
            try:
                item = self._queue.get(timeout=0.1)
            except queue.Empty:
                # The thread that would close us is gone: nothing more comes.
                if not main.is_alive():
                    return
                continue
            # The files given meanwhile go together: each wake of this thread
            # takes the interpreter lock from the analysis, which then waits
            # to have it back.
            items = [item]
            while item is not None:
                try:
                    item = self._queue.get_nowait()
                except queue.Empty:
                    break
                items.append(item)
            for item in items:
                if item is None:
                    return
                try:
                    finish_mfccs(item)
                except OSError as e:
                    self._failures[item.path] = e
            time.sleep(GATHER_SECONDS)

    def close(self) -> Dict[Path, OSError]:
        # Signals wait: an exception raised inside Thread.join can leave the
        # thread marked as finished while it still runs, and the interpreter
        # would then exit under it with outputs half done.
        with held():
            self._queue.put(None)
            self._thread.join()
        return self._failures


def current() -> Optional[Flusher]:
    """The flusher of the task running in this thread, if any."""
    flusher: Optional[Flusher] = getattr(_current, "flusher", None)
    return flusher


def set_current(flusher: Optional[Flusher]) -> None:
    _current.flusher = flusher
