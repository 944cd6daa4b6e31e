"""``vired batch --format ark``: archives in -j parts with one merged index,
float32 for the Kaldi kinds, compressed matrices, and a rerun that redoes
only the parts a stopped run left unfinished and rewrites nothing of a
finished one."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile
from support import module_result, run_vired

from vired_tools import kaldi

kaldiio = pytest.importorskip("kaldiio")

# Keys whose C byte order is neither the order they are made in nor a
# locale's: "B" < "a" < "a-b" < "a.b" < "a/b" < "a_b" < "b" in bytes.
KEYS = ["a_b", "a/b", "b", "a.b", "a-b", "a", "B"]
C_ORDER = sorted(KEYS, key=lambda k: k.encode())


@pytest.fixture
def corpus(tmp_path):
    """Seven recordings of their own samples (and lengths), at 16 kHz.
    Gives the folder and each key's samples at full scale 1."""
    root = tmp_path / "corpus"
    rng = np.random.default_rng(5)
    samples = {}
    for k, key in enumerate(KEYS):
        x = rng.normal(0, 2000, 6000 + 1000 * k).astype(np.int16)
        (root / key).parent.mkdir(parents=True, exist_ok=True)
        soundfile.write(root / f"{key}.wav", x, 16000, subtype="PCM_16")
        samples[key] = x / 32768.0
    return root, samples


def untouched(path):
    """What changes when a file is written again, even with the same bytes."""
    status = os.stat(path)
    return status.st_ino, status.st_mtime_ns


def manifest(out):
    return [json.loads(line) for line in (out / "manifest.jsonl").read_text().splitlines()]


def index_lines(path):
    return path.read_text().splitlines()


def stored_type(place):
    """The matrix type token at an index's ``/path:offset`` ("FM", "DM", "CM")."""
    path, offset = place.rsplit(":", 1)
    with open(path, "rb") as f:
        f.seek(int(offset))
        head = f.read(6)
    assert head[:2] == b"\0B", head
    return head[2:].split(b" ")[0].decode()


def kaldi_fbank(x, dtype=np.float32):
    return kaldi.fbank(x * kaldi.KALDI_SCALE, 16000).astype(dtype)


@pytest.mark.parametrize(
    "options, token, expected",
    [
        # Kaldi's kinds as compute-fbank-feats stores them: float matrices.
        (["--features", "kaldi-fbank"], "FM", lambda path, x: kaldi_fbank(x)),
        (
            ["--features", "kaldi-fbank", "--dtype", "float64"],
            "DM",
            lambda path, x: kaldi_fbank(x, np.float64),
        ),
        # vired's own kinds keep every bit of the engine's result.
        ([], "DM", lambda path, x: module_result(path)),
        (["--dtype", "float32"], "FM", lambda path, x: module_result(path).astype(np.float32)),
    ],
    ids=["kaldi-fm", "kaldi-dm", "mfcc-dm", "mfcc-fm"],
)
def test_parts_and_merged_index_equal_the_library(corpus, tmp_path, options, token, expected):
    root, samples = corpus
    out = tmp_path / "out"
    done = run_vired("batch", root, "-o", out, "-q", "--format", "ark", "-j", 3, *options)
    assert done.returncode == 0, done.stderr
    names = sorted(p.name for p in out.iterdir())
    assert names == [
        "feats.1.ark",
        "feats.1.scp",
        "feats.2.ark",
        "feats.2.scp",
        "feats.3.ark",
        "feats.3.scp",
        "feats.scp",
        "manifest.jsonl",
        "utt2dur",
        "utt2num_frames",
    ]
    # The parts split the keys in C order, 2 + 2 + 3, as split_data.sh does,
    # and the merged index is theirs one after the other.
    parts = [index_lines(out / f"feats.{n}.scp") for n in (1, 2, 3)]
    assert [[line.split()[0] for line in part] for part in parts] == [
        C_ORDER[:2],
        C_ORDER[2:4],
        C_ORDER[4:],
    ]
    merged = index_lines(out / "feats.scp")
    assert merged == parts[0] + parts[1] + parts[2]
    for n, part in enumerate(parts, 1):
        assert all(line.split()[1].startswith(f"{out}/feats.{n}.ark:") for line in part)
    feats = kaldiio.load_scp(str(out / "feats.scp"))
    assert list(feats) == C_ORDER
    for line in merged:
        key, place = line.split()
        want = expected(root / f"{key}.wav", samples[key])
        got = feats[key]
        assert got.dtype == want.dtype and np.array_equal(got, want), key
        assert stored_type(place) == token
        # A part's own index reads the same matrix.
        assert np.array_equal(kaldiio.load_mat(place), want)
    frames = [line.split() for line in index_lines(out / "utt2num_frames")]
    assert frames == [[key, str(feats[key].shape[0])] for key in C_ORDER]
    seconds = dict(line.split() for line in index_lines(out / "utt2dur"))
    assert list(seconds) == C_ORDER
    assert {k: float(v) for k, v in seconds.items()} == pytest.approx(
        {k: len(samples[k]) / 16000 for k in C_ORDER}, abs=1e-6
    )


