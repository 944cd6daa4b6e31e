"""Speech for the Whisper tests: espeak-ng utterances at 16 kHz (skipped
without espeak-ng) and the bundled recording."""

import io
import os
import shutil
import subprocess

import numpy as np
import pytest
import soundfile
import soxr
from support import EXAMPLE

UTTERANCES = [
    ("en-us", "The quick brown fox jumps over the lazy dog."),
    ("en-gb", "Please call Stella and ask her to bring these things with her from the store."),
    ("en-us+f3", "Seven hundred and twenty one people were counted this morning."),
]


def espeak(voice: str, text: str) -> np.ndarray:
    """An utterance, resampled to 16 kHz, float64 in [-1, 1]."""
    if shutil.which("espeak-ng") is None:
        pytest.skip("espeak-ng is not installed")
    # Not under the sanitizers' preloaded runtime, where espeak-ng hangs:
    # it is a source of speech here, not under test.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    wav = subprocess.run(
        ["espeak-ng", "-v", voice, "--stdout", text],
        capture_output=True,
        check=True,
        env=env,
        timeout=120,
    ).stdout
    samples, rate = soundfile.read(io.BytesIO(wav), dtype="float64")
    return soxr.resample(samples, rate, 16000)


def recording() -> np.ndarray:
    samples, rate = soundfile.read(str(EXAMPLE), dtype="float64")
    assert rate == 16000
    return samples
