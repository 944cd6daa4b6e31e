"""``threads=`` on the library's computes, ``vired --threads`` and the
environment variable: the same bits on any number of threads, and clear
refusals of counts that cannot be."""

import os

import numpy as np
import pytest
from support import run_vired

import vired_tools
from vired_tools import kaldi
from vired_tools.compute import analyse
from vired_tools.options import THREADS_VARIABLE, engine_threads

RATE = 16000


def bits(matrix):
    return np.ascontiguousarray(matrix).view(np.uint64)


COMPUTES = [
    ("mfcc", lambda x, **k: vired_tools.mfcc(x, RATE, **k).mfccs),
    ("fbank", lambda x, **k: vired_tools.fbank(x, RATE, filters=64, **k).fbank),
    ("kaldi fbank", lambda x, **k: kaldi.fbank(x * 32768, RATE, num_mel_bins=80, **k)),
    ("kaldi mfcc", lambda x, **k: kaldi.mfcc(x * 32768, RATE, snip_edges=False, **k)),
]


@pytest.mark.parametrize("compute", [c[1] for c in COMPUTES], ids=[c[0] for c in COMPUTES])
def test_every_kind_same_bits_on_any_thread_count(rng, compute):
    x = rng.standard_normal(RATE * 30) * 0.1
    one = compute(x, threads=1)
    for threads in (2, 7, np.int32(4), None):
        assert np.array_equal(bits(compute(x, threads=threads)), bits(one)), threads


def test_file_road_takes_threads(speech):
    one = analyse(speech, threads=1)
    many = analyse(speech, threads=3)
    assert one.road == many.road == "compute_from_file"
    assert np.array_equal(bits(many.result.mfccs), bits(one.result.mfccs))


@pytest.mark.parametrize(
    ("threads", "error"),
    [(0, ValueError), (-3, ValueError), (True, TypeError), ("4", TypeError), (2.5, TypeError)],
)
@pytest.mark.parametrize("compute", [c[1] for c in COMPUTES], ids=[c[0] for c in COMPUTES])
def test_bad_counts_refused_before_any_work(compute, threads, error):
    with pytest.raises(error, match="threads"):
        compute(np.zeros(4000), threads=threads)


def test_bad_count_refused_before_a_file_is_read(tmp_path):
    with pytest.raises(ValueError, match="threads"):
        vired_tools.mfcc(tmp_path / "missing.wav", threads=0)


def test_engine_threads_sets_and_restores(monkeypatch):
    monkeypatch.delenv(THREADS_VARIABLE, raising=False)
    with engine_threads(3):
        assert os.environ[THREADS_VARIABLE] == "3"
        assert vired_tools._engine.threads_for(10**6) == 3
    assert THREADS_VARIABLE not in os.environ
    monkeypatch.setenv(THREADS_VARIABLE, "5")
    with engine_threads(1):
        assert vired_tools._engine.threads_for(10**6) == 1
    assert os.environ[THREADS_VARIABLE] == "5"
    with engine_threads(None):
        assert os.environ[THREADS_VARIABLE] == "5"
    with pytest.raises(ValueError, match="threads"), engine_threads(0):
        pass


def test_command_threads_same_output(speech, tmp_path):
    one, many = tmp_path / "one.npy", tmp_path / "many.npy"
    assert run_vired(speech, "-o", one, "--threads", "1", "-q").returncode == 0
    assert run_vired(speech, "-o", many, "--threads", "4", "-q").returncode == 0
    assert np.array_equal(bits(np.load(many)), bits(np.load(one)))


@pytest.mark.parametrize("value", ["0", "-1", "two"])
def test_command_refuses_bad_threads(speech, tmp_path, value):
    done = run_vired(speech, "-o", tmp_path / "x.npy", "--threads", value)
    assert done.returncode == 2
    assert "--threads" in done.stderr
    assert "Traceback" not in done.stderr
    assert not (tmp_path / "x.npy").exists()
