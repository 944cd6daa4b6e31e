"""``vired batch`` on this machine: worker threads in this process, or worker
processes; either way the main thread alone takes Ctrl-C and SIGTERM.

When a stop comes, the main thread tells the workers to stop before their
next file, waits for the files in hand (each output is whole or gone when a
worker moves on), hands over what they finished, and then lets the
interrupt go on. Workers never handle a signal, so no stop can leave one
halfway through an output or holding a lock that the end of the run waits
for.
"""

from __future__ import annotations

import gc
import multiprocessing
import os
import queue
import signal
import threading
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from typing import Callable, Dict, List, Optional, Sequence, Set, Tuple

from vired_tools._command import single_threaded_libraries
from vired_tools.cli.batch_jobs import Job, Outcome, Stop, chunks, failed, run_chunk
from vired_tools.cli.signals import held, ignore_stops, in_task, parent_ended, start_quietly
from vired_tools.options import engine_threads

RUNNERS = ("auto", "threads", "processes")

# How often the main thread wakes while it waits for the workers: a signal
# is handled when it next runs Python code.
POLL_SECONDS = 0.2

# Tasks given to the pool at a time, per worker process.
IN_HAND = 3


def choose_runner(runner: str, workers: int) -> str:
    """``auto``: one thread for one worker; processes for more. Measured on
    short files: the engine lets threads compute side by side, but what is
    left of each file's work in Python (its road, its output, its record)
    holds the interpreter lock and, at 4 workers and more, processes get
    further (see docs/performance.md)."""
    if runner != "auto":
        return runner
    return "threads" if workers <= 1 else "processes"


class _Delivery:
    """Hands the outcomes of finished tasks to ``done``, as they finish or
    in the order of the tasks, with signals held so that every outcome is
    counted and recorded together."""

    def __init__(self, done: Callable[[Sequence[Outcome]], None], ordered: bool) -> None:
        self.done = done
        self.ordered = ordered
        self.waiting: Dict[int, List[Outcome]] = {}
        self.following = 0

    def __call__(self, index: int, outcomes: List[Outcome]) -> None:
        with held():
            if not self.ordered:
                self.done(outcomes)
                return
            self.waiting[index] = outcomes
            while self.following in self.waiting:
                self.done(self.waiting.pop(self.following))
                self.following += 1

    def flush(self) -> None:
        """After a stop: what finished after a task that did not (an archive
        is discarded then, but the summary counts every file done)."""
        with held():
            for index in sorted(self.waiting):
                self.done(self.waiting.pop(index))


def run_locally(
    jobs: Sequence[Job],
    workers: int,
    done: Callable[[Sequence[Outcome]], None],
    ordered: bool = False,
    runner: str = "auto",
) -> None:
    """``done`` is given the outcomes of each task together; ``ordered``:
    in the order of the jobs, rather than as they finish (an archive's
    entries go in sorted by key)."""
    if not jobs:
        return
    tasks = chunks(jobs, workers)
    workers = max(1, min(workers, len(tasks)))
    chosen = choose_runner(runner, workers)
    deliver = _Delivery(done, ordered)
    # Files side by side, one engine thread each: threads inside a call
    # would only contend with the other workers.
    with engine_threads(1):
        if chosen == "threads":
            _on_threads(tasks, workers, deliver)
        else:
            _on_processes(tasks, workers, deliver)


def _on_threads(tasks: List[List[Job]], workers: int, deliver: _Delivery) -> None:
    stop = threading.Event()
    todo: "queue.SimpleQueue[Optional[Tuple[int, List[Job]]]]" = queue.SimpleQueue()
    results: "queue.SimpleQueue[Tuple[int, List[Outcome], Optional[BaseException]]]" = (
        queue.SimpleQueue()
    )
    for item in enumerate(tasks):
        todo.put(item)
    for _ in range(workers):
        todo.put(None)

    def work() -> None:
        while True:
            item = todo.get()
            if item is None or stop.is_set():
                return
            index, task = item
            try:
                outcomes = run_chunk(task, stop, flush_beside=True, workers=workers)
            except BaseException as e:  # noqa: BLE001 - given to the main thread
                results.put((index, [], e))
                return
            results.put((index, outcomes, None))

    threads: List[threading.Thread] = []
    remaining = len(tasks)
    try:
        # A stop that comes while they start waits until the thread just
        # started is counted: the stop below joins every one of them, so
        # that none is left writing while the interpreter exits.
        for k in range(workers):
            with held():
                thread = threading.Thread(target=work, name=f"vired-batch-{k}", daemon=True)
                start_quietly(thread)
                threads.append(thread)
        while remaining:
            # A stop is acted on between polls: one that came while a
            # result was taken off the queue, before it was delivered, would
            # lose its files' records.
            with held():
                try:
                    index, outcomes, error = results.get(timeout=POLL_SECONDS)
                except queue.Empty:
                    if not any(thread.is_alive() for thread in threads):
                        raise RuntimeError("the batch's worker threads ended early") from None
                    continue
                remaining -= 1
                if error is not None:
                    raise error
                deliver(index, outcomes)
    except BaseException as e:
        stop.set()
        with held():
            # The files in hand are finished: none is left half written.
            for thread in threads:
                thread.join()
        if isinstance(e, KeyboardInterrupt):
            # Stopped: what was finished is counted and recorded.
            while True:
                try:
                    index, outcomes, _ = results.get_nowait()
                except queue.Empty:
                    break
                deliver(index, outcomes)
            deliver.flush()
        raise