def test_a_finished_run_rewrites_nothing_and_a_change_redoes_its_part(corpus, tmp_path):
    root, _ = corpus
    out = tmp_path / "out"
    args = ["batch", root, "-o", out, "-q", "--format", "ark", "--features", "kaldi-fbank"]
    first = run_vired(*args, "-j", 3)
    assert first.returncode == 0, first.stderr
    written = sorted(p.name for p in out.iterdir() if p.name != "manifest.jsonl")
    before = {name: untouched(out / name) for name in written}
    again = run_vired(*args, "-j", 3)
    assert again.returncode == 0, again.stderr
    assert "0 done, 7 skipped" in again.stdout
    assert {name: untouched(out / name) for name in written} == before
    assert sorted(p.name for p in out.iterdir() if p.name != "manifest.jsonl") == written

    # A new recording under "a_b" (part 3: "a/b", "a_b", "b") redoes that part only.
    changed = root / "a_b.wav"
    x = np.random.default_rng(9).normal(0, 2000, 7000).astype(np.int16)
    soundfile.write(changed, x, 16000, subtype="PCM_16")
    redo = run_vired(*args, "-j", 3)
    assert redo.returncode == 0, redo.stderr
    assert "3 done, 4 skipped" in redo.stdout
    now = {name: untouched(out / name) for name in written}
    assert [name for name in written if now[name] != before[name]] == [
        "feats.3.ark",
        "feats.3.scp",
        "feats.scp",
        "utt2dur",
        "utt2num_frames",
    ]
    feats = kaldiio.load_scp(str(out / "feats.scp"))
    assert np.array_equal(feats["a_b"], kaldi_fbank(x / 32768.0))
    # Options count: another --dtype redoes every part.
    other = run_vired(*args, "-j", 3, "--dtype", "float64")
    assert "7 done, 0 skipped" in other.stdout, other.stdout
    # Another -j is another split: every part anew, and those beyond it go.
    fewer = run_vired(*args, "-j", 2, "--dtype", "float64")
    assert fewer.returncode == 0 and "7 done, 0 skipped" in fewer.stdout, fewer.stderr
    assert not (out / "feats.3.ark").exists() and not (out / "feats.3.scp").exists()
    assert list(kaldiio.load_scp(str(out / "feats.scp"))) == C_ORDER


# Ctrl-C as the first part is put in place: the run stops after the files in
# hand. Forks worker processes, so it runs in a Python of its own.
STOP_AFTER_PART = """
import os, signal, sys, time
from vired_tools.cli import batch_archive, batch_jobs
from vired_tools.cli.main import main

corpus, out, runner = sys.argv[1:]
real = batch_archive.PartedArchive._finish
real_job = batch_jobs.run_job


# The files of the later parts take a while (workers fork with this), so
# that the stop comes while they are in hand however fast the machine.
def slow_job(job, *args):
    if job.key >= "u30":
        time.sleep(0.2)
    return real_job(job, *args)


batch_jobs.run_job = slow_job


def finish(self, k):
    real(self, k)
    if k == 0:
        os.kill(os.getpid(), signal.SIGINT)


batch_archive.PartedArchive._finish = finish
print("status", main(["batch", corpus, "-o", out, "--format", "ark", "-j", "3",
                      "--runner", runner, "-q", "--features", "kaldi-fbank"]))
"""


