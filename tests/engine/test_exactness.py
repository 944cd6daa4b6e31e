"""The same bits everywhere: results that do not depend on the C library.

The engine fixes every operation it performs, and its elementary functions
(log, log10, 10^x, sin, cos, pow) are its own and correctly rounded. So
nothing that glibc chooses at load time by the processor's features (its
FMA and AVX2 builds of libm, which GLIBC_TUNABLES can hide, as a CPU without
them or a virtual machine that masks them would) may move a bit, and neither
may the engine's own choice of kernels and of its functions' build
(VIRED_KERNELS=sse2: the baseline kernels and the functions without fused
multiply-add).

These tests compute the equality core (MFCC and fbank over several signals
and setups, and both Kaldi kinds) in subprocesses under each setting and
compare every value with the same core computed here; and they compare the
module with the independent model, whose functions come from mpmath, on long
noise and on speech.
"""

import io
import os
import platform
import re
import subprocess
import sys
from pathlib import Path

import model
import numpy as np
import pytest
from support import ROOT

import vired

# The signals and setups of the equality core, built the same way in this
# process and in the subprocess (the source is executed in both).
CORE = r"""
import numpy as np
import soundfile
import vired
from vired_tools import kaldi

def core_results(signals_path):
    # The signals come from one file that the parent wrote: NumPy's own sin,
    # which makes the tone and the chirp, is the C library's and would move
    # with the setting under test.
    with np.load(signals_path) as archive:
        signals = {key: archive[key] for key in archive.files}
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
    # The log filter energies and both Kaldi kinds (the povey window's pow,
    # the Kaldi mel scale's log, the DCT's and lifter's cos and sin).
    from vired_tools import fbank
    for sname in ("speech", "noise", "chirp"):
        out[sname + " @ fbank"] = fbank(signals[sname], 16000).fbank
        out[sname + " @ kaldi fbank"] = kaldi.fbank(signals[sname], 16000, dither=0.0)
        out[sname + " @ kaldi mfcc"] = kaldi.mfcc(signals[sname], 16000, dither=0.0)
        out[sname + " @ kaldi hamming"] = kaldi.mfcc(
            signals[sname], 16000, dither=0.0, window_type="hamming", num_ceps=20, cepstral_lifter=0.0)
    return out
"""

CHILD = (
    CORE
    + r"""
import sys
results = core_results(sys.argv[2])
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


def write_signals(path):
    import soundfile

    rng = np.random.default_rng(20261221)
    speech = soundfile.read(str(SPEECH), dtype="float64")[0]
    t = np.arange(48000) / 16000.0
    np.savez(
        path,
        **{
            "speech": speech,
            "noise": 0.1 * rng.standard_normal(48000),
            "quiet noise": 1e-4 * rng.standard_normal(48000),
            "sine 440 Hz": 0.5 * np.sin(2 * np.pi * 440 * t),
            "chirp": 0.5 * np.sin(2 * np.pi * (100 + 2000 * t) * t),
            "subnormal": np.full(8000, 5e-324) * rng.integers(-3, 4, 8000),
            "tail": speech[: 400 * 7 + 123],
        },
    )


def core_here(signals):
    namespace = {}
    exec(compile(CORE, "<equality core>", "exec"), namespace)
    return namespace["core_results"](str(signals))


def core_in_subprocess(env_update, signals):
    env = dict(os.environ)
    env.pop("GLIBC_TUNABLES", None)
    env.pop("VIRED_KERNELS", None)
    env.update(env_update)
    # The child must load this very build of the module and the package.
    import vired_tools

    paths = [
        str(Path(vired.__file__).resolve().parent),
        str(Path(vired_tools.__file__).resolve().parent.parent),
    ]
    env["PYTHONPATH"] = os.pathsep.join(paths + env.get("PYTHONPATH", "").split(os.pathsep))
    done = subprocess.run(
        [sys.executable, "-c", "import io\n" + CHILD, str(SPEECH), str(signals)],
        env=env,
        capture_output=True,
        timeout=300,
        check=False,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    with np.load(io.BytesIO(done.stdout)) as archive:
        return {key: archive[key] for key in archive.files}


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
def signals(tmp_path_factory):
    if not SPEECH.exists():
        pytest.skip(f"{SPEECH} is missing")
    path = tmp_path_factory.mktemp("exactness") / "signals.npz"
    write_signals(path)
    return path


@pytest.fixture(scope="module")
def reference(signals):
    return core_here(signals)


def moved_values(reference, other):
    where = []
    values = 0
    for key, a in reference.items():
        b = other[key]
        assert a.shape == b.shape, key
        values += a.size
        differ = (a != b) & ~(np.isnan(a) & np.isnan(b))
        if differ.any():
            where.append(f"{key}: {int(differ.sum())} of {a.size} values")
    return values, where


def assert_roads_agree(results):
    data = results["speech @ 16 kHz speech"]
    for key in ("road: compute_from_file", "road: vired_tools.mfcc int16"):
        assert np.array_equal(results[key], data), key


def setting(name):
    """The environment for one machine variant, or a reason to skip it."""
    if name == "as is":
        return {}
    if name == "VIRED_KERNELS=sse2":
        return {"VIRED_KERNELS": "sse2"}
    hidden = name.split("+")
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("glibc's libm variants by FMA and AVX2 exist on x86-64 only")
    if glibc_version() is None:
        pytest.skip("not glibc: GLIBC_TUNABLES does not apply")
    missing = [f for f in hidden if f.lower() not in cpu_flags()]
    if missing:
        pytest.skip(f"this CPU has no {', '.join(missing)}: nothing to hide")
    names = feature_names()
    return {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=" + ",".join("-" + names[f] for f in hidden)}


@pytest.mark.parametrize("variant", ["as is", "FMA", "AVX2+FMA", "VIRED_KERNELS=sse2"])
def test_no_bit_moves_with_the_c_librarys_or_the_engines_dispatch(reference, signals, variant):
    other = core_in_subprocess(setting(variant), signals)
    assert_roads_agree(other)
    values, where = moved_values(reference, other)
    assert values > 60000
    assert where == [], where


def test_the_module_equals_the_correctly_rounded_model_on_long_noise_and_speech():
    # 30 s of noise at 8 kHz (3,000 frames, 120,000 logs of filter energies)
    # and the speech example, against the model with mpmath's functions.
    import soundfile

    rng = np.random.default_rng(26)
    noise = rng.standard_normal(8000 * 30)
    speech = soundfile.read(str(SPEECH), dtype="float64")[0]
    for samples, params in (
        (noise, (8000, 40, 13, 256, 0.0, 4000.0, 0.97, 0.025, 0.010)),
        (speech, (16000, 40, 13, 512, 133.3333, 6855.4976, 0.97, 0.025, 0.010)),
    ):
        got = vired.compute_from_data(samples, *params)[0]
        want = np.array(model.compute_mfcc(samples.tolist(), *params)).reshape(got.shape)
        assert np.array_equal(got.view(np.uint64), want.view(np.uint64))
