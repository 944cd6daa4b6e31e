"""``vired batch`` stopped at random moments, many times, with every core busy:
no run may hang, leave a partial or temporary file, print a traceback, keep
a worker alive, or leave a manifest that claims what is not there.

The number of runs comes from VIRED_STRESS_RUNS (default 24, which CI runs in
about a minute); the number of processes that keep the cores busy from
VIRED_STRESS_LOAD (default: one per core). Run it alone with
``pytest -m stress``; a longer run prints its counts with ``-s``.
"""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from support import EXAMPLE, link_copies, run_vired
from wavefile import write

pytestmark = pytest.mark.stress

RUNS = int(os.environ.get("VIRED_STRESS_RUNS", "24"))
LOAD = int(os.environ.get("VIRED_STRESS_LOAD", str(os.cpu_count() or 1)))
FILES = 120
# A run that takes longer than this has hung: a whole run takes about a second.
HANG_SECONDS = 60

# What a signal sent at a random moment does: (signal, to the whole group).
STOPS = [
    None,
    (signal.SIGINT, True),
    (signal.SIGTERM, False),
    (signal.SIGTERM, True),
    (signal.SIGKILL, False),
]
STATUS = {None: {0, 1}, signal.SIGINT: {130}, signal.SIGTERM: {143}, signal.SIGKILL: {-9}}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Recordings the engine reads, some libsndfile decodes, one that fails."""
    root = tmp_path_factory.mktemp("stress") / "corpus"
    root.mkdir()
    link_copies(EXAMPLE, [root / f"u{k:03d}.wav" for k in range(FILES)])
    flac = shutil.which("flac")
    if flac:
        for k in range(3):
            subprocess.run([flac, "-s", "-o", str(root / f"f{k}.flac"), str(EXAMPLE)], check=True)
    write(root, "broken.wav", b"RIFF\x10\x00\x00\x00WAVEjunkjunkjunk")
    return root


@pytest.fixture(scope="module")
def reference(corpus, tmp_path_factory):
    """Every output, as a run that nothing stops writes it."""
    out = tmp_path_factory.mktemp("reference")
    done = run_vired("batch", corpus, "-o", out, "-q")
    assert done.returncode == 1, done.stderr  # the broken file
    return {p.name: p.read_bytes() for p in out.glob("*.npy")}


@pytest.fixture
def busy_cores():
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(LOAD)]
    yield
    for burner in burners:
        burner.kill()
    for burner in burners:
        burner.wait()


def in_group(pgid):
    """Processes still alive in the session a run started."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            found.append(int(stat.parent.name))
    return found


def temporaries(out):
    return [p for p in out.rglob("*.part")] if out.exists() else []


def records(out):
    path = out / "manifest.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


# A frame of vired's in a traceback, and the source line under it.
VIRED_FRAME = re.compile(r'File "[^"]*vired_tools/([^"]+)", line \d+, in [^\n]*\n([^\n]*)')


def before_the_guard(stderr):
    """Whether a traceback holds no vired code but the package's first
    import, the command's start-up guard, before it takes the signals: a
    Ctrl-C there is the interpreter's, as in site or runpy."""
    return all(
        path == "_command.py" or (path == "__init__.py" and "vired_tools._command" in source)
        for path, source in VIRED_FRAME.findall(stderr)
    )


def check_outputs(out, reference, problems, what):
    """Every output is whole, and every 'done' record names one."""
    for output in out.glob("*.npy"):
        if output.read_bytes() != reference[output.name]:
            problems.append(f"{what}: {output.name} is not the whole output")
    for record in records(out):
        if record["status"] == "done" and record["output"].endswith(".npy"):
            name = Path(record["output"]).name
            if not Path(record["output"]).exists():
                problems.append(f"{what}: the manifest claims {name}, which is missing")


