"""The ``vired`` command, run as a user runs it: in a subprocess.

What it writes is compared bit for bit with what the module returns for the
same file and parameters; what it refuses is checked for its message, its exit
status and the absence of a traceback.
"""

import os
import shutil
import struct
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
import pytest

import vired
from wavefile import container_bytes, pcm, wave_bytes, write

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "speech.wav"

# The command's defaults, in the module's argument order, for a 16 kHz file.
DEFAULTS = (40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)

WAVE_FORMAT_EXTENSIBLE = 0xFFFE
GUID_TAIL = bytes.fromhex("000000001000800000aa00389b71")


def run_vired(*args, cwd=None, env=None):
    """``python -m vired_tools ARGS``, as the ``vired`` console script runs it."""
    return subprocess.run([sys.executable, "-m", "vired_tools", *map(str, args)], cwd=cwd,
                          env=env, capture_output=True, text=True, timeout=300)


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
    return wave_bytes(samples, audio_format=WAVE_FORMAT_EXTENSIBLE, channels=channels,
                      bits=8 * container_bytes(bits), fmt_extra=extra, **fields)


@pytest.fixture
def speech(tmp_path):
    """The bundled example (mono, 16-bit, 16 kHz), copied where outputs may go."""
    return Path(shutil.copy(EXAMPLE, tmp_path / "speech.wav"))


def load(path):
    if path.suffix == ".npy":
        return np.load(path)
    return np.loadtxt(path, delimiter="," if path.suffix == ".csv" else None, ndmin=2)


def module_result(path, params=DEFAULTS):
    return vired.compute_from_file(str(path), *params)[0]


def assert_same(actual, expected):
    assert actual.dtype == np.float64 and actual.shape == expected.shape
    assert np.array_equal(actual, expected)


# -- results ------------------------------------------------------------------

@pytest.mark.parametrize("out_name", [None, "out.npy", "out.csv", "out.txt"])
def test_output_equals_module_in_every_format(speech, tmp_path, out_name):
    args = [speech] if out_name is None else [speech, "-o", tmp_path / out_name]
    done = run_vired(*args)
    assert done.returncode == 0, done.stderr
    out = tmp_path / (out_name or "speech.mfcc.npy")
    expected = module_result(speech)
    assert_same(load(out), expected)
    # The one line: frames, coefficients, duration, rate, time, destination.
    frames = expected.shape[0]
    with wave.open(str(speech)) as w:
        seconds = w.getnframes() / w.getframerate()
    assert done.stdout.startswith(f"{speech}: {frames} frames x 13 coefficients, "
                                  f"{seconds:.3f} s at 16000 Hz, in ")
    assert done.stdout.rstrip().endswith(f" ms -> {out}")
    assert done.stderr == ""


@pytest.mark.parametrize("args, params", [
    (["--filters", 26, "--coefficients", 20, "--fft-order", 1024, "--lower", 133.33,
      "--upper", 6855.5, "--emphasis", 0.5, "--window-length", 0.032,
      "--window-shift", 0.016],
     (26, 20, 1024, 133.33, 6855.5, 0.5, 0.032, 0.016)),
    # A window longer than the FFT, no emphasis, the upper edge at exactly half.
    (["--fft-order", 256, "--emphasis", 0, "--upper", 8000],
     (40, 13, 256, 0.0, 8000.0, 0.0, 0.025, 0.010)),
])
def test_every_option_reaches_the_module(speech, tmp_path, args, params):
    out = tmp_path / "out.npy"
    done = run_vired(speech, "-o", out, *args)
    assert done.returncode == 0, done.stderr
    assert_same(np.load(out), module_result(speech, params))


def test_default_upper_is_half_of_each_files_rate(speech, tmp_path):
    slow = tmp_path / "slow.wav"
    sox(speech, "-r", 11025, slow)
    assert run_vired(slow).returncode == 0
    assert_same(np.load(tmp_path / "slow.mfcc.npy"),
                module_result(slow, DEFAULTS[:4] + (5512.5,) + DEFAULTS[5:]))


