"""SIGTERM handled as Ctrl-C is: ``timeout``, systemd and cluster schedulers
stop a job with it, and the job should then stop as cleanly as by hand."""

from __future__ import annotations

import multiprocessing
import multiprocessing.connection
import os
import signal
import threading
from contextlib import contextmanager
from types import FrameType
from typing import Callable, ContextManager, Iterator, Optional

from vired_tools._command import stop_while_starting


class Terminated(KeyboardInterrupt):
    """Raised in the main thread when SIGTERM arrives."""

    signum = signal.SIGTERM


# A signal that arrives while the main thread writes an output is held until
# the file is whole or gone: an exception raised between the creation of a
# temporary file and the code that would remove it would leave it behind.
_holding = threading.local()


class _Held:
    # A class rather than a generator: a batch enters one for every output.
    __slots__ = ("_depth",)

    def __enter__(self) -> None:
        self._depth = depth = getattr(_holding, "depth", 0)
        _holding.depth = depth + 1

    def __exit__(self, *exc_info: object) -> None:
        depth = self._depth
        _holding.depth = depth
        pending = getattr(_holding, "pending", None)
        if depth == 0 and pending is not None:
            _holding.pending = None
            pending()


def held() -> ContextManager[None]:
    """Within the block, SIGINT and SIGTERM (as handled here) wait."""
    return _Held()


def _hold(action: Callable[[], None]) -> bool:
    """Keep ``action`` for the end of the block if the main thread is in one."""
    if getattr(_holding, "depth", 0):
        _holding.pending = action
        return True
    return False


def exit_status(interrupt: KeyboardInterrupt) -> int:
    """128 + the signal number, as a shell reports a process a signal
    stopped: 130 for Ctrl-C (SIGINT), 143 for SIGTERM."""
    return 128 + int(getattr(interrupt, "signum", signal.SIGINT))


def _terminated() -> None:
    raise Terminated()


def _interrupted() -> None:
    raise KeyboardInterrupt()


def _raise_terminated(signum: int, frame: Optional[FrameType]) -> None:
    if not _hold(_terminated):
        _terminated()


def _raise_interrupt(signum: int, frame: Optional[FrameType]) -> None:
    if not _hold(_interrupted):
        _interrupted()


@contextmanager
def terminate_as_interrupt() -> Iterator[None]:
    """Within the block, SIGTERM raises Terminated (a KeyboardInterrupt), and
    both it and Ctrl-C wait while an output is written (see ``held``)."""
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    previous_interrupt = signal.getsignal(signal.SIGINT)
    # Python's own handler, or the command's while it started (which ends
    # it at once); an ignored SIGINT (a job started in the background) stays so.
    ours = previous_interrupt in (signal.default_int_handler, stop_while_starting)
    if ours:
        signal.signal(signal.SIGINT, _raise_interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)
        if ours:
            signal.signal(signal.SIGINT, previous_interrupt)


def start_quietly(thread: threading.Thread) -> None:
    """Start a helper thread that never takes the process's SIGINT or SIGTERM.
    A signal goes to any thread that does not block it, and Python runs its
    handler only in the main thread, when that thread next runs Python code:
    taken by a helper thread while the main thread waits in a lock, it would
    never be handled. The thread inherits the mask it starts with."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        thread.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def ignore_stops() -> None:
    """For a worker process: Ctrl-C reaches the whole process group, and a
    SIGTERM may too (systemd, cluster schedulers); the parent alone handles
    them, tells its workers to stop between files, and waits for them. A
    worker that handles no signal cannot be stopped halfway through an
    output, nor while it holds a lock of the pool's queues."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    parent = multiprocessing.parent_process()
    if parent is None or not hasattr(signal, "sigwaitinfo"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        # A SIGTERM from the parent itself is its pool ending the workers of
        # a broken run (a worker was killed): the pool waits for them with
        # its lock taken, so one that ignored it would hang the run. It ends
        # the worker once its task is over (``parent_ended``). One from
        # anywhere else (the group's) is the parent's to act on. Blocked in
        # every thread, SIGTERM is taken by the thread that waits for it.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        start_quietly(
            threading.Thread(target=_end_on_parents_term, args=(parent.pid,), daemon=True)
        )
    if parent is not None:
        # A parent killed outright (kill -9, the out-of-memory killer) cannot
        # stop its workers, which would wait for work forever: they watch it.
        start_quietly(threading.Thread(target=_exit_with, args=(parent.sentinel,), daemon=True))


# Set in a worker once its parent has sent it SIGTERM; held by the worker's
# main thread while it runs a task, which the worker's end waits for.
parent_ended = threading.Event()
in_task = threading.Lock()


def _end_on_parents_term(parent: Optional[int]) -> None:
    while True:
        if signal.sigwaitinfo({signal.SIGTERM}).si_pid == parent:
            parent_ended.set()
            with in_task:
                os._exit(128 + signal.SIGTERM)


def _exit_with(sentinel: int) -> None:
    multiprocessing.connection.wait([sentinel])
    os._exit(128 + signal.SIGKILL)
