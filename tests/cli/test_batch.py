"""``vired batch`` over a small corpus: parallel, resumable, and carrying on
past a bad file; locally and on a Dask cluster."""

import fcntl
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from support import (
    DEFAULTS,
    EXAMPLE,
    assert_same,
    extensible,
    link_copies,
    load,
    module_result,
    require,
    run_vired,
)
from wavefile import pcm, wave_bytes, write

from vired_tools.cli.progress import Progress


@pytest.fixture
def corpus(tmp_path):
    """A corpus with nested folders, an EXTENSIBLE file, a corrupt file, a
    file that is not audio, and a file whose output is already up to date."""
    root = tmp_path / "corpus"
    (root / "sub" / "deeper").mkdir(parents=True)
    shutil.copy(EXAMPLE, root / "speech.wav")
    samples = pcm(16, [(k * 53) % 3000 - 1500 for k in range(4000)])
    write(root / "sub" / "deeper", "tone.WAV", wave_bytes(samples, sample_rate=8000))
    write(root / "sub", "wide.wav", extensible(24, pcm(24, list(range(-8000, 8000, 3)))))
    write(root / "sub", "broken.wav", b"RIFF\x10\x00\x00\x00WAVEjunkjunkjunk")
    write(root, "notes.txt", b"not audio, not looked at\n")
    shutil.copy(EXAMPLE, root / "done.wav")
    out = tmp_path / "out"
    done = run_vired("batch", root / "done.wav", "-o", out, "-q")
    assert done.returncode == 0, done.stderr
    return root


def run_script(tmp_path, text, *args):
    """The Python program ``text`` with ``args``, in a process of its own."""
    script = tmp_path / "script.py"
    script.write_text(text)
    return subprocess.run(
        [sys.executable, str(script), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def untouched(path):
    """What changes when a file is written again, even with the same bytes."""
    status = os.stat(path)
    return status.st_ino, status.st_mtime_ns


def expected_outputs(root):
    """Output path (relative) -> the module's result for its input."""
    plain = root.parent / "plain.wav"
    plain.write_bytes(wave_bytes(pcm(24, list(range(-8000, 8000, 3))), bits=24))
    # At 8 kHz the 200-sample window fits a 256-point FFT.
    tone_params = DEFAULTS[:2] + (256, 0.0, 4000.0) + DEFAULTS[5:]
    return {
        "speech.mfcc.npy": module_result(root / "speech.wav"),
        "sub/deeper/tone.mfcc.npy": module_result(root / "sub/deeper/tone.WAV", tone_params),
        "sub/wide.mfcc.npy": module_result(plain),
    }


def outputs(out):
    return sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())


def check_first_run(done, root, out, before):
    assert done.returncode == 1
    assert "Traceback" not in done.stderr
    assert done.stdout.splitlines()[0] == (
        # The EXTENSIBLE file is read by the engine's own reader too.
        "vired batch: 5 files: 3 done, 1 skipped (up to date), 1 failed"
    )
    # Each failure has its line during the run; the summary one per reason.
    assert f"failed: {root}/sub/broken.wav: no 'fmt ' chunk found" in done.stderr
    # (the path relative to the working folder when under it)
    [grouped] = done.stdout.splitlines()[1:]
    assert grouped.startswith("  1 failed: no 'fmt ' chunk found: ")
    assert grouped.endswith("corpus/sub/broken.wav")
    for name, expected in expected_outputs(root).items():
        assert_same(np.load(out / name), expected)
    assert outputs(out) == [
        "done.mfcc.npy",
        "manifest.jsonl",
        "speech.mfcc.npy",
        "sub/deeper/tone.mfcc.npy",
        "sub/wide.mfcc.npy",
    ]
    # The up-to-date output was left alone.
    assert untouched(out / "done.mfcc.npy") == before


@pytest.mark.parametrize("jobs, runner", [(1, "auto"), (3, "threads"), (3, "processes")])
def test_batch_mirrors_the_tree_skips_done_files_and_reports_the_bad_one(corpus, jobs, runner):
    out = corpus.parent / "out"
    before = untouched(out / "done.mfcc.npy")
    done = run_vired("batch", corpus, "-o", out, "--jobs", jobs, "--runner", runner)
    check_first_run(done, corpus, out, before)
    # The bar's last line: every file, the speed in hours of audio per second.
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("[" + "#" * 24 + "] 5/5 files, ") and "h of audio/s" in last
    assert f"failed: {corpus}/sub/broken.wav" in done.stderr

    # Run again: what is done is skipped, the bad file fails again.
    again = run_vired("batch", corpus, "-o", out, "--jobs", jobs, "--quiet")
    assert again.returncode == 1
    assert "4 skipped (up to date), 1 failed" in again.stdout
    assert "[" not in again.stderr

    # A changed input is analysed again; --force redoes everything.
    stamp = os.stat(out / "speech.mfcc.npy").st_mtime_ns + 10**9
    os.utime(corpus / "speech.wav", ns=(stamp, stamp))
    again = run_vired("batch", corpus, "-o", out, "--jobs", jobs, "-q")
    assert "1 done, 3 skipped" in again.stdout
    again = run_vired("batch", corpus, "-o", out, "--jobs", jobs, "-q", "--force")
    assert "4 done, 0 skipped" in again.stdout
    assert_same(np.load(out / "done.mfcc.npy"), module_result(corpus / "done.wav"))


def test_files_and_folders_together_in_any_format(corpus, tmp_path):
    out = tmp_path / "csv"
    done = run_vired(
        "batch",
        corpus / "sub",
        corpus / "speech.wav",
        "-o",
        out,
        "--format",
        "csv",
        "--jobs",
        2,
        "-q",
    )
    assert done.returncode == 1
    assert outputs(out) == [
        "deeper/tone.mfcc.csv",
        "manifest.jsonl",
        "speech.mfcc.csv",
        "wide.mfcc.csv",
    ]
    assert_same(
        np.loadtxt(out / "speech.mfcc.csv", delimiter=",", ndmin=2),
        module_result(corpus / "speech.wav"),
    )


def test_parameters_that_do_not_fit_a_file_fail_that_file_only(corpus, tmp_path):
    out = tmp_path / "out7k"
    done = run_vired(
        "batch", corpus / "speech.wav", corpus / "sub" / "deeper", "-o", out, "--upper", 7000, "-q"
    )
    assert done.returncode == 1
    assert "1 done, 0 skipped (up to date), 1 failed" in done.stdout
    assert "tone.WAV: --upper 7000 Hz is above half the sample rate" in done.stderr
    assert "1 failed: --upper 7000 Hz is above half the sample rate" in done.stdout
    assert outputs(out) == ["manifest.jsonl", "speech.mfcc.npy"]


@pytest.mark.parametrize(
    "args, status, words",
    [
        (["{root}/nothing-here"], 2, ["nothing-here: no such file or folder"]),
        (["{root}/speech.wav", "{root}/sub/../speech.wav"], 0, ["1 file: 1 done"]),
        (
            ["{root}/speech.wav", "{root}/copy/speech.wav"],
            2,
            ["would both be written to", "speech.mfcc.npy", "separate runs"],
        ),
        (["{root}/empty"], 0, ["found no recordings (.wav,.flac,"]),
        (["{root}/speech.wav", "--jobs", "0"], 2, ["--jobs", "must be from 1"]),
    ],
)
def test_usage(corpus, tmp_path, args, status, words):
    (corpus / "copy").mkdir()
    (corpus / "empty").mkdir()
    shutil.copy(EXAMPLE, corpus / "copy" / "speech.wav")
    done = run_vired("batch", *[a.format(root=corpus) for a in args], "-o", tmp_path / "o")
    assert done.returncode == status
    text = " ".join((done.stdout + done.stderr).split())
    for word in words:
        assert word in text
    assert "Traceback" not in done.stderr


def test_on_a_local_dask_cluster(corpus):
    try:
        from distributed import LocalCluster
    except ImportError:
        LocalCluster = None
    require(LocalCluster, "dask.distributed (the [dask] extra)")
    # Threads of this process as workers, on loopback: the command connects to
    # the scheduler as to a remote one.
    with LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=False,
        host="127.0.0.1",
        protocol="tcp",
        dashboard_address=None,
    ) as cluster:
        # Relative paths, from a folder that is not the workers' own: they
        # must reach the workers made absolute.
        out = corpus.parent / "out"
        before = untouched(out / "done.mfcc.npy")
        done = run_vired(
            "batch",
            "corpus",
            "-o",
            "out",
            "--scheduler",
            cluster.scheduler_address,
            cwd=corpus.parent,
        )
    check_first_run(done, corpus, out, before)


