"""What the tests of every layer share: the bundled example, the speech
defaults, and helpers that run the command and the tools real users run."""

import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from wavefile import container_bytes, wave_bytes

import vired

# The repository (or, for a wheel's test run, the folder holding tests/ and examples/).
ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "speech.wav"

# The command's defaults, in the module's argument order, for a 16 kHz file.
DEFAULTS = (40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)

WAVE_FORMAT_EXTENSIBLE = 0xFFFE
GUID_TAIL = bytes.fromhex("000000001000800000aa00389b71")


def run_vired(*args, cwd=None, env=None):
    """``python -m vired_tools ARGS``, as the ``vired`` console script runs it."""
    return subprocess.run(
        [sys.executable, "-m", "vired_tools", *map(str, args)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def link_copies(source, paths):
    """The file at ``source`` at each of ``paths``: one copy beside the first,
    hard links to it for the rest (a copy where links cannot be made). Links
    to the test's own copy, not to the bundled file, whose link count runs
    into the file system's limit when several runs keep many at once."""
    paths = [Path(p) for p in paths]
    first = paths[0]
    first.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source, first)
    for path in paths[1:]:
        path.parent.mkdir(parents=True, exist_ok=True)
        try:
            os.link(first, path)
        except OSError:
            shutil.copyfile(first, path)


def require(available, what):
    """Skip a test whose tool is missing, except on CI, which must have it."""
    if available:
        return
    if os.environ.get("CI"):
        pytest.fail(f"{what} is not installed; CI must install it")
    pytest.skip(f"{what} is not installed")


def sox(*args):
    """sox without dither, which would add noise to every gain change."""
    require(shutil.which("sox"), "sox")
    subprocess.run(["sox", "-D", *map(str, args)], check=True, capture_output=True)


def extensible(bits, samples, sub_format=1, channels=1, **fields):
    """An EXTENSIBLE file: wBitsPerSample is the container, the valid bits
    and the sub-format GUID follow."""
    extra = struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", sub_format) + GUID_TAIL
    return wave_bytes(
        samples,
        audio_format=WAVE_FORMAT_EXTENSIBLE,
        channels=channels,
        bits=8 * container_bytes(bits),
        fmt_extra=extra,
        **fields,
    )


def load(path):
    if path.suffix == ".npy":
        return np.load(path)
    return np.loadtxt(path, delimiter="," if path.suffix == ".csv" else None, ndmin=2)


def module_result(path, params=DEFAULTS):
    return vired.compute_from_file(str(path), *params)[0]


def assert_same(actual, expected):
    assert actual.dtype == np.float64 and actual.shape == expected.shape
    assert np.array_equal(actual, expected)
