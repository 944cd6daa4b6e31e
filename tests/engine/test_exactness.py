"""How far "the same bits" reaches: glibc's CPU dispatch of its libm.

The engine fixes every operation it performs, but takes log, log10, sin, cos
and pow from the C library. glibc picks among builds of some of them at load
time by the processor's features (on x86-64, variants built for FMA and
AVX2). Hiding a feature from glibc with GLIBC_TUNABLES makes it take another
variant, as a CPU without FMA, or a virtual machine that masks it, would.

These tests compute fixed signals in a subprocess under such a setting and
count the values that move against the same signals computed here, under the
default choice. Moving is not a failure: the count is printed, and the test
checks that the guarantees page states this dependence. What must hold is
that the same setting gives the same bits, run after run.
"""

import os
import platform
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from support import ROOT

import vired

GUARANTEES = ROOT / "docs" / "guarantees.md"

# The signals and setups of the equality core, built the same way in this
# process and in the subprocess (the source is executed in both).
CORE = r"""
import numpy as np
import soundfile
import vired

def core_results(speech_path):
    rng = np.random.default_rng(20261221)
    speech = soundfile.read(speech_path, dtype="float64")[0]
    t = np.arange(48000) / 16000.0
    signals = {
        "speech": speech,
        "noise": 0.1 * rng.standard_normal(48000),
        "quiet noise": 1e-4 * rng.standard_normal(48000),
        "sine 440 Hz": 0.5 * np.sin(2 * np.pi * 440 * t),
        "chirp": 0.5 * np.sin(2 * np.pi * (100 + 2000 * t) * t),
        "subnormal": np.full(8000, 5e-324) * rng.integers(-3, 4, 8000),
        "tail": speech[: 400 * 7 + 123],
    }
    setups = {
        "16 kHz speech": (16000, 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010),
        "16 kHz band": (16000, 40, 13, 512, 133.3333, 6855.4976, 0.97, 0.025, 0.010),
        "8 kHz": (8000, 23, 13, 256, 20.0, 3800.0, 0.97, 0.025, 0.010),
        "44.1 kHz": (44100, 26, 20, 2048, 0.0, 22050.0, 0.95, 0.025, 0.010),
    }
    out = {}
    for sname, samples in signals.items():
        for pname, params in setups.items():
            out[sname + " @ " + pname] = vired.compute_from_data(samples, *params)[0]
    return out
"""

CHILD = (
    CORE
    + r"""
import io, sys
results = core_results(sys.argv[1])
# The other roads to the engine, under the same setting: the module's own
# file reader and vired_tools' engine over the file's 16-bit samples.
import vired_tools
params = (40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)
results["road: compute_from_file"] = vired.compute_from_file(sys.argv[1], *params)[0]
pcm, _ = soundfile.read(sys.argv[1], dtype="int16")
results["road: vired_tools.mfcc int16"] = vired_tools.mfcc(pcm, 16000).mfccs
buffer = io.BytesIO()
np.savez(buffer, **results)
sys.stdout.buffer.write(buffer.getvalue())
"""
)

SPEECH = ROOT / "examples" / "speech.wav"


def core_here():
    namespace = {}
    exec(compile(CORE, "<equality core>", "exec"), namespace)
    return namespace["core_results"](str(SPEECH))


def core_in_subprocess(tunables):
    env = dict(os.environ)
    env.pop("GLIBC_TUNABLES", None)
    if tunables:
        env["GLIBC_TUNABLES"] = tunables
    # The child must load this very module build.
    env["PYTHONPATH"] = os.pathsep.join(
        [str(Path(vired.__file__).resolve().parent)] + env.get("PYTHONPATH", "").split(os.pathsep)
    )
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(SPEECH)],
        env=env,
        capture_output=True,
        timeout=300,
        check=False,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    import io

    with np.load(io.BytesIO(done.stdout)) as archive:
        return {key: archive[key] for key in archive.files}


def ulp_distance(a, b):
    """Distance in units in the last place, counting across zero."""

    def ordered(x):
        bits = x.view(np.int64)
        return np.where(bits < 0, np.int64(-0x8000000000000000) - bits, bits)

    return np.abs(ordered(a) - ordered(b))