def test_progress_counts_hours_per_second_and_time_left():
    now = [100.0]
    stream = io.StringIO()
    bar = Progress(files=5, total_bytes=400, stream=stream, interval=0.0, clock=lambda: now[0])
    bar.advance(0.0, 100, skipped=True)
    assert (
        stream.getvalue()
        .splitlines()[-1]
        .endswith("1/5 files, 0.00 h of audio/s, time left unknown")
    )
    now[0] = 110.0
    bar.advance(7200.0, 100)  # two hours of audio in ten seconds
    assert stream.getvalue().splitlines()[-1] == (
        "[#########---------------] 2/5 files, 0.20 h of audio/s, 0:00:20 left"
    )
    for _ in range(3):
        bar.advance(0.0, 100)
    assert stream.getvalue().splitlines()[-1].endswith("5/5 files, 0.20 h of audio/s, took 0:00:10")


def test_every_audio_suffix_without_case_and_ext_to_choose(tmp_path):
    import soundfile

    root = tmp_path / "mixed"
    (root / "sub").mkdir(parents=True)
    with open(EXAMPLE, "rb") as f:
        samples = np.frombuffer(f.read()[44:], "<i2") * 2.0**-15
    soundfile.write(root / "speech.flac", samples, 16000, subtype="PCM_16")
    soundfile.write(root / "sub" / "LOUD.FLAC", samples, 16000, subtype="PCM_16")
    soundfile.write(root / "sub" / "take.ogg", samples, 16000)
    soundfile.write(root / "studio.RF64", samples, 16000, format="RF64", subtype="DOUBLE")
    shutil.copy(EXAMPLE, root / "plain.wav")
    write(root, "notes.txt", b"not audio, not looked at\n")
    # A named pipe among the files: refused by its kind, never opened.
    os.mkfifo(root / "sub" / "pipe.wav")
    # A data chunk that declares more than the file holds: done, with a warning.
    cut = pcm(16, [(k * 53) % 3000 - 1500 for k in range(4000)])
    write(root, "cut.wav", wave_bytes(cut, data_size=len(cut) + 2000))
    out = tmp_path / "out"
    done = run_vired("batch", root, "-o", out, "-q")
    assert done.returncode == 1
    assert done.stdout.splitlines()[0] == (
        "vired batch: 7 files: 6 done (4 read by vired_tools), 0 skipped (up to date), 1 failed"
    )
    assert "pipe.wav: is a FIFO (named pipe), not an audio file" in done.stderr
    assert (
        f"vired batch: warning: {root}/cut.wav: truncated: 4000 of 5000 samples analysed"
    ) in done.stderr
    assert outputs(out) == [
        "cut.mfcc.npy",
        "manifest.jsonl",
        "plain.mfcc.npy",
        "speech.mfcc.npy",
        "studio.mfcc.npy",
        "sub/LOUD.mfcc.npy",
        "sub/take.mfcc.npy",
    ]
    expected = module_result(EXAMPLE)
    for name in ["plain", "speech", "studio", "sub/LOUD"]:
        assert_same(np.load(out / f"{name}.mfcc.npy"), expected)

    chosen = tmp_path / "chosen"
    done = run_vired("batch", root, "-o", chosen, "-q", "--ext", "flac,.Rf64")
    assert done.returncode == 0, done.stderr
    assert outputs(chosen) == [
        "manifest.jsonl",
        "speech.mfcc.npy",
        "studio.mfcc.npy",
        "sub/LOUD.mfcc.npy",
    ]
    assert "warning" not in done.stderr

    # speech.wav beside speech.flac: one output name for two inputs.
    shutil.copy(EXAMPLE, root / "speech.wav")
    done = run_vired("batch", root, "-o", tmp_path / "clash", "-q")
    assert done.returncode == 2
    assert (
        "speech.flac and " in done.stderr and "speech.wav would both be written to" in done.stderr
    )
    assert not (tmp_path / "clash").exists()


# -- resuming -------------------------------------------------------------------


def manifest(out):
    return [json.loads(line) for line in (out / "manifest.jsonl").read_text().splitlines()]


