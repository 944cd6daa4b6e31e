"""Many threads at once give what serial calls give, bit for bit.

The Python methods hold the interpreter lock for the whole call, so threads
calling them take turns; the ctypes binding releases the lock around each C
call, so there the engine and the reader really run side by side, which shows
that they keep no state between or across calls.

Holding the lock does not freeze the input array, though: another thread's
NumPy operation releases the lock, and another process may share the
memory, and either may write the array while the engine reads it in place.
"""

import threading
import time

import capi
import numpy as np
from numpy.lib.stride_tricks import as_strided
from wavefile import pcm, wave_bytes

import vired

RATE = 16000
THREADS = 12
ROUNDS = 6
# A few parameter sets, so that concurrent calls build different tables.
PARAMS = [
    (40, 13, 512, 133.3333, 6855.4976, 0.97, 0.025, 0.010),
    (24, 12, 256, 0.0, 4000.0, 0.5, 0.016, 0.008),
    (30, 20, 1024, 50.0, 8000.0, 0.0, 0.050, 0.0125),
]


def run_in_threads(jobs):
    """Runs every job of every thread, threads started together; the results in order."""
    results = [[None] * len(work) for work in jobs]
    start = threading.Barrier(len(jobs))
    errors = []

    def worker(t):
        try:
            start.wait()
            for k, job in enumerate(jobs[t]):
                results[t][k] = job()
        except BaseException as error:  # reported after the join
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    return results


def test_threads_match_serial_calls(tmp_path):
    rng = np.random.default_rng(9)
    signals = [rng.uniform(-1, 1, 8000 + 1600 * k) for k in range(4)]
    files = []
    for k, s in enumerate(signals):
        path = tmp_path / f"{k}.wav"
        path.write_bytes(wave_bytes(pcm(16, [int(v * 32767) for v in s])))
        files.append(str(path))

    def jobs_for(t):
        jobs = []
        for r in range(ROUNDS):
            k, params = (t + r) % len(signals), PARAMS[(t * 7 + r) % len(PARAMS)]
            jobs += [
                lambda k=k, p=params: vired.compute_from_data(signals[k], RATE, *p),
                lambda k=k, p=params: vired.compute_from_file(files[k], *p),
                lambda k=k, p=params: capi.mfcc_from_data(signals[k], RATE, *p),
                lambda k=k, p=params: capi.mfcc_from_file(files[k], *p),
            ]
        return jobs

    jobs = [jobs_for(t) for t in range(THREADS)]
    concurrent = run_in_threads(jobs)
    for t, work in enumerate(jobs):
        for k, job in enumerate(work):
            serial, together = job(), concurrent[t][k]
            if isinstance(serial, tuple) and not hasattr(serial, "rc"):  # a method's tuple
                assert serial[1:] == together[1:]
                capi.assert_same_bits(together[0], serial[0])
            else:
                assert serial.rc == together.rc == capi.VIRED_SUCCESS
                assert serial.mfcc_length == together.mfcc_length
                capi.assert_same_bits(together.matrix, serial.matrix)


def _write_until_stopped(name, n, stop, passes_done):
    """In another process: y, x, y, x, ... over the first of three arrays in
    shared memory (the samples, then y, then x), pass after pass, until
    ``stop`` is set; ``passes_done`` counts the passes."""
    from multiprocessing import shared_memory

    memory = shared_memory.SharedMemory(name=name)
    try:
        arrays = np.ndarray((3, n), dtype=np.float64, buffer=memory.buf)
        samples, both = arrays[0], arrays[1:]
        # One pass per call (y, then x, over the samples), the stop looked
        # at between passes.
        target = as_strided(samples, shape=(2, n), strides=(0, 8))
        while not stop.is_set():
            np.multiply(both, 1.0, out=target)
            with passes_done.get_lock():
                passes_done.value += 1
        del arrays, samples, both, target
    finally:
        memory.close()


def test_another_threads_numpy_operation_writes_the_array_under_the_engine():
    # The module holds the interpreter lock for its whole call, so the writer
    # is a process of its own (as a thread, its NumPy loop would have to be
    # counted to outlast an analysis whose speed depends on the build): it
    # stores y, x, y, x, ... over the array until the engine's call has
    # returned. An analysis that reads the array in place sees runs of
    # frames of each; any one state of the array (one signal up to where the
    # writer stands, the other after it) would give at most one change.
    import multiprocessing
    from multiprocessing import shared_memory

    params = PARAMS[0]
    context = multiprocessing.get_context("spawn")
    rng = np.random.default_rng(14)
    # A writer that gets no processor while an analysis runs proves nothing
    # (a loaded machine; or one core, where the two take turns and the
    # analysis must be stopped twice for the writer to be seen twice): such
    # an attempt is made again, then over longer signals.
    tried = []  # (seconds, passes during the analysis, changes seen)
    for seconds in (20, 40, 80, 160):
        n = 16000 * seconds
        x, y = rng.uniform(-1, 1, n), rng.uniform(-0.25, 0.25, n)
        assert x[0] != y[0]
        of_x = vired.compute_from_data(x, RATE, *params)[0]
        of_y = vired.compute_from_data(y, RATE, *params)[0]
        memory = shared_memory.SharedMemory(create=True, size=3 * n * 8)
        arrays = np.ndarray((3, n), dtype=np.float64, buffer=memory.buf)
        samples = arrays[0]
        arrays[0], arrays[1], arrays[2] = x, y, x
        stop, passes_done = context.Event(), context.Value("q", 0)
        writer = context.Process(
            target=_write_until_stopped, args=(memory.name, n, stop, passes_done)
        )
        writer.start()
        try:
            while samples[0] == x[0]:  # until the writer's loop has begun
                time.sleep(0.001)
            for attempt in range(5):
                # Busy for a moment, so that the scheduler owes the writer
                # its share of a processor that the two may have to share.
                spin = time.perf_counter()
                while time.perf_counter() - spin < 0.02:
                    pass
                before = passes_done.value
                mfccs = vired.compute_from_data(samples, RATE, *params)[0]
                during = passes_done.value - before
                from_x = (mfccs == of_x).all(axis=1)
                from_y = (mfccs == of_y).all(axis=1)
                # Frames that straddle a change match neither; skip them.
                seen = from_x[from_x | from_y]
                changes = np.count_nonzero(seen[1:] != seen[:-1])
                tried.append((seconds, during, int(changes)))
                if changes >= 2:
                    return
        finally:
            stop.set()
            writer.join(timeout=60)
            del arrays, samples
            memory.close()
            memory.unlink()
        assert writer.exitcode == 0
    raise AssertionError(f"no analysis saw the array change while it ran: {tried}")