def test_random_stops_under_load(corpus, reference, tmp_path, busy_cores):
    rng = random.Random(int(os.environ.get("VIRED_STRESS_SEED", "20")))
    counts = {
        "runs": 0,
        "hangs": 0,
        "partial": 0,
        "temporary": 0,
        "tracebacks": 0,
        "stragglers": 0,
        "wrong status": 0,
        "reruns": 0,
        "stopped": 0,
        "before vired": 0,
    }
    problems = []
    for run_number in range(RUNS):
        out = tmp_path / f"out{run_number % 4}"
        if rng.random() < 0.3:
            shutil.rmtree(out, ignore_errors=True)
        runner = rng.choice(["threads", "processes"])
        jobs = rng.choice([1, 2, 4])
        stop = rng.choice(STOPS)
        what = f"run {run_number} ({runner}, --jobs {jobs}, {stop})"
        counts["runs"] += 1
        run = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "vired_tools",
                "batch",
                str(corpus),
                "-o",
                str(out),
                "-q",
                "--jobs",
                str(jobs),
                "--runner",
                runner,
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
        if stop is not None:
            time.sleep(rng.uniform(0.0, 1.5))
            try:
                (os.killpg if stop[1] else os.kill)(run.pid, stop[0])
            except ProcessLookupError:
                pass
        try:
            stdout, stderr = run.communicate(timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            counts["hangs"] += 1
            problems.append(f"{what}: hung")
            os.killpg(run.pid, signal.SIGKILL)
            run.communicate()
            continue
        deadline = time.monotonic() + 10
        while in_group(run.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if in_group(run.pid):
            counts["stragglers"] += 1
            problems.append(f"{what}: processes outlived it: {in_group(run.pid)}")
            os.killpg(run.pid, signal.SIGKILL)
        signum = None if stop is None else stop[0]
        # Stopped in the interpreter's own start (site, .pth files, finding
        # the module to run, the package's first import until the command's
        # guard takes the signals), before any of vired's code could take
        # the signal: nothing was written. SIGTERM kills it silently; a Ctrl-C
        # there is a KeyboardInterrupt that every Python program prints,
        # after which the interpreter ends by the signal itself (or with
        # status 1 where site's own handler caught it).
        before_vired = (
            signum is not None
            and not stdout
            and before_the_guard(stderr)
            and (
                (run.returncode == -signum and (not stderr or "KeyboardInterrupt" in stderr))
                or (signum == signal.SIGINT and run.returncode == 1)
            )
        )
        if before_vired:
            counts["before vired"] += 1
        elif run.returncode in STATUS[signum] - {0, 1}:
            counts["stopped"] += 1
        elif run.returncode not in STATUS[signum] | {0, 1}:
            counts["wrong status"] += 1
            problems.append(f"{what}: exit status {run.returncode}: {stderr[-1500:]}")
        if "Traceback" in stderr and not before_vired:
            counts["tracebacks"] += 1
            problems.append(f"{what}: {stderr[-1500:]}")
        before = len(problems)
        check_outputs(out, reference, problems, what)
        counts["partial"] += len(problems) - before
        if signum != signal.SIGKILL and temporaries(out):
            counts["temporary"] += 1
            problems.append(f"{what}: left {temporaries(out)}")
        # Stopped once the run had begun (before, it ends at once, quietly,
        # having written nothing): the summary counts what the manifest holds.
        if signum in (signal.SIGINT, signal.SIGTERM) and run.returncode == 128 + signum and stdout:
            done = sum(1 for r in records(out) if r["status"] == "done")
            total = sum(1 for _ in corpus.iterdir())
            if not stdout.startswith(f"vired batch: {total} files: {done} done"):
                problems.append(
                    f"{what}: the summary {stdout.splitlines()[:1]} does not "
                    f"count the {done} done in the manifest"
                )
        if signum == signal.SIGKILL or rng.random() < 0.25:
            # The next run cleans up and finishes the work.
            counts["reruns"] += 1
            again = run_vired("batch", corpus, "-o", out, "-q", "--jobs", str(jobs))
            if again.returncode != 1 or "Traceback" in again.stderr or temporaries(out):
                problems.append(f"{what}: the next run: {again.returncode} {again.stderr}")
            written = {p.name for p in out.glob("*.npy")}
            if written != set(reference):
                problems.append(f"{what}: the next run left {len(written)} outputs")
            check_outputs(out, reference, problems, what + ", next run")
    print(f"\nstress: {counts}")
    assert not problems, "\n".join(problems[:20])