def leftovers(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*.part"))


def test_the_manifest_records_each_input(corpus):
    out = corpus.parent / "out"
    run_vired("batch", corpus, "-o", out, "-q")
    records = {record["key"]: record for record in manifest(out)}
    assert sorted(records) == ["done", "speech", "sub/broken", "sub/deeper/tone", "sub/wide"]
    assert {key: r["status"] for key, r in records.items()} == {
        "done": "skipped",
        "speech": "done",
        "sub/broken": "failed",
        "sub/deeper/tone": "done",
        "sub/wide": "done",
    }
    fields = [
        "input",
        "key",
        "output",
        "status",
        "error",
        "frames",
        "coefficients",
        "duration",
        "sample_rate",
        "params",
        "size",
        "mtime_ns",
        "mtime",
    ]
    for key, record in records.items():
        assert list(record)[: len(fields)] == fields
        source = os.stat(record["input"])
        assert (record["size"], record["mtime_ns"]) == (source.st_size, source.st_mtime_ns)
        assert record["mtime"] == source.st_mtime
        if record["status"] == "failed":
            assert "no 'fmt ' chunk found" in record["error"] and record["frames"] is None
            continue
        assert record["error"] is None
        assert record["output"] == str(out / f"{key}.mfcc.npy")
        shape = np.load(record["output"]).shape
        assert (record["frames"], record["coefficients"]) == shape
    tone = records["sub/deeper/tone"]
    assert tone["sample_rate"] == 8000 and tone["duration"] == 0.5
    assert tone["params"] == dict(
        zip(
            [
                "filter_bank_size",
                "mfcc_size",
                "fft_order",
                "lower_frequency",
                "upper_frequency",
                "emphasis_factor",
                "window_length",
                "window_shift",
            ],
            # 200-sample windows at 8 kHz: a 256-point FFT by default.
            DEFAULTS[:2] + (256, DEFAULTS[3], 4000.0) + DEFAULTS[5:],
        )
    )
    # The skipped input keeps what its own run recorded.
    assert records["done"]["frames"] == 556 and records["done"]["sample_rate"] == 16000
    assert leftovers(out) == []


def _swap_npy_shape(path):
    """The same bytes but for the header's shape, at the same length and time."""
    status = os.stat(path)
    frames, coefficients = np.load(path).shape
    data = path.read_bytes()
    old, new = f"({frames}, {coefficients})".encode(), f"({coefficients}, {frames})".encode()
    assert len(old) == len(new) and data.count(old) == 1
    path.write_bytes(data.replace(old, new))
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def _older_input(source, out):
    # A different recording put in place with its own, older time (cp -p).
    other = source.parent.parent / "other.wav"
    other.write_bytes(wave_bytes(pcm(16, [(k * 71) % 4000 - 2000 for k in range(9000)])))
    os.utime(other, ns=(10**18, 10**18))
    shutil.copy2(other, source)


RESUME = [
    # (what changed since the first run, the change, options of the second run, redone)
    ("nothing", lambda source, out: None, [], False),
    ("nothing, csv", lambda source, out: None, ["--format", "csv"], False),
    ("other parameters", lambda source, out: None, ["--coefficients", "12"], True),
    ("other channel choice", lambda source, out: None, ["--mix"], True),
    ("output emptied", lambda source, out: os.truncate(out, 0), [], True),
    (
        "csv output cut short",
        lambda source, out: os.truncate(out, os.stat(out).st_size - 1),
        ["--format", "csv"],
        True,
    ),
    ("npy header changed", lambda source, out: _swap_npy_shape(out), [], True),
    ("input replaced by an older file", _older_input, [], True),
    ("manifest removed", lambda source, out: os.unlink(out.parent / "manifest.jsonl"), [], True),
]


@pytest.mark.parametrize("name, change, args, redone", RESUME, ids=[c[0] for c in RESUME])
def test_an_output_is_up_to_date_only_when_its_record_still_holds(
    tmp_path, name, change, args, redone
):
    root = tmp_path / "in"
    root.mkdir()
    source = Path(shutil.copy(EXAMPLE, root / "speech.wav"))
    out = tmp_path / "out"
    fmt = args[args.index("--format") + 1] if "--format" in args else "npy"
    first = [a for a in args if a not in ("--coefficients", "12", "--mix")]
    assert run_vired("batch", root, "-o", out, "-q", *first).returncode == 0
    output = out / f"speech.mfcc.{fmt}"
    change(source, output)
    again = run_vired("batch", root, "-o", out, "-q", *args)
    assert again.returncode == 0, again.stderr
    assert ("1 done, 0 skipped" if redone else "0 done, 1 skipped") in again.stdout
    params = DEFAULTS[:1] + (12,) + DEFAULTS[2:] if "12" in args else DEFAULTS
    assert_same(load(output), module_result(source, params))
    assert manifest(out)[0]["status"] == ("done" if redone else "skipped")


def test_a_killed_runs_temporary_files_go_and_nothing_else(corpus, tmp_path):
    out = corpus.parent / "out"
    (out / "sub").mkdir()
    stray = [
        ".speech.mfcc.npy.4242.0badf00d.part",
        "sub/.x.mfcc.npy.7.12345678.part",
        ".manifest.jsonl.99.abcdef01.part",
    ]
    kept = [
        ".a.part",
        "x.mfcc.npy.4242.0badf00d.part",
        ".x.npy.42.0BADF00D.part",
        ".x.npy.4x.0badf00d.part",
        ".x.npy.42.0badf00.part",
        "sub/.y.npy.1.12345678.part.bak",
    ]
    for name in stray + kept:
        (out / name).write_bytes(b"partial")
    (out / ".dir.npy.5.12345678.part").mkdir()
    beside = tmp_path / ".speech.mfcc.npy.4242.0badf00d.part"
    beside.write_bytes(b"not ours")
    done = run_vired("batch", corpus, "-o", out)
    assert "removed 3 temporary files left by an interrupted run" in done.stderr
    for name in stray:
        assert not (out / name).exists()
    for name in kept + [".dir.npy.5.12345678.part"]:
        assert (out / name).exists()
    assert beside.exists()


def test_the_output_folder_is_one_error_when_it_cannot_be_made(corpus, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_bytes(b"")
    done = run_vired("batch", corpus, "-o", blocker / "sub", "-q")
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        f"vired batch: error: {blocker}/sub: cannot make the output folder: Not a directory"
    ]
    assert done.stdout == ""


def test_a_second_run_into_the_same_folder_is_refused(corpus):
    out = corpus.parent / "out"
    fd = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        done = run_vired("batch", corpus, "-o", out, "-q")
    finally:
        os.close(fd)
    assert done.returncode == 2
    assert "another vired batch is writing to this folder" in done.stderr
    assert outputs(out) == ["done.mfcc.npy", "manifest.jsonl"]


def test_a_failed_write_names_the_output_not_its_temporary_name(corpus):
    out = corpus.parent / "out"
    (out / "speech.mfcc.npy").mkdir()
    done = run_vired("batch", corpus / "speech.wav", "-o", out, "-q")
    assert done.returncode == 1
    assert f"failed: {out}/speech.mfcc.npy: Is a directory" in done.stderr
    # The summary names what the user must mend: the output, not the input.
    assert f"1 failed: Is a directory: {out}/speech.mfcc.npy" in done.stdout
    assert ".part" not in done.stdout + done.stderr
    assert leftovers(out) == []


# -- stopping -------------------------------------------------------------------

MANY = 1500


@pytest.fixture
def many(tmp_path):
    """Enough files that two workers take seconds over them."""
    root = tmp_path / "many"
    root.mkdir()
    link_copies(EXAMPLE, [root / f"f{k:04d}.wav" for k in range(MANY)])
    return root


def batch_process(root, out, *options):
    # A session of its own, so that a signal to its group spares pytest.
    return subprocess.Popen(
        [sys.executable, "-m", "vired_tools", "batch", str(root), "-o", str(out)]
        + [str(option) for option in options],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )


def start_batch(root, out, runner="auto"):
    return batch_process(root, out, "--jobs", 2, "--runner", runner)


def wait_for_records(run, out, count=3):
    """Until the running manifest holds ``count`` records."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and run.poll() is None:
        for part in out.glob(".manifest.jsonl.*.part"):
            if part.read_text().count("\n") >= count:
                return
        time.sleep(0.02)
    raise AssertionError("the batch recorded nothing")


def children(pid):
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(stat.parent.name))
    return found


def alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def check_the_next_run_finishes(root, out, expected_done):
    again = run_vired("batch", root, "-o", out, "-q", "--jobs", 2)
    assert again.returncode == 0, again.stderr
    assert f"{MANY - expected_done} done, {expected_done} skipped" in again.stdout
    assert leftovers(out) == []
    reference = (out / "f0000.mfcc.npy").read_bytes()
    assert_same(np.load(out / "f0000.mfcc.npy"), module_result(EXAMPLE))
    for k in range(MANY):
        assert (out / f"f{k:04d}.mfcc.npy").read_bytes() == reference
    # 90 MB of outputs a run: pytest keeps the folders of its last runs.
    shutil.rmtree(out)


# Forks worker processes, so it runs in a Python of its own rather than in
# pytest's (which may hold threads).
STOP_FROM_INSIDE = """
import os, signal, sys, threading
from pathlib import Path
from vired_tools.cli import batch_local
from vired_tools.cli.batch_jobs import Job
from vired_tools.cli.params import AnalysisOptions, ChannelChoice
from vired_tools.cli.signals import terminate_as_interrupt

source, out, runner = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
jobs = [
    Job(str(source), str(out / f"f{k:02d}.mfcc.npy"), "npy", source.stat().st_size,
        AnalysisOptions(), ChannelChoice(), key=f"f{k:02d}")
    for k in range(40)
]
calls, delivered = [], []

def stopped_inside(real, after):
    # The first call is stopped from inside, before or after its work: a
    # handler that raised at once would raise there, and the call would not
    # return.
    def call(*args, **kwargs):
        first = not calls
        if first:
            calls.append("in")
            if not after:
                os.kill(os.getpid(), signal.SIGTERM)
        result = real(*args, **kwargs)
        if first:
            if after:
                os.kill(os.getpid(), signal.SIGTERM)
            calls.append("out")
        return result
    return call

# Inside the processes' poll, or just after the first worker thread started.
if runner == "processes":
    batch_local.wait = stopped_inside(batch_local.wait, after=False)
else:
    batch_local.start_quietly = stopped_inside(batch_local.start_quietly, after=True)
with terminate_as_interrupt():
    try:
        batch_local.run_locally(jobs, 2, delivered.extend, runner=runner)
    except KeyboardInterrupt:
        made = {p.name for p in out.glob("*.npy")}
        recorded = {f"{o.key}.mfcc.npy" for o in delivered if o.ok}
        workers = [t for t in threading.enumerate() if t.name.startswith("vired-batch")]
        print("stopped", len(calls), len(delivered), made == recorded,
              len(workers), len(list(out.glob(".*.part"))))
"""


@pytest.mark.parametrize("runner", ["threads", "processes"])
def test_a_stop_inside_the_runners_start_or_poll_is_acted_on_after_it(tmp_path, runner):
    # A stop raised inside concurrent.futures.wait can leave a future's lock
    # taken by the main thread, and the pool's thread then waits for it
    # forever (a run hung so); one raised just after a worker thread started
    # would leave it writing while the interpreter exits (a stress run found
    # a temporary file so). A stop is acted on after the call it came in,
    # and the workers finish the files in hand; every output written is
    # delivered, to be recorded.
    out = tmp_path / "out"
    out.mkdir()
    done = run_script(tmp_path, STOP_FROM_INSIDE, EXAMPLE, out, runner)
    assert done.returncode == 0, done.stderr
    stopped, calls, delivered, whole, workers, parts = done.stdout.split()
    assert stopped == "stopped" and int(calls) == 2 and whole == "True", done.stdout
    assert int(delivered) <= 40 and workers == "0" and parts == "0", done.stdout


KILLED_WORKER = """
import multiprocessing, os, signal, sys
from vired_tools.cli import batch_jobs
from vired_tools.cli.main import main

real = batch_jobs.run_job


def run_job(job, *args, **kwargs):
    # A worker process dies at this file, as by the out-of-memory killer.
    if job.key == "f05" and multiprocessing.parent_process() is not None:
        os.kill(os.getpid(), signal.SIGKILL)
    return real(job, *args, **kwargs)


batch_jobs.run_job = run_job
status = main(["batch", sys.argv[1], "-o", sys.argv[2], "-j", "2", "--runner", "processes", "-q"])
print("status", status)
"""


def test_a_worker_process_killed_fails_the_files_left_and_the_run_ends(tmp_path):
    # The pool is broken once a worker is killed: the files of the tasks it
    # had in hand fail, and so do those of tasks not yet given to it; every
    # input is recorded, and a rerun does the failed ones again.
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    keys = [f"f{k:02d}" for k in range(60)]
    link_copies(EXAMPLE, [corpus / f"{key}.wav" for key in keys])
    out = tmp_path / "out"
    done = run_script(tmp_path, KILLED_WORKER, corpus, out)
    assert done.returncode == 0 and "status 1" in done.stdout, done.stdout + done.stderr
    records = {record["key"]: record for record in manifest(out)}
    assert sorted(records) == keys
    failed = [record for record in records.values() if record["status"] == "failed"]
    assert records["f05"]["status"] == "failed" and len(failed) > 1
    assert all("a worker process died" in record["error"] for record in failed)
    # (A file that the other worker finished while the pool broke may be in
    # place under a failed record: its outcome went with the pool.)
    assert all(Path(r["output"]).exists() for r in records.values() if r["status"] == "done")
    assert leftovers(out) == []
    rerun = run_vired("batch", corpus, "-o", out, "-q")
    assert f"{len(failed)} done" in rerun.stdout


STOP_AT = """
import os, signal, sys
from vired_tools.cli import batch, batch_archive, resume
from vired_tools.cli.main import main

corpus, out, fmt, place = sys.argv[1:]


def stopping(owner, name, after=False):
    # Ctrl-C as the call starts, or just after it (its files made, before the
    # caller holds what removes them): the handler runs at the next line.
    real = getattr(owner, name)

    def call(*args, **kwargs):
        if not after:
            os.kill(os.getpid(), signal.SIGINT)
        result = real(*args, **kwargs)
        if after:
            os.kill(os.getpid(), signal.SIGINT)
        return result

    setattr(owner, name, call)


if place == "manifest made":
    stopping(resume.ManifestWriter, "__init__", after=True)
elif place == "archive made":
    stopping(batch_archive.Archive, "__init__", after=True)
elif place == "archive closed":
    stopping(batch_archive.Archive, "close")
    stopping(batch_archive.PartedArchive, "close")
elif place == "summary":
    stopping(batch.Summary, "print")
print("status", main(["batch", corpus, "-o", out, "--format", fmt, "--jobs", "1"]))
"""


@pytest.mark.parametrize(
    "fmt, place, in_place",
    [
        # Between the temporary file made and the writer that removes it.
        ("npy", "manifest made", False),
        ("h5", "archive made", False),
        # Raised in HDF5's callbacks, it came back as the library's error
        # (exit 1, "returned a result with an exception set").
        ("h5", "archive closed", True),
        ("ark", "archive closed", True),
        # Every file done and in place: the summary says so.
        ("npy", "summary", True),
    ],
)
def test_a_stop_while_a_file_is_made_or_the_summary_printed_waits_for_it(
    small, tmp_path, fmt, place, in_place
):
    if fmt != "npy":
        pytest.importorskip({"h5": "h5py", "ark": "kaldiio"}[fmt])
    out = tmp_path / "out"
    done = run_script(tmp_path, STOP_AT, small, out, fmt, place)
    assert "Traceback" not in done.stderr, done.stderr
    assert done.stdout.splitlines()[-1] == "status 130", done.stdout + done.stderr
    assert leftovers(out) == []
    if in_place:
        assert done.stdout.startswith("vired batch: 3 files: 1 done"), done.stdout
        assert [r["status"] for r in manifest(out)].count("done") == 1
        if fmt != "npy":
            # An HDF5 file, or the merged index of the archive's parts.
            assert (out / {"h5": "feats.h5", "ark": "feats.scp"}[fmt]).exists()


@pytest.mark.parametrize("runner", ["threads", "processes"])
@pytest.mark.parametrize(
    "signum, to_group, status",
    [
        (signal.SIGINT, True, 130),  # Ctrl-C: the terminal signals the whole group
        (signal.SIGTERM, False, 143),  # timeout, kill
        (signal.SIGTERM, True, 143),  # systemd, cluster schedulers: every process
    ],
)
def test_a_signal_stops_the_workers_and_the_next_run_goes_on(
    many, tmp_path, signum, to_group, status, runner
):
    out = tmp_path / "out"
    run = start_batch(many, out, runner)
    wait_for_records(run, out)
    (os.killpg if to_group else os.kill)(run.pid, signum)
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == status, (stdout, stderr)
    assert "Traceback" not in stderr and "leaked" not in stderr
    assert stdout.startswith(f"vired batch: {MANY} files: ")
    assert "interrupted after" in stderr
    assert leftovers(out) == []
    done = [r for r in manifest(out) if r["status"] == "done"]
    assert 3 <= len(done) < MANY
    # The summary counts what the manifest kept, no more.
    assert stdout.startswith(f"vired batch: {MANY} files: {len(done)} done, ")
    check_the_next_run_finishes(many, out, len(done))


@pytest.mark.parametrize("runner", ["threads", "processes"])
def test_kill_9_leaves_at_most_temporary_files_and_no_workers(many, tmp_path, runner):
    out = tmp_path / "out"
    run = start_batch(many, out, runner)
    wait_for_records(run, out)
    workers = children(run.pid)
    run.kill()
    run.communicate(timeout=60)
    deadline = time.monotonic() + 30
    while any(alive(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in workers)
    # Every output under its own name is whole; the killed run's records
    # are read back, so what it finished is not done again.
    for output in out.glob("*.npy"):
        assert_same(np.load(output), module_result(EXAMPLE))
    recorded = set()
    for part in out.glob(".manifest.jsonl.*.part"):
        recorded |= {
            json.loads(line)["key"] for line in part.read_text().splitlines() if line.endswith("}")
        }
    check_the_next_run_finishes(many, out, len(recorded))


# kill -9 with part 1 of an archive in place and its records on the disk
# (the manifest's lines go every 0.1 s), and 5 matrices in part 2.
KILL_AFTER_PART = """
import os, signal, sys
from vired_tools.cli import batch_archive
from vired_tools.cli.main import main

corpus, out = sys.argv[1:]
real = batch_archive.PartedArchive.add


def add(self, outcome):
    given = real(self, outcome)
    if self.count.get(1) == 5:
        self.resume.writer._flush()
        os.kill(os.getpid(), signal.SIGKILL)
    return given


batch_archive.PartedArchive.add = add
main(["batch", corpus, "-o", out, "--format", "ark", "-j", "2", "--runner", "threads", "-q"])
"""


def test_kill_9_of_an_archive_run_keeps_the_parts_in_place(many, tmp_path):
    # The next run removes the unfinished part's temporary file, reads the
    # killed run's records and redoes part 2 only.
    kaldiio = pytest.importorskip("kaldiio")
    out = tmp_path / "out"
    killed = run_script(tmp_path, KILL_AFTER_PART, many, out)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert (out / "feats.1.ark").exists() and not (out / "feats.2.ark").exists()
    assert list(out.glob(".feats.2.ark.*.part"))
    kept = untouched(out / "feats.1.ark")
    again = run_vired("batch", many, "-o", out, "-q", "--format", "ark", "--jobs", 2)
    assert again.returncode == 0, again.stderr
    assert f"{MANY // 2} done, {MANY // 2} skipped" in again.stdout
    assert leftovers(out) == []
    assert untouched(out / "feats.1.ark") == kept
    feats = kaldiio.load_scp(str(out / "feats.scp"))
    assert list(feats) == [f"f{k:04d}" for k in range(MANY)]
    expected = module_result(EXAMPLE)
    for key in ("f0000", f"f{MANY // 2 - 1:04d}", f"f{MANY - 1:04d}"):
        assert_same(feats[key], expected)
    shutil.rmtree(out)


# -- training features, the summary for machines ---------------------------------


@pytest.fixture
def small(tmp_path):
    """One recording and two files that fail for one reason."""
    root = tmp_path / "small"
    (root / "spk1").mkdir(parents=True)
    shutil.copy(EXAMPLE, root / "spk1" / "utt1.wav")
    for name in ["b1.wav", "b2.wav"]:
        write(root, name, b"RIFF\x10\x00\x00\x00WAVEjunkjunkjunk")
    return root


def single_file(tmp_path, *options):
    """What the single-file command writes for the example with these options."""
    out = tmp_path / f"single{len(os.listdir(tmp_path))}.npy"
    done = run_vired(EXAMPLE, "-o", out, *options)
    assert done.returncode == 0, done.stderr
    return np.load(out)


def test_training_options_count_for_resume_and_match_the_single_file_command(small, tmp_path):
    out = tmp_path / "out"
    first = run_vired(
        "batch",
        small / "spk1",
        "-o",
        out,
        "-q",
        "--deltas",
        "2",
        "--cmvn",
        "mean",
        "--dtype",
        "float32",
    )
    assert first.returncode == 0, first.stderr
    written = np.load(out / "utt1.mfcc.npy")
    expected = single_file(tmp_path, "--deltas", "2", "--cmvn", "mean", "--dtype", "float32")
    assert written.dtype == np.float32 and written.shape == (556, 39)
    assert written.tobytes() == expected.tobytes()
    [record] = manifest(out)
    assert (record["frames"], record["coefficients"]) == (556, 39)

    same = run_vired(
        "batch",
        small / "spk1",
        "-o",
        out,
        "-q",
        "--deltas",
        "2",
        "--cmvn",
        "mean",
        "--dtype",
        "float32",
    )
    assert "0 done, 1 skipped" in same.stdout
    # Other --deltas: the file is analysed again, not skipped.
    other = run_vired(
        "batch",
        small / "spk1",
        "-o",
        out,
        "-q",
        "--deltas",
        "1",
        "--cmvn",
        "mean",
        "--dtype",
        "float32",
        "--format",
        "csv",
    )
    assert "1 done, 0 skipped" in other.stdout
    text = np.loadtxt(out / "utt1.mfcc.csv", delimiter=",", dtype=np.float32)
    assert (
        text.tobytes()
        == single_file(tmp_path, "--deltas", "1", "--cmvn", "mean", "--dtype", "float32").tobytes()
    )


def test_failures_are_printed_once_and_grouped_by_reason(small, tmp_path):
    out = tmp_path / "out"
    done = run_vired("batch", small, "-o", out, "-q", "--jobs", 1)
    assert done.returncode == 1
    assert done.stdout.splitlines() == [
        "vired batch: 3 files: 1 done, 0 skipped (up to date), 2 failed",
        f"  2 failed: no 'fmt ' chunk found: {small}/b1.wav, {small}/b2.wav",
    ]
    assert done.stderr.splitlines() == [
        f"vired batch: failed: {small}/{name}: no 'fmt ' chunk found"
        for name in ["b1.wav", "b2.wav"]
    ]

    again = run_vired("batch", small, "-o", out, "-q", "--json")
    assert again.returncode == 1
    summary = json.loads(again.stdout)
    assert summary["seconds"] > 0 and summary["hours_of_audio"] == 0
    del summary["seconds"], summary["hours_of_audio"]
    assert summary == {
        "total": 3,
        "done": 0,
        "skipped": 1,
        "failed": 2,
        "read_by_vired_tools": 0,
        "failures": [
            {"reason": "no 'fmt ' chunk found", "inputs": [f"{small}/b1.wav", f"{small}/b2.wav"]}
        ],
        "interrupted": False,
    }


@pytest.mark.parametrize("fmt", ["ark", "h5"])
def test_one_archive_per_run_equal_to_the_single_file_command(small, tmp_path, fmt):
    kaldiio = pytest.importorskip("kaldiio")
    h5py = pytest.importorskip("h5py")
    shutil.copy(EXAMPLE, small / "spk1" / "utt2.flac")  # read by vired_tools
    out = tmp_path / "out"
    options = ["--deltas", "2", "--cmvn", "mean", "--jobs", "1"]
    done = run_vired("batch", small, "-o", out, "-q", "--format", fmt, *options)
    assert done.returncode == 1  # b1.wav and b2.wav
    expected = single_file(tmp_path, *options[:4])
    assert expected.shape == (556, 39)
    names = {
        "ark": ["feats.1.ark", "feats.1.scp", "feats.scp", "utt2dur", "utt2num_frames"],
        "h5": ["feats.h5"],
    }[fmt]
    assert outputs(out) == sorted(names + ["manifest.jsonl"])
    if fmt == "ark":
        loaded = kaldiio.load_scp(str(out / "feats.scp"))
        back = {key: loaded[key] for key in loaded}
    else:
        with h5py.File(out / "feats.h5", "r") as f:
            back = {key: f[key][()] for key in ["spk1/utt1", "spk1/utt2"]}
            attrs = dict(f["spk1/utt1"].attrs)
        assert attrs["sample_rate"] == 16000 and attrs["frame_shift"] == 160 / 16000
        assert (attrs["cmvn"], attrs["deltas"], attrs["mfcc_size"]) == ("mean", 2, 13)
    assert sorted(back) == ["spk1/utt1", "spk1/utt2"]
    for features in back.values():
        assert features.dtype == np.float64 and features.tobytes() == expected.tobytes()

    records = {r["key"]: r for r in manifest(out)}
    assert {k: r["status"] for k, r in records.items()} == {
        "b1": "failed",
        "b2": "failed",
        "spk1/utt1": "done",
        "spk1/utt2": "done",
    }
    utt1 = records["spk1/utt1"]
    assert (utt1["frames"], utt1["coefficients"]) == (556, 39)
    if fmt == "ark":
        # The same place as the index gives, which kaldiio reads alone.
        index = dict(line.split(" ", 1) for line in (out / "feats.scp").read_text().splitlines())
        assert utt1["output"] == index["spk1/utt1"]
        assert kaldiio.load_mat(utt1["output"]).tobytes() == expected.tobytes()
    else:
        assert utt1["output"] == f"{out}/feats.h5:/spk1/utt1"

    # Other keys (utt1, utt2): nothing is skipped.
    again = run_vired("batch", small / "spk1", "-o", out, "-q", "--format", fmt, *options)
    assert again.returncode == 0, again.stderr
    assert "2 done, 0 skipped" in again.stdout
    assert leftovers(out) == []


def test_archive_refusals_come_before_any_work(small, tmp_path):
    (small / "spk1" / "with space.wav").write_bytes(EXAMPLE.read_bytes())
    out = tmp_path / "out"
    done = run_vired("batch", small / "spk1", "-o", out, "--format", "ark")
    assert done.returncode == 2
    assert "with space.wav: its key 'with space' holds whitespace" in done.stderr
    assert "Traceback" not in done.stderr and not out.exists()


def test_a_wav_scp_lists_inputs_under_its_keys(small, tmp_path):
    kaldiio = pytest.importorskip("kaldiio")
    scp = tmp_path / "wav.scp"
    # A relative path is relative to the working folder, as in Kaldi.
    scp.write_text(f"spkA-u1 {small}/spk1/utt1.wav\nspkA/u2 small/spk1/utt1.wav\n")
    out = tmp_path / "out"
    done = run_vired("batch", "--scp", scp, small / "spk1", "-o", out, "-q", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert outputs(out) == [
        "manifest.jsonl",
        "spkA-u1.mfcc.npy",
        "spkA/u2.mfcc.npy",
        "utt1.mfcc.npy",
    ]
    assert sorted(r["key"] for r in manifest(out)) == ["spkA-u1", "spkA/u2", "utt1"]
    assert_same(np.load(out / "spkA/u2.mfcc.npy"), module_result(EXAMPLE))

    ark = tmp_path / "ark"
    done = run_vired("batch", "--scp", scp, "-o", ark, "-q", "--format", "ark", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert list(kaldiio.load_scp(str(ark / "feats.scp"))) == ["spkA-u1", "spkA/u2"]

    for line, words in [
        ("u3 sph2pipe -f wav a.sph |", "1 entry is a command ('sph2pipe -f wav a.sph |')"),
        ("../up a.wav", "key '../up' is not a relative path"),
    ]:
        scp.write_text(f"u1 {small}/spk1/utt1.wav\n{line}\n")
        refused = run_vired("batch", "--scp", scp, "-o", tmp_path / "refused")
        message = " ".join(refused.stderr.split())
        assert refused.returncode == 2 and words in message, message
        assert "only with --run-pipes" in message or "/" in line
        assert "Traceback" not in message and not (tmp_path / "refused").exists()


def test_an_interrupted_archive_run_leaves_nothing_that_looks_finished(many, tmp_path):
    pytest.importorskip("kaldiio")
    out = tmp_path / "out"
    run = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "vired_tools",
            "batch",
            str(many),
            "-o",
            str(out),
            "--jobs",
            "2",
            "--format",
            "ark",
            "-q",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and run.poll() is None:
        # Matrices in the archive under its temporary name.
        if any(part.stat().st_size > 10**6 for part in out.glob(".feats.*.ark.*.part")):
            break
        time.sleep(0.02)
    os.killpg(run.pid, signal.SIGINT)
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 130, stderr
    assert "Traceback" not in stderr and "interrupted after" in stderr
    # No archive, no index, no temporary file; no record of discarded features.
    assert outputs(out) == ["manifest.jsonl"]
    assert leftovers(out) == [] and manifest(out) == []


# -- Kaldi's conventions --------------------------------------------------------

# Keys whose C byte order differs from the order they are found in and from
# a locale's: "B" < "a" < "a-b" < "a.b" < "a/b" < "a_b" in bytes.
KALDI_KEYS = ["a_b", "a/b", "a.b", "a-b", "a", "B"]


@pytest.fixture
def keyed(tmp_path):
    root = tmp_path / "keyed"
    link_copies(EXAMPLE, [root / f"{key}.wav" for key in KALDI_KEYS])
    return root


@pytest.mark.parametrize("jobs", [1, 3])
def test_the_archive_and_its_index_are_in_c_order_of_keys(keyed, tmp_path, jobs):
    kaldiio = pytest.importorskip("kaldiio")
    out = tmp_path / "ark"
    done = run_vired("batch", keyed, "-o", out, "-q", "--format", "ark", "--jobs", jobs)
    assert done.returncode == 0, done.stderr
    index = (out / "feats.scp").read_text()
    keys = [line.split(" ", 1)[0] for line in index.splitlines()]
    assert (
        keys
        == sorted(KALDI_KEYS, key=lambda k: k.encode())
        == ["B", "a", "a-b", "a.b", "a/b", "a_b"]
    )
    # Each part of the archive holds its matrices in the same order, and
    # the parts follow one another.
    places = [line.split(" ", 1)[1].rsplit(":", 1) for line in index.splitlines()]
    assert [path for path, _ in places] == sorted(path for path, _ in places)
    for part in {path for path, _ in places}:
        offsets = [int(offset) for path, offset in places if path == part]
        assert offsets == sorted(offsets)
    if shutil.which("sort"):
        check = subprocess.run(
            ["sort", "-c", str(out / "feats.scp")],
            env={**os.environ, "LC_ALL": "C"},
            capture_output=True,
        )
        assert check.returncode == 0, check.stderr
    expected = module_result(EXAMPLE)
    for matrix in kaldiio.load_scp(str(out / "feats.scp")).values():
        assert_same(matrix, expected)


def test_utt2spk_is_checked_against_the_keys_before_any_work(keyed, tmp_path):
    utt2spk = tmp_path / "utt2spk"
    lines = [f"{key} spk{k % 2}" for k, key in enumerate(sorted(KALDI_KEYS))]
    utt2spk.write_text("\n".join(lines) + "\n")
    out = tmp_path / "out"
    done = run_vired("batch", keyed, "-o", out, "-q", "--utt2spk", utt2spk)
    assert done.returncode == 0, done.stderr

    for text, words in [
        (
            "\n".join(lines[1:]) + "\nother spk0\n",
            ["1 key has no speaker in it (B)", "1 key is not an input of this run (other)"],
        ),
        ("\n".join(lines) + "\nB spk1\n", ["utterance 'B' is listed twice"]),
        ("B\n", ["'B' is not 'utterance speaker'"]),
    ]:
        utt2spk.write_text(text)
        refused = run_vired("batch", keyed, "-o", tmp_path / "refused", "--utt2spk", utt2spk)
        message = " ".join(refused.stderr.split())
        assert refused.returncode == 2, message
        for word in words:
            assert word in message
        assert "Traceback" not in message and not (tmp_path / "refused").exists()


def test_one_key_names_an_input_everywhere(tmp_path):
    """A file given by itself is keyed as a file found in a folder is, and
    its output is named by that key."""
    given = tmp_path / "take1.dat"
    shutil.copy(EXAMPLE, given)
    out = tmp_path / "out"
    done = run_vired("batch", given, "-o", out, "-q")
    assert done.returncode == 0, done.stderr
    [record] = manifest(out)
    from vired_tools import feature_key

    assert record["key"] == feature_key("take1.dat") == "take1"
    assert record["output"] == str(out / "take1.mfcc.npy")
    assert_same(np.load(out / "take1.mfcc.npy"), module_result(EXAMPLE))


# -- faults ----------------------------------------------------------------------


def test_a_stopped_archive_run_keeps_the_manifest_of_the_archive_kept(many, tmp_path):
    pytest.importorskip("kaldiio")
    out = tmp_path / "out"
    first = run_vired("batch", many, "-o", out, "-q", "--format", "ark", "--jobs", 2)
    assert first.returncode == 0, first.stderr
    names = ["feats.1.ark", "feats.2.ark", "feats.scp", "manifest.jsonl"]
    kept = {name: (out / name).read_bytes() for name in names}
    assert len(manifest(out)) == MANY
    # Every part redone (--force), stopped before the first is in place.
    run = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "vired_tools",
            "batch",
            str(many),
            "-o",
            str(out),
            "--jobs",
            "2",
            "--format",
            "ark",
            "-q",
            "--force",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and run.poll() is None:
        if any(part.stat().st_size > 10**6 for part in out.glob(".feats.*.ark.*.part")):
            break
        time.sleep(0.02)
    run.terminate()
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 143, stderr
    assert "Traceback" not in stderr
    # The discarded features are counted as not done, as the manifest has them.
    assert stdout.startswith(f"vired batch: {MANY} files: 0 done, ")
    assert "went with the unfinished archive" in stderr
    assert {name: (out / name).read_bytes() for name in kept} == kept
    assert leftovers(out) == []


def small_disk(tmp_path, size="1m"):
    """A file system of ``size`` bytes: a tmpfs mounted for the test."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a small file system needs root")
    where = tmp_path / "disk"
    where.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)], capture_output=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.decode().strip()}")
    return where


