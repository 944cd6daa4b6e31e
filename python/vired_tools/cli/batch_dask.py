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


# The schemes whose connections are encrypted: they need the client's
# certificates, which Dask reads from its configuration.
_ENCRYPTED = ("tls", "wss")
# What a scheduler's address may name: a host and port (no port: Dask's 8786).
_HOST_PORT = ("tcp", "tls", "ws", "wss", "ucx")


def check_address(address: str) -> str:
    """The scheme of a scheduler's address; a UsageError for one that cannot
    name a scheduler (empty, an unknown scheme, a port out of range), or a
    TLS address without the certificates it needs."""
    from distributed.comm.addressing import parse_address, parse_host_port

    if not address.strip():
        raise UsageError("--scheduler: give the scheduler's address, e.g. tcp://10.0.0.5:8786")
    try:
        scheme, location = parse_address(address)
        if scheme in _HOST_PORT:
            _host, port = parse_host_port(location, default_port=8786)
        else:
            port = 8786
    except ValueError as e:
        raise UsageError(f"--scheduler {address}: not a scheduler's address: {e}") from None
    if not 0 < int(port) < 65536:
        raise UsageError(
            f"--scheduler {address}: not a scheduler's address: port {port} "
            "is not between 1 and 65535"
        )
    if scheme in _ENCRYPTED:
        from distributed.security import Security

        try:
            context = Security().get_connection_args("client")["ssl_context"]  # type: ignore[no-untyped-call]
        except (OSError, ValueError) as e:
            raise UsageError(
                f"--scheduler {address}: Dask's TLS settings are unusable: {e}"
            ) from None
        if context is None:
            raise UsageError(
                f"--scheduler {address}: a {scheme}:// scheduler needs the client's "
                "certificates, and Dask's configuration names none",
                [
                    "Set distributed.comm.tls.ca-file, distributed.comm.tls.client.cert "
                    "and distributed.comm.tls.client.key (e.g. in ~/.config/dask/), "
                    "or use the scheduler's tcp:// address."
                ],
            )
    return str(scheme)


async def _identify(address: str, timeout: float) -> Any:
    """What the peer at ``address`` says it is, asked over a connection of
    its own."""
    from distributed.comm.core import connect as open_comm
    from distributed.security import Security

    args = Security().get_connection_args("client")  # type: ignore[no-untyped-call]
    comm = await open_comm(address, timeout=timeout, **args)  # type: ignore[no-untyped-call]
    try:
        await comm.write({"op": "identity", "reply": True})
        return await comm.read()
    finally:
        comm.abort()


def probe(address: str, timeout: float) -> None:
    """A CliError (exit 1) unless a Dask scheduler answers at ``address``
    within ``timeout`` seconds. The client's own start has no bound of its
    own once a connection is open: a peer that takes the connection and
    never answers would hold it for ever, and one that answers something
    else can make it read a length out of the peer's bytes and allocate it."""
    hint = ["Check the address and that the scheduler runs; --scheduler-timeout sets the wait."]
    try:
        answer = asyncio.run(asyncio.wait_for(_identify(address, timeout), timeout))
    except _TIMEOUTS:
        raise CliError(
            f"cannot reach the Dask scheduler at {address}: no answer within {timeout:g} s", hint
        ) from None
    except OSError as e:
        raise CliError(
            f"cannot reach the Dask scheduler at {address} (waited {timeout:g} s): {e}", hint
        ) from None
    except MemoryError:
        # A length read out of bytes of another protocol.
        raise CliError(f"{address} does not answer as a Dask scheduler", hint) from None
    except Exception as e:  # noqa: BLE001 - whatever the peer's bytes made of the read
        raise CliError(
            f"{address} does not answer as a Dask scheduler ({type(e).__name__}: {e})", hint
        ) from None
    if not (isinstance(answer, dict) and answer.get("type") == "Scheduler"):
        raise CliError(f"{address} does not answer as a Dask scheduler", hint)


def connect(address: str, timeout: float) -> Any:
    """A client of the scheduler at ``address`` that has at least one
    worker, within ``timeout`` seconds each: a UsageError (exit 2) for an
    address that is not one, a CliError (exit 1) for a cluster that does not
    answer, a peer that is not a scheduler, or a cluster without workers."""
    try:
        from distributed import Client
    except ImportError:
        raise UsageError(
            "--scheduler needs Dask's distributed scheduler, which is not installed",
            ["Install it with: python3 -m pip install 'vired[dask]'"],
        ) from None
    check_address(address)
    probe(address, timeout)
    try:
        client = Client(address, timeout=timeout)  # type: ignore[no-untyped-call]
    except ValueError as e:
        raise UsageError(f"--scheduler {address}: not a scheduler's address: {e}") from None
    except (OSError,) + _TIMEOUTS as e:
        raise CliError(
            f"cannot reach the Dask scheduler at {address} (waited {timeout:g} s): {e}",
            ["Check the address and that the scheduler runs; --scheduler-timeout sets the wait."],
        ) from None
    _quiet_abandoned_fetches(client)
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


def _quiet_abandoned_fetches(client: Any) -> None:
    """A fetch of a result given up on at its bound (its worker gone) leaves
    the client's tasks that waited for it, which end in an exception no one
    reads once the run cancels the task: asyncio would print each as "Task
    exception was never retrieved", with a traceback. Those are read here,
    and dropped; anything else the loop reports goes on as before."""
    from distributed.client import AllExit

    loop = client.loop.asyncio_loop

    def handler(loop: asyncio.AbstractEventLoop, context: Dict[str, Any]) -> None:
        if isinstance(context.get("exception"), AllExit):
            return
        loop.default_exception_handler(context)

    loop.call_soon_threadsafe(loop.set_exception_handler, handler)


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
                delivered = False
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
                    order = sorted(finished, key=lambda f: index_of[f.key])
                    for n, future in enumerate(order):
                        index = index_of[future.key]
                        # Bounded: a worker gone between the end of a task
                        # and the fetch of its result makes Dask run the
                        # task again, and with no worker left the fetch
                        # would wait for ever; the client may still call
                        # the task finished meanwhile. The task is then
                        # waited for again, as any other not done, and the
                        # rest of this poll's with it: one fetch at most
                        # waits, within what is left of the timeout.
                        budget = timeout
                        if alone_since is not None:
                            budget = max(POLL_SECONDS, timeout - (time.monotonic() - alone_since))
                        try:
                            outcomes: List[Outcome] = future.result(timeout=budget)
                        except _TIMEOUTS:
                            pending.update(order[n:])
                            break
                        except _LOST as e:
                            if isinstance(e, CancelledError) or client.status != "running":
                                pending.add(future)
                                raise _lost(client, len(pending), len(futures)) from None
                            outcomes = _failed(tasks[index], e)
                        except Exception as e:  # noqa: BLE001 - a lost worker fails its files only
                            outcomes = _failed(tasks[index], e)
                        future.release()
                        delivered = True
                        if not ordered:
                            for outcome in outcomes:
                                done(outcome)
                            continue
                        waiting[index] = outcomes
                        while following in waiting:
                            for outcome in waiting.pop(following):
                                done(outcome)
                            following += 1
                if delivered:
                    # Only a result in hand shows a worker at work: a task
                    # the client still calls finished may be one whose
                    # result went with its worker.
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