def test_help_names_every_option_with_its_default():
    done = run_vired("--help")
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    for option, default in [("--filters", "40"), ("--coefficients", "13"),
                            ("--fft-order", "512"), ("--lower", "0.0"),
                            ("--upper", "half the file's sample rate"),
                            ("--emphasis", "0.97"), ("--window-length", "0.025"),
                            ("--window-shift", "0.01")]:
        assert option in text
        assert f"(default: {default}" in text
    assert "vired batch" in text


# -- files the module refuses, read here --------------------------------------

@pytest.mark.parametrize("bits", [24, 32])
def test_extensible_from_sox_equals_the_module_on_plain_pcm(speech, tmp_path, bits):
    ext, plain = tmp_path / f"ext{bits}.wav", tmp_path / f"plain{bits}.wav"
    sox(speech, "-b", bits, ext)
    sox(ext, "-t", "wavpcm", plain)
    assert struct.unpack_from("<H", ext.read_bytes(), 20)[0] == WAVE_FORMAT_EXTENSIBLE
    assert struct.unpack_from("<H", plain.read_bytes(), 20)[0] == 1
    done = run_vired(ext)
    assert done.returncode == 0, done.stderr
    assert f"WAVE_FORMAT_EXTENSIBLE, PCM, {bits}-bit" in done.stderr
    assert "compute_from_data" in done.stderr
    assert_same(np.load(tmp_path / f"ext{bits}.mfcc.npy"), module_result(plain))


@pytest.mark.parametrize("bits", [8, 12, 16, 20, 24, 32])
@pytest.mark.parametrize("truncated", [False, True])
def test_extensible_of_every_width_equals_the_module_on_plain_pcm(tmp_path, bits,
                                                                    truncated):
    rng = np.random.default_rng(bits)
    low, high = (0, 2 ** bits) if bits <= 8 else (-2 ** (bits - 1), 2 ** (bits - 1))
    values = [int(v) for v in rng.integers(low, high, 3000)] + [low, high - 1]
    samples = pcm(bits, values)
    # A data chunk that claims more than the file holds: only what is there counts.
    size = {"data_size": len(samples) + 1000} if truncated else {}
    ext = write(tmp_path, "ext.wav", extensible(bits, samples, sample_rate=96000, **size))
    plain = write(tmp_path, "plain.wav", wave_bytes(samples, bits=bits, sample_rate=96000,
                                                    **size))
    done = run_vired(ext, "--window-length", 0.002, "--window-shift", 0.001)
    assert done.returncode == 0, done.stderr
    params = (40, 13, 512, 0.0, 48000.0, 0.97, 0.002, 0.001)
    assert_same(np.load(tmp_path / "ext.mfcc.npy"), module_result(plain, params))


def samples_of(path):
    with wave.open(str(path)) as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2") * 2.0 ** -15


def test_each_channel_and_the_mix_of_a_stereo_file_from_sox(speech, tmp_path):
    backwards, silence = tmp_path / "backwards.wav", tmp_path / "silence.wav"
    sox(speech, backwards, "reverse")
    sox(speech, silence, "vol", 0)
    pair, half = tmp_path / "pair.wav", tmp_path / "half.wav"
    sox("-M", speech, backwards, pair)
    sox("-M", speech, silence, half)

    for channel, same_as in [(0, speech), (1, backwards)]:
        out = tmp_path / f"channel{channel}.npy"
        done = run_vired(pair, "--channel", channel, "-o", out)
        assert done.returncode == 0, done.stderr
        assert f"channel {channel} of 2" in done.stderr
        assert_same(np.load(out), module_result(same_as))

    # The mean of a channel and silence is half of that channel, exactly.
    done = run_vired(half, "--mix", "-o", tmp_path / "mix.npy")
    assert done.returncode == 0, done.stderr
    assert "the mean of its 2 channels" in done.stderr
    expected = vired.compute_from_data(samples_of(speech) / 2, 16000, *DEFAULTS)[0]
    assert_same(np.load(tmp_path / "mix.npy"), expected)


