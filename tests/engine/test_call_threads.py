"""Threads inside one call: the frames split into ranges over threads give,
bit for bit, what one thread gives, on every road and for every kind.

A range that starts mid-signal takes its pre-emphasis memory from the raw
last sample of the window before it; the cases below put range edges where
that sample is inside the signal, past its end (zero), and, with a shift
longer than the window, in a gap no window covers.
"""

import os
import subprocess
import sys

import numpy as np
import pytest
from wavefile import pcm, wave_bytes

import vired
from vired_tools import _engine
from vired_tools.options import resolve
from vired_tools.plans import plan_for

RATE = 16000
THREAD_COUNTS = (2, 3, 5, 8, 64)


def bits(matrix):
    return np.ascontiguousarray(matrix).view(np.uint64)


def design_plan(kind=_engine.KIND_MFCC, **options):
    return plan_for(resolve(RATE, **options), RATE, kind)


# (name, options): each puts the range edges somewhere else in the window.
DESIGN_CASES = [
    ("speech defaults", {}),
    ("window longer than the transform", {"window_length": 0.05, "fft_order": 256}),
    ("shift longer than the window", {"window_length": 0.010, "window_shift": 0.025}),
    ("no emphasis", {"emphasis": 0.0}),
]


@pytest.mark.filterwarnings("ignore:fft_order=256 is shorter:UserWarning")
@pytest.mark.parametrize("kind", [_engine.KIND_MFCC, _engine.KIND_FBANK], ids=["mfcc", "fbank"])
@pytest.mark.parametrize("options", [c[1] for c in DESIGN_CASES], ids=[c[0] for c in DESIGN_CASES])
@pytest.mark.parametrize("dtype", ["float64", "float32", "int16"])
def test_memory_road_equals_one_thread(rng, kind, options, dtype):
    # 1203 frames at the default shift: ranges of whole 8-frame blocks and a
    # short last one.
    x = rng.standard_normal(RATE * 12 + 345)
    samples = (x * 3000).astype(np.int16) if dtype == "int16" else x.astype(dtype)
    plan = design_plan(kind, **options)
    one = plan.compute(samples, threads=1)
    assert one.shape[0] > 100
    for threads in THREAD_COUNTS:
        assert np.array_equal(bits(plan.compute(samples, threads=threads)), bits(one)), threads
    # None leaves the count to the engine: the same bits again.
    assert np.array_equal(bits(plan.compute(samples)), bits(one))


@pytest.mark.parametrize("n", [0, 159, 160, 161, 400, 1279, 1280, 1281, 2721])
def test_short_signals_any_thread_count(rng, n):
    """Around one frame, one block (8 frames) and two: fewer frames than
    threads, ranges of one block, a range of a frame or two."""
    x = rng.standard_normal(n)
    plan = design_plan()
    one = plan.compute(x, threads=1)
    for threads in THREAD_COUNTS:
        assert np.array_equal(bits(plan.compute(x, threads=threads)), bits(one))


def test_threads_equal_the_module_and_a_stream(rng):
    """One road, one equality: the threaded call is the design module's call,
    and a stream fed in uneven chunks gives the same rows."""
    x = rng.standard_normal(RATE * 20)
    p = resolve(RATE)
    threaded = plan_for(p, RATE).compute(x, threads=4)
    module = vired.compute_from_data(x, RATE, *p)[0]
    assert np.array_equal(bits(threaded), bits(module))
    stream = _engine.Stream(plan_for(p, RATE))
    cuts = np.sort(rng.choice(x.size, 37, replace=False))
    rows = [stream.push(chunk) for chunk in np.split(x, cuts)] + [stream.finish()]
    assert np.array_equal(bits(np.concatenate(rows)), bits(threaded))


@pytest.mark.parametrize("bits_per_sample", [16, 24])
def test_file_road_equals_one_thread(tmp_path, rng, bits_per_sample):
    """Each range past the first reads through a stream of its own."""
    scale = 2 ** (bits_per_sample - 1) - 1
    values = (rng.standard_normal(RATE * 15) * scale / 8).astype(np.int64).tolist()
    path = tmp_path / "x.wav"
    path.write_bytes(
        wave_bytes(pcm(bits_per_sample, values), bits=bits_per_sample, sample_rate=RATE)
    )
    plan = design_plan()
    with _engine.WaveFile(str(path)) as wave:
        one = plan.compute_file(wave, threads=1)
        for threads in THREAD_COUNTS:
            # The file may be computed again, on any number of threads.
            assert np.array_equal(bits(plan.compute_file(wave, threads=threads)), bits(one))