@pytest.fixture
def forty(tmp_path):
    """40 recordings, whose features take about 2.3 MB."""
    root = tmp_path / "forty"
    root.mkdir()
    link_copies(EXAMPLE, [root / f"u{k:02d}.wav" for k in range(40)])
    return root


@pytest.mark.parametrize("fmt", ["h5", "ark", "npy"])
def test_a_full_disk_is_one_error_exit_1_and_no_temporary_file(forty, tmp_path, fmt):
    if fmt != "npy":
        pytest.importorskip({"h5": "h5py", "ark": "kaldiio"}[fmt])
    disk = small_disk(tmp_path)
    try:
        out = disk / "out"
        done = run_vired("batch", forty, "-o", out, "-q", "--format", fmt, "--jobs", 2)
        assert done.returncode == 1, done.stderr
        assert "Traceback" not in done.stderr and "Exception" not in done.stderr
        assert leftovers(out) == []
        # Whole or absent, and the error said once.
        if (out / "manifest.jsonl").exists():
            manifest(out)
        assert done.stderr.count("cannot write the manifest") <= 1
        if fmt == "npy":
            # Each output is whole or absent, and the outputs that fit are kept.
            written = sorted(out.glob("*.npy"))
            assert 0 < len(written) < 40
            expected = module_result(EXAMPLE)
            for output in written:
                assert_same(np.load(output), expected)
            # Said for the output or for the manifest, whichever met the
            # full disk first.
            assert "No space left on device" in done.stdout + done.stderr
        else:
            [line] = done.stderr.splitlines()
            assert line.endswith(": cannot write the archive: No space left on device"), line
            assert not list(out.glob("feats.*"))
    finally:
        subprocess.run(["umount", str(disk)], check=True)