def test_mix_and_channel_of_a_mono_file_change_nothing(speech, tmp_path):
    for args in (["--mix"], ["--channel", 0]):
        out = tmp_path / "out.npy"
        done = run_vired(speech, "-o", out, *args)
        assert done.returncode == 0 and done.stderr == ""
        assert_same(np.load(out), module_result(speech))


# -- refusals -----------------------------------------------------------------

def pcm16(n=1600, **fields):
    return wave_bytes(pcm(16, [(k * 37) % 2000 - 1000 for k in range(n)]), **fields)


ERRORS = [
    # (name, file bytes or None for no file, extra args, status, words in the message)
    ("missing", None, [], 1, ["no such file"]),
    ("text", b"just some text, not audio\n", [], 1, ["not a RIFF/WAVE file", "'just'"]),
    ("avi", b"RIFF\x04\x00\x00\x00AVI ", [], 1, ["RIFF file of type 'AVI '"]),
    ("short", b"RIFF\x00", [], 1, ["only 5 bytes long"]),
    ("float", pcm16(audio_format=3), [], 1, ["format 3 (IEEE float)", "sox", "-b 16"]),
    ("mulaw", pcm16(audio_format=7), [], 1, ["format 7 (mu-law)"]),
    ("ext-float", extensible(32, pcm(32, [0] * 400), sub_format=3), [], 1,
     ["WAVE_FORMAT_EXTENSIBLE with the sub-format format 3 (IEEE float)"]),
    ("stereo", pcm16(channels=2), [], 1,
     ["2 channels; vired analyses one", "--channel N (0 to 1)", "--mix",
      "channels 1", "ffmpeg", "-ac 1"]),
    ("4-bit", wave_bytes(pcm(4, [1] * 400), bits=4), [], 1,
     ["4 bits per sample; vired reads 8 to 32"]),
    ("40-bit", wave_bytes(bytes(500), bits=40), [], 1, ["40 bits per sample"]),
    ("no-data", wave_bytes(b"", data_size=0), [], 1, ["'data' chunk is empty"]),
    ("no-fmt", pcm16(fmt_id=b"junk"), [], 1, ["no 'fmt ' chunk found"]),
    ("pad-byte", pcm16(order=("odd ", "fmt ", "data"),
                       extra_chunks={"odd ": b"odd \x03\x00\x00\x00abc\x00"}), [], 1,
     ["no 'fmt ' chunk", "odd size and is followed by a pad byte"]),
    ("riff-size", pcm16(riff_size=4), [], 1,
     ["no 'fmt ' chunk", "RIFF header says the file ends at byte 12", "sox"]),
    ("rate-0", pcm16(sample_rate=0), [], 1, ["sample rate of 0 Hz"]),
    ("upper", pcm16(), ["--upper", 8000.5], 2,
     ["upper cut-off 8000.5 Hz is above half the sample rate (16000 Hz / 2 = 8000 Hz)"]),
    ("lower", pcm16(), ["--lower", 9000, "--upper", 8000], 2, ["not below the upper"]),
    ("window", pcm16(), ["--window-length", 0.0001], 2,
     ["a window of 0.0001 s is 1 sample at 16000 Hz; it needs at least two"]),
    ("shift", pcm16(), ["--window-shift", 0.00005], 2, ["a window shift of 5e-05 s is 0 samples at 16000 Hz; it needs at least one"]),
    ("channel", pcm16(channels=2), ["--channel", 2], 2,
     ["--channel 2, but the file has 2 channels"]),
    ("suffix", pcm16(), ["-o", "out.mat"], 2, ["cannot tell the output format", ".npy"]),
    ("folder", pcm16(), ["-o", "nowhere/out.npy"], 2, ["does not exist"]),
    ("fft", pcm16(), ["--fft-order", 500], 2, ["power of two"]),
    ("count", pcm16(), ["--filters", 0], 2, ["--filters"]),
    ("both", pcm16(channels=2), ["--mix", "--channel", 0], 2, ["not allowed with"]),
]


