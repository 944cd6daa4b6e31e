"""``vired batch --scheduler ADDRESS``: the same jobs on a Dask distributed
cluster. The workers read and write the same paths, so inputs and outputs
must be on storage that every worker sees at the same place (and vired must
be installed there). A worker with several threads (``dask worker
--nthreads N``) runs that many files at once.

Nothing waits without a bound: a scheduler that does not answer, a cluster
without workers, or one whose workers are all gone is an error after the
``--scheduler-timeout``."""

from __future__ import annotations

import asyncio
import logging
import sys
import time
from concurrent.futures import CancelledError
from typing import Any, Callable, Dict, List, Sequence, Set

from vired_tools.cli.batch_jobs import Job, Outcome, chunks, failed, run_chunk
from vired_tools.cli.errors import CliError, UsageError
from vired_tools.cli.signals import held

POLL_SECONDS = 0.5
_TIMEOUTS = (TimeoutError, asyncio.TimeoutError)
# What the client raises once the scheduler is gone: the run's futures are
# cancelled (FuturesCancelledError is a CancelledError), or a call finds the
# connection closed (CommClosedError is an OSError).
_LOST = (CancelledError, OSError)


def connect(address: str, timeout: float) -> Any:
    """A client of the scheduler at ``address`` that has at least one
    worker, within ``timeout`` seconds each: a UsageError (exit 2) for an
    address that is not one, a CliError (exit 1) for a cluster that does not
    answer or has no worker."""
    try:
        from distributed import Client
    except ImportError:
        raise UsageError(
            "--scheduler needs Dask's distributed scheduler, which is not installed",
            ["Install it with: python3 -m pip install 'vired[dask]'"],
        ) from None
    try:
        client = Client(address, timeout=timeout)  # type: ignore[no-untyped-call]
    except ValueError as e:
        raise UsageError(f"--scheduler {address}: not a scheduler's address: {e}") from None
    except (OSError,) + _TIMEOUTS as e:
        raise CliError(
            f"cannot reach the Dask scheduler at {address} (waited {timeout:g} s): {e}",
            ["Check the address and that the scheduler runs; --scheduler-timeout sets the wait."],
        ) from None
    try:
        client.wait_for_workers(1, timeout=timeout)
    except _TIMEOUTS:
        client.close()  # type: ignore[no-untyped-call]
        raise CliError(
            f"the Dask scheduler at {address} has no workers (waited {timeout:g} s)",
            ["Start some with: dask worker " + address],
        ) from None
    except BaseException:
        client.close()  # type: ignore[no-untyped-call]
        raise
    return client


def run_on_cluster(
    client: Any, jobs: Sequence[Job], done: Callable[[Outcome], None], ordered: bool, timeout: float
) -> None:
    """Outcomes as tasks finish (or held back until those of the earlier
    tasks are in, if ``ordered``). A lost worker fails the files of its
    task only when Dask gives up on it; when every worker is gone for
    ``timeout`` seconds, the files not done fail."""
    from distributed import wait

    with client:
        threads = sum(client.nthreads().values()) or 1
        tasks = chunks(jobs, threads)
        futures = client.map(run_chunk, tasks, pure=False)
        index_of = {future.key: k for k, future in enumerate(futures)}
        pending: Set[Any] = set(futures)
        waiting: Dict[int, List[Outcome]] = {}
        following = 0
        alone_since = None
        try:
            while pending:
                # A stop is acted on between polls, once the tasks that
                # finished are delivered, every one of them (as on this
                # machine's runners).
                with held():
                    try:
                        finished, pending = wait(  # type: ignore[no-untyped-call]
                            list(pending), timeout=POLL_SECONDS, return_when="FIRST_COMPLETED"
                        )
                        pending = set(pending)
                        finished = set(finished)
                    except _TIMEOUTS:
                        finished = set()
                    except _LOST:
                        raise _lost(client, len(pending), len(futures)) from None
                    for future in sorted(finished, key=lambda f: index_of[f.key]):
                        index = index_of[future.key]
                        try:
                            # Bounded: a worker gone between the end of a
                            # task and the fetch of its result makes Dask
                            # run the task again, and with no worker left the
                            # fetch would wait for ever. The task is then
                            # waited for again, as any other not done.
                            outcomes: List[Outcome] = future.result(timeout=timeout)
                        except _TIMEOUTS:
                            pending.add(future)
                            finished.discard(future)
                            continue
                        except _LOST as e:
                            if isinstance(e, CancelledError) or client.status != "running":
                                pending.add(future)
                                raise _lost(client, len(pending), len(futures)) from None
                            outcomes = _failed(tasks[index], e)
                        except Exception as e:  # noqa: BLE001 - a lost worker fails its files only
                            outcomes = _failed(tasks[index], e)
                        future.release()
                        if not ordered:
                            for outcome in outcomes:
                                done(outcome)
                            continue
                        waiting[index] = outcomes
                        while following in waiting:
                            for outcome in waiting.pop(following):
                                done(outcome)
                            following += 1
                if finished:
                    alone_since = None
                    continue
                try:
                    workers = client.nthreads()
                except _LOST:
                    raise _lost(client, len(pending), len(futures)) from None
                if workers:
                    alone_since = None
                elif alone_since is None:
                    alone_since = time.monotonic()
                    print(
                        "vired batch: the Dask cluster has no workers left; "
                        f"waiting {timeout:g} s for one",
                        file=sys.stderr,
                    )
                elif time.monotonic() - alone_since > timeout:
                    raise CliError(
                        f"the Dask cluster has had no workers for "
                        f"{timeout:g} s: {len(pending)} of {len(futures)} "
                        "tasks not done",
                        ["Run the same command again to go on."],
                    )
        finally:
            if pending and client.status == "running":
                try:
                    client.cancel(list(pending))
                except _LOST + _TIMEOUTS:
                    pass  # the scheduler went meanwhile: it holds nothing of ours


def _failed(task: List[Job], error: Exception) -> List[Outcome]:
    reason = f"the cluster failed: {type(error).__name__}: {error}"
    return [failed(job, f"{job.source}: {reason}") for job in task]


def _lost(client: Any, not_done: int, tasks: int) -> CliError:
    """The error for a run whose scheduler is gone, or that the cluster
    cancelled: what finished is recorded, and a rerun goes on. The client's
    own log stays quiet from here: its reconnection, cancelled when the
    client closes, would log a traceback of its own after this error."""
    logging.getLogger("distributed.client").setLevel(logging.CRITICAL)
    if client.status == "running":
        what = "the Dask cluster cancelled the run's tasks"
    else:
        what = "the connection to the Dask scheduler was lost"
    return CliError(
        f"{what}: {not_done} of {tasks} tasks not done",
        ["Check the scheduler and its workers, then run the same command again to go on."],
    )