@pytest.mark.parametrize("space_freed", [False, True])
def test_a_manifest_that_meets_a_full_disk_is_whole_or_absent(tmp_path, space_freed):
    # A write cut short at the disk's end left half a record under the
    # manifest's name once the rest fitted (outputs removed for the same
    # full disk free their space).
    from vired_tools.manifest import ManifestWriter, Record

    disk = small_disk(tmp_path, "64k")
    try:
        filler = disk / "filler"
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"x" * 1024)
            except OSError:
                pass
        os.truncate(filler, filler.stat().st_size - 2 * 4096)
        manifest = disk / "manifest.jsonl"
        writer = ManifestWriter(manifest, disk / ".manifest.jsonl.1.00000000.part")
        written = []
        for k in range(100):
            record = Record(input=f"/c/{k}.wav", key=f"k{k}", output="o" * 500, status="done")
            try:
                writer.write(record)
            except OSError:
                break
            written.append(record.key)
        else:
            pytest.fail("the disk never filled")
        if space_freed:
            filler.unlink()
        try:
            writer.close()
        except OSError:
            pass
        assert sorted(p.name for p in disk.iterdir() if p.name != "filler") in (
            [],
            ["manifest.jsonl"],
        )
        if manifest.exists():
            keys = [json.loads(line)["key"] for line in manifest.read_text().splitlines()]
            assert keys == written[: len(keys)]
    finally:
        subprocess.run(["umount", str(disk)], check=True)