def glibc_version():
    name, version = platform.libc_ver()
    if name != "glibc" or not version:
        return None
    return tuple(int(part) for part in version.split(".")[:2])


def cpu_flags():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    match = re.search(r"^flags\s*:\s*(.*)$", text, re.MULTILINE)
    return set(match.group(1).split()) if match else set()


def feature_names():
    """glibc's names for the features its x86-64 libm dispatches on: since
    glibc 2.33 the CPUID names, before that the *_Usable ones."""
    version = glibc_version()
    if version is not None and version < (2, 33):
        return {"FMA": "FMA_Usable", "AVX2": "AVX2_Usable"}
    return {"FMA": "FMA", "AVX2": "AVX2"}


@pytest.fixture(scope="module")
def reference():
    if not SPEECH.exists():
        pytest.skip(f"{SPEECH} is missing")
    return core_here()


def compare(reference, other):
    values = moved = rows = worst = 0
    largest = 0.0
    where = []
    for key, a in reference.items():
        b = other[key]
        assert a.shape == b.shape, key
        differ = (a != b) & ~(np.isnan(a) & np.isnan(b))
        values += a.size
        if differ.any():
            moved += int(differ.sum())
            rows += int(differ.any(axis=1).sum())
            distance = int(ulp_distance(a[differ], b[differ]).max())
            worst = max(worst, distance)
            absolute = float(np.max(np.abs(a[differ] - b[differ])))
            largest = max(largest, absolute)
            where.append(
                f"{key}: {int(differ.sum())} values, up to {distance} ulp "
                f"(largest difference {absolute:.3g})"
            )
    return values, moved, rows, worst, largest, where


def assert_roads_agree(results):
    """Whatever variant glibc took, every road gives the array entry's bits."""
    data = results["speech @ 16 kHz speech"]
    for key in ("road: compute_from_file", "road: vired_tools.mfcc int16"):
        assert np.array_equal(results[key], data), key


def test_the_same_setting_gives_the_same_bits(reference):
    other = core_in_subprocess(None)
    assert_roads_agree(other)
    values, moved, _, _, _, where = compare(reference, other)
    assert moved == 0, where
    assert values > 50000


@pytest.mark.parametrize(
    "hidden", [["FMA"], ["AVX2"], ["FMA", "AVX2"]], ids=lambda h: "-" + ",-".join(h)
)
def test_values_that_move_when_glibc_dispatches_otherwise(reference, hidden):
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("glibc's libm variants by FMA and AVX2 exist on x86-64 only")
    if glibc_version() is None:
        pytest.skip("not glibc: GLIBC_TUNABLES does not apply")
    missing = [f for f in hidden if f.lower() not in cpu_flags()]
    if missing:
        pytest.skip(f"this CPU has no {', '.join(missing)}: nothing to hide")
    names = feature_names()
    tunables = "glibc.cpu.hwcaps=" + ",".join("-" + names[f] for f in hidden)
    other = core_in_subprocess(tunables)
    assert_roads_agree(other)
    values, moved, rows, worst, largest, where = compare(reference, other)
    glibc = ".".join(map(str, glibc_version()))
    print(
        f"\nGLIBC_TUNABLES={tunables} (glibc {glibc}): {moved} of {values} MFCC values "
        f"moved, in {rows} frames, by up to {worst} ulp (largest difference {largest:.3g})"
    )
    for line in where:
        print("  " + line)
    # Either count is a true statement about this machine; the page must say
    # that such moves exist and why.
    text = GUARANTEES.read_text(encoding="utf-8")
    assert "CPU dispatch" in text and "GLIBC_TUNABLES" in text and "FMA" in text


def test_the_guarantee_names_what_the_bits_depend_on():
    text = " ".join(GUARANTEES.read_text(encoding="utf-8").split())
    for needed in (
        "C library's build",
        "CPU dispatch",
        "FMA",
        "s390x",
        "glibc 2.36",
        "correctly rounded",
    ):
        assert needed in text, needed
    readme = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    # The claim that was wider than the facts.
    assert "wherever the same C math library runs" not in readme
    assert "wherever the same C math library runs" not in text