@pytest.fixture
def ninety(tmp_path):
    """90 recordings (30 a part at -j 3): a stop after the first part leaves
    the others unfinished, whatever the workers had in hand."""
    root = tmp_path / "ninety"
    root.mkdir()
    x = np.random.default_rng(2).normal(0, 2000, 16000).astype(np.int16)
    soundfile.write(root / "u00.wav", x, 16000, subtype="PCM_16")
    for k in range(1, 90):
        os.link(root / "u00.wav", root / f"u{k:02d}.wav")
    return root, x / 32768.0


@pytest.mark.parametrize("runner", ["threads", "processes"])
def test_a_stopped_run_resumes_redoing_only_the_unfinished_parts(ninety, tmp_path, runner):
    root, x = ninety
    out = tmp_path / "out"
    script = tmp_path / "stop.py"
    script.write_text(STOP_AFTER_PART)
    stopped = subprocess.run(
        [sys.executable, str(script), root, out, runner],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert stopped.stdout.splitlines()[-1] == "status 130", stopped.stdout + stopped.stderr
    assert "Traceback" not in stopped.stderr
    assert "went with the unfinished archive parts" in stopped.stderr
    # Part 1 is in place with its records; the merged index waits for all.
    assert (out / "feats.1.ark").exists() and not (out / "feats.3.ark").exists()
    assert not (out / "feats.scp").exists()
    assert not list(out.glob(".*.part"))
    done = manifest(out)
    assert all(r["status"] == "done" for r in done)
    assert sorted(r["key"] for r in done) == [f"u{k:02d}" for k in range(30)]
    # The summary counts what the manifest kept.
    assert stopped.stdout.startswith("vired batch: 90 files: 30 done, "), stopped.stdout
    kept = untouched(out / "feats.1.ark")

    again = run_vired(
        "batch", root, "-o", out, "-q", "--format", "ark", "-j", 3, "--features", "kaldi-fbank"
    )
    assert again.returncode == 0, again.stderr
    assert "60 done, 30 skipped" in again.stdout
    assert untouched(out / "feats.1.ark") == kept
    feats = kaldiio.load_scp(str(out / "feats.scp"))
    assert list(feats) == [f"u{k:02d}" for k in range(90)]
    want = kaldi_fbank(x)
    assert all(np.array_equal(m, want) for m in feats.values())


def test_compressed_matrices_read_back_within_the_methods_error(corpus, tmp_path):
    root, samples = corpus
    out = tmp_path / "out"
    done = run_vired(
        "batch", root, "-o", out, "-q", "--format", "ark", "--compress", "--features", "kaldi-fbank"
    )
    assert done.returncode == 0, done.stderr
    feats = kaldiio.load_scp(str(out / "feats.scp"))
    for line in index_lines(out / "feats.scp"):
        key, place = line.split()
        # More than 8 rows: Kaldi's speech-feature method.
        assert stored_type(place) == "CM"
        want = kaldi_fbank(samples[key])
        got = feats[key]
        assert got.shape == want.shape and got.dtype == np.float32
        # Each column is stored as 8 bits between its quantiles (64, 128 and
        # 63 steps over its lowest quarter, middle half and top quarter), the
        # quantiles as 16 bits over the matrix's range: at most half the
        # coarsest step of its column, and a 16-bit step of the range.
        span = want.max(axis=0) - want.min(axis=0)
        bound = span / 63 / 2 + 2 * (want.max() - want.min()) / 65535
        assert np.all(np.abs(got - want) <= bound), key
        # And the compression does lose something: it is not the plain matrix.
        assert not np.array_equal(got, want)
    # Half a float32 archive at most (about a quarter, with the headers).
    sizes = sum(part.stat().st_size for part in out.glob("feats.*.ark"))
    plain = sum(kaldi_fbank(x).nbytes for x in samples.values())
    assert sizes < plain / 2


def test_compress_needs_a_kaldi_archive(corpus, tmp_path):
    root, _ = corpus
    refused = run_vired("batch", root, "-o", tmp_path / "out", "--compress")
    assert (
        refused.returncode == 2
        and "--compress" in refused.stderr
        and "--format ark" in refused.stderr
    )
    assert "Traceback" not in refused.stderr and not (tmp_path / "out").exists()