# -- Dask, when the cluster does not answer ----------------------------------------


def dask_missing():
    try:
        import distributed  # noqa: F401
    except ImportError:
        return True
    return False


def test_an_unreachable_scheduler_is_an_error_in_bounded_time(small, tmp_path):
    require(not dask_missing(), "dask.distributed (the [dask] extra)")
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing listens there once closed
    out = tmp_path / "new"
    start = time.monotonic()
    done = run_vired(
        "batch",
        small,
        "-o",
        out,
        "--scheduler",
        f"tcp://127.0.0.1:{port}",
        "--scheduler-timeout",
        "2",
    )
    assert time.monotonic() - start < 60
    assert done.returncode == 1
    assert f"cannot reach the Dask scheduler at tcp://127.0.0.1:{port}" in done.stderr
    assert "Traceback" not in done.stderr
    # Nothing was made before the cluster answered.
    assert not out.exists()


def test_a_scheduler_without_workers_is_an_error_after_the_timeout(small, tmp_path):
    require(not dask_missing(), "dask.distributed (the [dask] extra)")
    from distributed import LocalCluster

    with LocalCluster(
        n_workers=0, processes=False, host="127.0.0.1", protocol="tcp", dashboard_address=None
    ) as cluster:
        out = tmp_path / "new"
        start = time.monotonic()
        done = run_vired(
            "batch",
            small,
            "-o",
            out,
            "--scheduler",
            cluster.scheduler_address,
            "--scheduler-timeout",
            "2",
        )
    assert time.monotonic() - start < 60
    assert done.returncode == 1
    assert "has no workers (waited 2 s)" in done.stderr
    assert "Traceback" not in done.stderr and not out.exists()