@pytest.mark.parametrize("name, blob, args, status, words", ERRORS,
                         ids=[case[0] for case in ERRORS])
def test_refusals_say_why_with_their_status(tmp_path, name, blob, args, status, words):
    path = tmp_path / "in.wav"
    if blob is not None:
        path.write_bytes(blob)
    done = run_vired(path.name, *args, cwd=tmp_path)
    assert done.returncode == status
    message = " ".join(done.stderr.split())
    for word in words:
        assert word in message
    assert "Traceback" not in done.stderr
    assert done.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ([] if blob is None else ["in.wav"])


def test_a_file_the_module_refuses_is_refused_by_the_module_too(tmp_path):
    # The explanations follow the module's own reader: the same files fail there.
    for name, blob, args, status, _ in ERRORS:
        if blob is None or args or status != 1 or name in ("stereo", "rate-0"):
            continue
        path = write(tmp_path, f"{name}.wav", blob)
        with pytest.raises(ValueError, match=r"compute_mfcc_from_file\(\)"):
            vired.compute_from_file(str(path), *DEFAULTS)


# -- the picture --------------------------------------------------------------

def test_plot_writes_a_png(speech, tmp_path):
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        matplotlib = None
    require(matplotlib, "matplotlib (the [plot] extra)")
    picture = tmp_path / "speech.png"
    done = run_vired(speech, "--plot", picture)
    assert done.returncode == 0, done.stderr
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert_same(np.load(tmp_path / "speech.mfcc.npy"), module_result(speech))


@pytest.mark.parametrize("module, args, words", [
    ("matplotlib", ["{wav}", "--plot", "out.png"], ["--plot needs matplotlib", "[plot]"]),
    ("distributed", ["batch", "{wav}", "-o", "out", "--scheduler", "tcp://127.0.0.1:1"],
     ["--scheduler needs Dask", "[dask]"]),
])
def test_a_missing_extra_is_named_with_its_install_line(speech, tmp_path, module, args,
                                                        words):
    # A module of that name that cannot be imported stands in for a missing one.
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / f"{module}.py").write_text("raise ImportError('not installed')\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(shadow)] + sys.path)
    done = run_vired(*[a.format(wav=speech) for a in args], cwd=tmp_path, env=env)
    assert done.returncode == 2
    message = " ".join(done.stderr.split())
    for word in words:
        assert word in message
    assert "Traceback" not in done.stderr
    assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize("args, status, words", [
    (["."], 2, ["vired: error: .: is a folder, not a file", "vired batch . -o OUTDIR"]),
    (["speech.wav", "--plot", "p.xyz"], 2,
     ["p.xyz: cannot tell the picture's format from the suffix '.xyz'", ".png", ".svg"]),
    (["speech.wav", "--plot", "p"], 2, ["suffix '(none)'"]),
    (["speech.wav", "-o", "taken.npy"], 1, ["vired: error: taken.npy: Is a directory"]),
])
def test_mistakes_around_the_file_get_a_message(speech, tmp_path, args, status, words):
    if "--plot" in args:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            matplotlib = None
        require(matplotlib, "matplotlib (the [plot] extra)")
    (tmp_path / "taken.npy").mkdir()
    done = run_vired(*args, cwd=tmp_path)
    assert done.returncode == status
    message = " ".join(done.stderr.split())
    for word in words:
        assert word in message
    assert "Traceback" not in done.stderr and ".part" not in done.stderr
    # Refused before any analysis: nothing written.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["speech.wav", "taken.npy"]