# The worker processes' stop, set by the parent, and how many they are.
_process_stop: Optional[Stop] = None
_process_count = 1


def _start_worker(stop: Stop, workers: int) -> None:
    global _process_stop, _process_count
    ignore_stops()
    _process_stop = stop
    _process_count = workers


def _process_task(task: List[Job]) -> List[Outcome]:
    with in_task:
        return run_chunk(task, _WorkerStop(), flush_beside=True, workers=_process_count)


class _WorkerStop:
    """A worker's stop: the parent's, or the end of a broken pool (the
    parent's SIGTERM), either of them before the task's next file."""

    __slots__ = ()

    def is_set(self) -> bool:
        shared = _process_stop
        return parent_ended.is_set() or (shared is not None and shared.is_set())


class _SharedStop:
    """The workers' stop: one byte of memory shared with them, which the
    parent sets once and each worker reads before every file without a lock
    (an Event takes a lock and a semaphore for each look)."""

    def __init__(self, context: multiprocessing.context.BaseContext) -> None:
        self._flag = context.RawValue("b", 0)

    def set(self) -> None:
        self._flag.value = 1

    def is_set(self) -> bool:
        return bool(self._flag.value)


def _context() -> multiprocessing.context.BaseContext:
    """Workers forked from this process, as it stands once the run is
    planned: they start in a millisecond, with everything imported, and,
    forked by the main thread (the only thread then), with its signal mask.
    A new program started for them (a server to fork from, a fresh
    interpreter) would not keep SIGINT and SIGTERM blocked, and one sent to
    the whole group while it starts would end it, or leave the pool waiting
    for it."""
    if "fork" in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("spawn")


def _on_processes(tasks: List[List[Job]], workers: int, deliver: _Delivery) -> None:
    context = _context()
    single_threaded_libraries()
    # What the workers inherit stays out of their collections: a collection
    # that went through it would write to every page of it, and each worker
    # would copy the parent's memory page by page while its first files wait.
    gc.freeze()
    stop = _SharedStop(context)
    pool = ProcessPoolExecutor(
        workers, mp_context=context, initializer=_start_worker, initargs=(stop, workers)
    )
    index_of: Dict["Future[List[Outcome]]", int] = {}
    pending: Set["Future[List[Outcome]]"] = set()
    submitted = 0

    def submit() -> None:
        # A few tasks per worker in hand, the next ones given as these
        # finish: wait() looks at every future it is given, and a corpus
        # has thousands of tasks.
        nonlocal submitted
        while submitted < len(tasks) and len(pending) < IN_HAND * workers:
            try:
                future = pool.submit(_process_task, tasks[submitted])
            except BrokenProcessPool as e:
                # As for the tasks it had (see _result): the files fail.
                for index in range(submitted, len(tasks)):
                    deliver(index, _died(tasks[index], e))
                submitted = len(tasks)
                return
            index_of[future] = submitted
            pending.add(future)
            submitted += 1

    try:
        # The workers start with SIGINT and SIGTERM blocked (a forked
        # process keeps the mask): one sent to the whole group while a worker
        # starts up must not end it (the pool would be broken); the parent
        # takes the signal once they are started. They all start with the
        # first tasks, more than one per worker.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            submit()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        while pending:
            # A stop is acted on between polls, never inside wait(): raised
            # there, it can leave a future's lock taken by this thread, and
            # the pool's thread, which needs that lock to hand the task on,
            # waits for ever. Between polls, the tasks just finished are all
            # delivered first.
            with held():
                finished, pending = wait(pending, timeout=POLL_SECONDS, return_when=FIRST_COMPLETED)
                submit()
                for future in sorted(finished, key=index_of.__getitem__):
                    index = index_of.pop(future)
                    deliver(index, _result(future, tasks[index]))
    except BaseException as e:
        stop.set()
        with held():
            for future in pending:
                future.cancel()
            # The tasks running go on to the end of their file and give what
            # they finished.
            wait(pending)
            pool.shutdown(wait=True, cancel_futures=True)
        if isinstance(e, KeyboardInterrupt):
            for future in sorted(pending, key=index_of.__getitem__):
                if not future.cancelled():
                    deliver(index_of[future], _result(future, tasks[index_of[future]]))
            deliver.flush()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        gc.unfreeze()


def _result(future: "Future[List[Outcome]]", task: List[Job]) -> List[Outcome]:
    try:
        return future.result()
    except BrokenProcessPool as e:
        # A worker was killed (the out-of-memory killer, a kill -9): its
        # files failed, and a rerun does them again.
        return _died(task, e)


def _died(task: List[Job], error: BrokenProcessPool) -> List[Outcome]:
    return [failed(job, f"{job.source}: a worker process died ({error})") for job in task]


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