@pytest.mark.parametrize(
    "gone, said",
    [
        ("workers", "the Dask cluster has had no workers for 3 s"),
        ("scheduler", "the connection to the Dask scheduler was lost"),
    ],
)
def test_a_cluster_gone_mid_run_leaves_an_honest_manifest_that_resumes(many, tmp_path, gone, said):
    require(not dask_missing(), "dask.distributed (the [dask] extra)")
    from distributed import LocalCluster

    out = tmp_path / "out"
    with LocalCluster(
        n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
    ) as cluster:
        run = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "vired_tools",
                "batch",
                str(many),
                "-o",
                str(out),
                "--scheduler",
                cluster.scheduler_address,
                "--scheduler-timeout",
                "3",
                "-q",
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
        wait_for_records(run, out)
        if gone == "workers":
            # The worker goes for good (its process is killed; none replaces it).
            cluster.scale(0)
        else:
            cluster.close()
        stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 1, stderr
    assert said in stderr
    assert "Traceback" not in stderr
    records = manifest(out)
    done = [r for r in records if r["status"] == "done"]
    assert 3 <= len(done) < MANY
    for record in done:
        assert_same(np.load(record["output"]), module_result(EXAMPLE))
    check_the_next_run_finishes(many, out, len(done))


@pytest.fixture
def peer():
    """A server on the loopback that takes connections and answers each with
    ``reply`` (None: never a byte); gives its address."""
    import socket
    import threading

    servers = []

    def start(reply):
        server = socket.create_server(("127.0.0.1", 0))
        held = []

        def serve():
            while True:
                try:
                    conn, _ = server.accept()
                except OSError:
                    return
                held.append(conn)
                if reply is not None:
                    try:
                        conn.sendall(reply)
                    except OSError:
                        pass

        threading.Thread(target=serve, daemon=True).start()
        servers.append((server, held))
        return f"tcp://127.0.0.1:{server.getsockname()[1]}"

    yield start
    for server, held in servers:
        server.close()
        for conn in held:
            conn.close()


@pytest.mark.parametrize(
    "reply, address, status, said",
    [
        # Takes the connection and never answers: the client's own start
        # would wait for ever.
        (None, None, 1, "no answer within 2 s"),
        # Another protocol: its bytes read as a frame length of exabytes.
        (
            b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" * 4,
            None,
            1,
            "does not answer as a Dask scheduler",
        ),
        (None, "tls://127.0.0.1:8786", 2, "needs the client's certificates"),
        (None, "tcp://127.0.0.1:99999", 2, "port 99999 is not between 1 and 65535"),
        (None, "", 2, "give the scheduler's address"),
    ],
)
def test_a_scheduler_address_that_is_none_is_one_line_in_bounded_time(
    small, tmp_path, peer, reply, address, status, said
):
    require(not dask_missing(), "dask.distributed (the [dask] extra)")
    if address is None:
        address = peer(reply)
    out = tmp_path / "new"
    start = time.monotonic()
    done = run_vired(
        "batch", small, "-o", out, "--scheduler", address, "--scheduler-timeout", "2", "-q"
    )
    assert time.monotonic() - start < 30
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr
    assert said in done.stderr.splitlines()[0], done.stderr
    # Nothing was made, nor analysed here instead.
    assert not out.exists()