KALDI_CASES = [
    ("fbank", {}),
    ("fbank", {"snip_edges": False, "num_mel_bins": 80}),
    ("fbank", {"dither": 1.0, "dither_seed": 7, "use_energy": True}),
    ("mfcc", {}),
    ("mfcc", {"snip_edges": False, "dither": 0.5, "remove_dc_offset": False}),
]


@pytest.mark.parametrize(("kind", "options"), KALDI_CASES)
@pytest.mark.parametrize("dtype", ["float64", "int16"])
def test_kaldi_kinds_equal_one_thread(rng, kind, options, dtype):
    x = rng.normal(0, 2000, RATE * 12 + 77)
    samples = x.astype(np.int16) if dtype == "int16" else x
    plan = _engine.KaldiPlan(kind, **options)
    shape = (plan.frames(samples.size), plan.columns)
    one = np.empty(shape)
    plan.compute(samples, one, threads=1)
    for threads in THREAD_COUNTS:
        out = np.empty(shape)
        plan.compute(samples, out, threads=threads)
        assert np.array_equal(bits(out), bits(one)), threads


BAD_THREADS = [
    (0, ValueError),
    (-1, ValueError),
    (-(2**70), ValueError),
    (True, TypeError),
    (False, TypeError),
    ("2", TypeError),
    (2.0, TypeError),
]


@pytest.mark.parametrize(("threads", "error"), BAD_THREADS)
def test_bad_thread_counts_are_refused(rng, threads, error):
    x = rng.standard_normal(4000)
    plan = design_plan()
    kaldi = _engine.KaldiPlan("fbank")
    with pytest.raises(error, match="threads"):
        plan.compute(x, threads=threads)
    with pytest.raises(error, match="threads"):
        kaldi.compute(x, threads=threads)
    with pytest.raises(error, match="threads"):
        _engine.threads_for(100000, threads)


def test_huge_and_numpy_counts_are_taken(rng):
    x = rng.standard_normal(4000)
    plan = design_plan()
    one = plan.compute(x, threads=1)
    for threads in (np.int64(3), 2**40):
        assert np.array_equal(bits(plan.compute(x, threads=threads)), bits(one))
    # No more threads than frames, nor the engine's limit.
    assert _engine.threads_for(5, 2**40) == 5
    assert _engine.threads_for(10**6, 2**40) == 256


def _threads_for_in(env_value, frames):
    env = dict(os.environ)
    env.pop("VIRED_NUM_THREADS", None)
    if env_value is not None:
        env["VIRED_NUM_THREADS"] = env_value
    code = f"from vired_tools import _engine; print(_engine.threads_for({frames}))"
    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    )
    return int(done.stdout)


@pytest.mark.parametrize(
    ("value", "expected"),
    [("3", 3), (" 2 ", 2), ("1", 1), ("100000", 256), ("0", None), ("-2", None), ("x", None)],
)
def test_environment_variable(value, expected):
    """VIRED_NUM_THREADS sets the count of a long call that leaves it to the
    engine; a value that is no positive count is passed over."""
    cores = len(os.sched_getaffinity(0))
    default = max(1, min(cores, 200000 // 4096))
    assert _threads_for_in(value, 200000) == (default if expected is None else expected)
    # A short call stays on one thread whatever the variable says.
    assert _threads_for_in(value, 8191) == 1


def test_default_follows_the_affinity_mask():
    """Without the variable: the processors this process may run on, at
    least 4096 frames each."""
    cores = len(os.sched_getaffinity(0))
    env = dict(os.environ)
    env.pop("VIRED_NUM_THREADS", None)
    for frames in (8191, 8192, 4096 * 3 + 5, 10**6):
        assert _threads_for_in(None, frames) == max(1, min(cores, frames // 4096))
    if cores >= 2 and hasattr(os, "sched_setaffinity"):
        code = (
            "import os; os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2]);"
            "from vired_tools import _engine; print(_engine.threads_for(10**6))"
        )
        done = subprocess.run(
            [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
        )
        assert int(done.stdout) == 2
