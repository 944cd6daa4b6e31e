"""Shared by every layer's tests: the helper modules beside this file on the
import path, and the fixtures several layers use."""

import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

# capi (the C ABI through ctypes), model (the arithmetic written out),
# wavefile (WAVE bytes field by field) and support live here; the tests live
# in one folder per layer below.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from support import EXAMPLE  # noqa: E402


@pytest.fixture
def speech(tmp_path):
    """The bundled example (mono, 16-bit, 16 kHz), copied where outputs may go."""
    return Path(shutil.copy(EXAMPLE, tmp_path / "speech.wav"))


@pytest.fixture
def rng():
    """A seeded generator: a failure repeats."""
    return np.random.default_rng(20261221)
