"""Many threads at once give what serial calls give, bit for bit.

The Python methods hold the interpreter lock for the whole call, so threads
calling them take turns; the ctypes binding releases the lock around each C
call, so there the engine and the reader really run side by side, which shows
that they keep no state between or across calls.
"""

import threading

import numpy as np

import capi
import vired
from wavefile import pcm, wave_bytes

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
