"""Many threads at once give what serial calls give, bit for bit.

The Python methods hold the interpreter lock for the whole call, so threads
calling them take turns; the ctypes binding releases the lock around each C
call, so there the engine and the reader really run side by side, which shows
that they keep no state between or across calls.

Holding the lock does not freeze the input array, though: another thread's
NumPy operation releases the lock and may write the array while the engine
reads it in place.
"""

import math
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


def test_another_threads_numpy_operation_writes_the_array_under_the_engine():
    # One multiply in the writer thread stores y, x, y, x, ... over the array
    # many times in a row (the output view repeats the array with stride 0),
    # looping with the interpreter lock released, for several times as long as
    # one analysis takes. An analysis started while it runs reads the array in
    # place and sees runs of frames of each, x, y, x, ...: any one state of
    # the array (one signal up to where the writer stands, the other after
    # it) would give at most one change.
    n = 16000 * 20
    rng = np.random.default_rng(14)
    x, y = rng.uniform(-1, 1, n), rng.uniform(-0.25, 0.25, n)
    assert x[0] != y[0]
    params = PARAMS[0]
    of_x = vired.compute_from_data(x, RATE, *params)[0]
    of_y = vired.compute_from_data(y, RATE, *params)[0]
    both = np.stack([y, x])

    def views(samples, passes):
        source = as_strided(
            both, shape=(passes, 2, n), strides=(0, both.strides[0], 8), writeable=False
        )
        return source, as_strided(samples, shape=(passes, 2, n), strides=(0, 0, 8))

    # The writer's passes are counted from what one analysis and one pass take
    # here: an instrumented engine is many times slower than NumPy's loop.
    started = time.perf_counter()
    vired.compute_from_data(x, RATE, *params)
    analysis = time.perf_counter() - started
    started = time.perf_counter()
    source, target = views(x.copy(), 20)
    np.multiply(source, 1.0, out=target)
    one_pass = (time.perf_counter() - started) / 20
    passes = max(500, math.ceil(5 * analysis / one_pass))
    for attempt in range(4):
        samples = x.copy()
        source, target = views(samples, passes)
        writer = threading.Thread(target=np.multiply, args=(source, 1.0), kwargs={"out": target})
        writer.start()
        while samples[0] == x[0]:  # until the writer's loop has begun
            pass
        mfccs = vired.compute_from_data(samples, RATE, *params)[0]
        outlived = writer.is_alive()
        writer.join()
        from_x = (mfccs == of_x).all(axis=1)
        from_y = (mfccs == of_y).all(axis=1)
        # Frames that straddle a change match neither; skip them.
        seen = from_x[from_x | from_y]
        if np.count_nonzero(seen[1:] != seen[:-1]) >= 2:
            return
        if not outlived:  # the writer was done before the analysis: more passes
            passes *= 4
    raise AssertionError("no analysis saw the array change while it ran")