def test_every_worker_gone_with_results_unfetched_fails_within_the_timeout(many, tmp_path):
    # The client still calls finished the tasks whose results went with the
    # workers; each fetch of one waited the whole timeout, and each such
    # task counted as work done, so the run took a timeout per task lost,
    # and did not end while they came. Results wait on the workers when the
    # parent is slower than they are: an archive's, written by the parent
    # (HDF5's most of all), and large.
    require(not dask_missing(), "dask.distributed (the [dask] extra)")
    pytest.importorskip("h5py")
    from distributed import LocalCluster

    out = tmp_path / "out"
    with LocalCluster(
        n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
    ) as cluster:
        run = batch_process(
            many,
            out,
            "--scheduler",
            cluster.scheduler_address,
            "-q",
            "--scheduler-timeout",
            2,
            "--format",
            "h5",
        )
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and run.poll() is None:
            held = [t for t in list(cluster.scheduler.tasks.values()) if t.state == "memory"]
            if len(held) >= 20:
                break
            time.sleep(0.005)
        else:
            pytest.skip("the run ended before results were held on the worker")
        cluster.scale(0)
        gone = time.monotonic()
        stdout, stderr = run.communicate(timeout=120)
        took = time.monotonic() - gone
    assert run.returncode == 1, stderr
    assert "Traceback" not in stderr and "never retrieved" not in stderr
    assert "the Dask cluster has had no workers for 2 s" in stderr
    # The fetch under way when the worker went (2 s), then the timeout.
    assert took < 10, took
    assert leftovers(out) == []


def test_a_worker_killed_mid_output_leaves_no_temporary_file(many, tmp_path):
    # The worker's temporary output is its own to remove, and a worker
    # killed cannot; Dask runs its task again elsewhere and the run ends
    # well, so the run removes what its workers left.
    require(not dask_missing(), "dask.distributed (the [dask] extra)")
    from distributed import LocalCluster

    out = tmp_path / "out"
    with LocalCluster(
        n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
    ) as cluster:
        run = batch_process(
            many, out, "--scheduler", cluster.scheduler_address, "-q", "--scheduler-timeout", 30
        )
        killed = None
        deadline = time.monotonic() + 120
        while killed is None and time.monotonic() < deadline and run.poll() is None:
            for part in out.glob(".f*.part") if out.exists() else []:
                pid = int(part.name.split(".")[-3])
                os.kill(pid, signal.SIGSTOP)
                if part.exists():
                    # Caught halfway through: it stays when the worker goes.
                    os.kill(pid, signal.SIGKILL)
                    killed = part
                    break
                os.kill(pid, signal.SIGCONT)
            time.sleep(0.001)
        stdout, stderr = run.communicate(timeout=120)
    if killed is None:
        pytest.skip("no worker was caught halfway through an output")
    assert run.returncode == 0, stderr
    assert f"{MANY} done" in stdout
    assert leftovers(out) == []


ABANDONED_FETCH = """
import asyncio, gc, sys, time
from distributed import LocalCluster
from distributed.client import AllExit
from vired_tools.cli import batch_dask


async def gone():
    raise AllExit()


def main():
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False, host="127.0.0.1",
                      protocol="tcp", dashboard_address=None) as cluster:
        client = batch_dask.connect(cluster.scheduler_address, 10)
        loop = client.loop.asyncio_loop

        def orphan():
            # What a fetch given up on leaves: a task of the client's that
            # ends in an exception no one reads.
            loop.create_task(gone())

        loop.call_soon_threadsafe(orphan)
        time.sleep(0.5)
        loop.call_soon_threadsafe(gc.collect)
        time.sleep(0.5)
        client.close()
    print("done")


if __name__ == "__main__":
    main()
"""


def test_the_exceptions_of_fetches_given_up_on_are_not_printed(tmp_path):
    require(not dask_missing(), "dask.distributed (the [dask] extra)")
    done = run_script(tmp_path, ABANDONED_FETCH)
    assert done.returncode == 0 and done.stdout == "done\n", done.stderr
    assert "never retrieved" not in done.stderr and "AllExit" not in done.stderr, done.stderr


GONE_BEFORE_THE_FETCH = """
import sys, time
from pathlib import Path
from distributed import Client, Future, LocalCluster
from vired_tools.cli import batch_dask
from vired_tools.cli.batch_jobs import Job
from vired_tools.cli.errors import CliError
from vired_tools.cli.params import AnalysisOptions, ChannelChoice


def main():
    source, out = Path(sys.argv[1]), Path(sys.argv[2])
    jobs = [
        Job(str(source), str(out / f"f{k:02d}.mfcc.npy"), "npy", source.stat().st_size,
            AnalysisOptions(), ChannelChoice(), key=f"f{k:02d}")
        for k in range(4)
    ]
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster:
        client = Client(cluster)  # the runner closes it
        real = Future.result

        def result(self, timeout=None):
            # The worker that holds the task's result goes before it is fetched.
            if client.nthreads():
                cluster.scale(0)
                while client.nthreads():
                    time.sleep(0.05)
            return real(self, timeout=timeout)

        Future.result = result
        started = time.monotonic()
        try:
            batch_dask.run_on_cluster(client, jobs, print, False, 2)
        except CliError as e:
            print("failed", round(time.monotonic() - started), e.message)


if __name__ == "__main__":
    main()
"""


def test_a_worker_gone_before_its_result_is_fetched_fails_in_time(tmp_path):
    # Dask runs the task again when the worker that holds its result is
    # gone, and with no worker left a fetch without a bound would wait for
    # ever: the run ends within the timeout, as for any other task not done.
    require(not dask_missing(), "dask.distributed (the [dask] extra)")
    out = tmp_path / "out"
    out.mkdir()
    done = run_script(tmp_path, GONE_BEFORE_THE_FETCH, EXAMPLE, out)
    assert done.returncode == 0, done.stderr
    said = done.stdout.splitlines()[-1]
    assert said.startswith("failed ") and "no workers for 2 s" in said, done.stdout
    assert int(said.split()[1]) <= 30, said


# -- the command's start ---------------------------------------------------------


LATE_STOP = """
import atexit, os, signal


def stop():
    # What the interpreter's shutdown does once the exit handlers have run:
    # the signals' default actions back; then a SIGTERM comes.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)


# Registered first, so run last.
atexit.register(stop)
"""


@pytest.mark.parametrize("command", ["single", "batch"])
def test_a_stop_while_the_command_shuts_down_keeps_its_status(small, tmp_path, command):
    site = tmp_path / "site"
    site.mkdir()
    (site / "usercustomize.py").write_text(LATE_STOP)
    (site / "sitecustomize.py").write_text("import usercustomize  # noqa: F401\n")
    env = dict(
        os.environ, PYTHONPATH=os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")])
    )
    source = small / "spk1" / "utt1.wav"
    if command == "single":
        args = [source, "-o", tmp_path / "one.npy", "-q"]
    else:
        args = ["batch", small / "spk1", "-o", tmp_path / "out", "-q"]
    done = run_vired(*args, env=env)
    # Not ended by the signal: the work was done, its status settled.
    assert done.returncode == 0, (done.returncode, done.stderr)


@pytest.mark.parametrize(
    "orig_argv, argv, command",
    [
        (["python3", "-m", "vired_tools", "batch", "x"], ["/p/vired_tools/__main__.py"], True),
        (["python3", "-m", "vired_tools.cli.main"], ["/p/main.py"], True),
        (["python3", "-m", "pytest", "tests"], ["/p/pytest/__main__.py"], False),
        (["python3", "/usr/bin/vired", "batch"], ["/usr/bin/vired", "batch"], True),
        (["python3", "-c", "import vired_tools"], ["-c"], False),
        (["python3", "analysis.py"], ["analysis.py"], False),
    ],
)
def test_blas_threads_are_set_for_the_command_only(monkeypatch, orig_argv, argv, command):
    from vired_tools import _command

    monkeypatch.setattr(sys, "orig_argv", orig_argv, raising=False)
    monkeypatch.setattr(sys, "argv", argv)
    assert _command.is_the_command() is command
    for name in _command.SINGLE_THREADED:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OMP_NUM_THREADS", "3")
    _command.single_threaded_libraries()
    assert os.environ["OPENBLAS_NUM_THREADS"] == "1"
    assert os.environ["OMP_NUM_THREADS"] == "3"  # the user's choice stays
