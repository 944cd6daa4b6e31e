"""The ``vired`` command, run as a user runs it: in a subprocess.

What it writes is compared bit for bit with what the module returns for the
same file and parameters; what it refuses is checked for its message, its exit
status and the absence of a traceback.
"""

import json
import os
import re
import struct
import subprocess
import sys
import wave
from importlib.metadata import version
from pathlib import Path

import numpy as np
import pytest
from support import (
    DEFAULTS,
    WAVE_FORMAT_EXTENSIBLE,
    assert_same,
    extensible,
    load,
    module_result,
    require,
    run_vired,
    sox,
)
from wavefile import pcm, wave_bytes, write

import vired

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
    assert done.stdout.startswith(
        f"{speech}: {frames} frames x 13 coefficients, {seconds:.3f} s at 16000 Hz, in "
    )
    assert done.stdout.rstrip().endswith(f" ms -> {out}")
    assert done.stderr == ""


@pytest.mark.parametrize(
    "args, params",
    [
        (
            [
                "--filters",
                26,
                "--coefficients",
                20,
                "--fft-order",
                1024,
                "--lower",
                133.33,
                "--upper",
                6855.5,
                "--emphasis",
                0.5,
                "--window-length",
                0.032,
                "--window-shift",
                0.016,
            ],
            (26, 20, 1024, 133.33, 6855.5, 0.5, 0.032, 0.016),
        ),
        # A window longer than the FFT, no emphasis, the upper edge at exactly half.
        (
            ["--fft-order", 256, "--emphasis", 0, "--upper", 8000],
            (40, 13, 256, 0.0, 8000.0, 0.0, 0.025, 0.010),
        ),
    ],
)
def test_every_option_reaches_the_module(speech, tmp_path, args, params):
    out = tmp_path / "out.npy"
    done = run_vired(speech, "-o", out, *args)
    assert done.returncode == 0, done.stderr
    assert_same(np.load(out), module_result(speech, params))


def test_default_upper_is_half_of_each_files_rate(speech, tmp_path):
    slow = tmp_path / "slow.wav"
    sox(speech, "-r", 11025, slow)
    assert run_vired(slow).returncode == 0
    assert_same(
        np.load(tmp_path / "slow.mfcc.npy"),
        module_result(slow, DEFAULTS[:4] + (5512.5,) + DEFAULTS[5:]),
    )


def test_help_names_every_option_with_its_default():
    done = run_vired("--help")
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    for option, default in [
        ("--filters", "40"),
        ("--coefficients", "13"),
        (
            "--fft-order",
            "the smallest power of two that holds the window: 512 at 16 kHz, 2048 at 44.1",
        ),
        ("--rate", "each file's own rate"),
        ("--lower", "0.0"),
        ("--upper", "half the file's sample rate"),
        ("--emphasis", "0.97"),
        ("--window-length", "0.025"),
        ("--window-shift", "0.01"),
    ]:
        assert option in text
        assert f"(default: {default}" in text
    assert "vired batch" in text


def test_version_is_the_installed_release():
    # One number, written once in the package: what the command prints is what
    # the installed distribution's metadata says.
    done = run_vired("--version")
    assert done.returncode == 0, done.stderr
    # The build's elementary functions come first: they decide whether the
    # bits are the same on every machine.
    assert done.stdout.startswith(
        f"vired {version('vired')} (correctly rounded elementary functions, "
    )
    for name in ("numpy ", "libsndfile ", "soxr "):
        assert name in done.stdout
    assert re.match(r"vired \d+\.\d+\.\d+ \(", done.stdout)


# -- files the module refuses, read here --------------------------------------


@pytest.mark.parametrize("bits", [24, 32])
def test_extensible_from_sox_equals_the_module_on_plain_pcm(speech, tmp_path, bits):
    ext, plain = tmp_path / f"ext{bits}.wav", tmp_path / f"plain{bits}.wav"
    sox(speech, "-b", bits, ext)
    sox(ext, "-t", "wavpcm", plain)
    assert struct.unpack_from("<H", ext.read_bytes(), 20)[0] == WAVE_FORMAT_EXTENSIBLE
    assert struct.unpack_from("<H", plain.read_bytes(), 20)[0] == 1
    done = run_vired(ext, "--json")
    assert done.returncode == 0, done.stderr
    # The engine's own reader takes EXTENSIBLE PCM, as it takes the plain file.
    assert json.loads(done.stdout)["road"] == "compute_from_file"
    assert_same(np.load(tmp_path / f"ext{bits}.mfcc.npy"), module_result(plain))


@pytest.mark.parametrize("bits", [8, 12, 16, 20, 24, 32])
@pytest.mark.parametrize("truncated", [False, True])
def test_extensible_of_every_width_equals_the_module_on_plain_pcm(tmp_path, bits, truncated):
    rng = np.random.default_rng(bits)
    low, high = (0, 2**bits) if bits <= 8 else (-(2 ** (bits - 1)), 2 ** (bits - 1))
    values = [int(v) for v in rng.integers(low, high, 3000)] + [low, high - 1]
    samples = pcm(bits, values)
    # A data chunk that claims more than the file holds: only what is there counts.
    size = {"data_size": len(samples) + 1000} if truncated else {}
    ext = write(tmp_path, "ext.wav", extensible(bits, samples, sample_rate=96000, **size))
    plain = write(tmp_path, "plain.wav", wave_bytes(samples, bits=bits, sample_rate=96000, **size))
    done = run_vired(ext, "--window-length", 0.002, "--window-shift", 0.001)
    assert done.returncode == 0, done.stderr
    # 192 samples a window: the FFT that holds it has 256 points.
    params = (40, 13, 256, 0.0, 48000.0, 0.97, 0.002, 0.001)
    assert_same(np.load(tmp_path / "ext.mfcc.npy"), module_result(plain, params))


def samples_of(path):
    with wave.open(str(path)) as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2") * 2.0**-15


def test_each_channel_and_the_mix_of_a_stereo_file_from_sox(speech, tmp_path):
    backwards, silence = tmp_path / "backwards.wav", tmp_path / "silence.wav"
    sox(speech, backwards, "reverse")
    sox(speech, silence, "vol", 0)
    pair, half = tmp_path / "pair.wav", tmp_path / "half.wav"
    sox("-M", speech, backwards, pair)
    sox("-M", speech, silence, half)

    for channel, same_as in [(0, speech), (1, backwards)]:
        out = tmp_path / f"channel{channel}.npy"
        done = run_vired(pair, "--channel", channel, "-o", out, "-v")
        assert done.returncode == 0, done.stderr
        assert f"channel {channel} of 2" in done.stderr
        assert_same(np.load(out), module_result(same_as))

    # The mean of a channel and silence is half of that channel, exactly.
    done = run_vired(half, "--mix", "-o", tmp_path / "mix.npy", "-v")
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
    (
        "text",
        b"just some text, not audio\n",
        [],
        1,
        ["not an audio file that vired reads: it begins with 'just'", "FLAC", "ffmpeg"],
    ),
    ("avi", b"RIFF\x04\x00\x00\x00AVI ", [], 1, ["RIFF file of type 'AVI '"]),
    ("short", b"RIFF\x00", [], 1, ["only 5 bytes long"]),
    (
        "encoding",
        pcm16(audio_format=0x1234),
        [],
        1,
        [
            "format 4660, an encoding that neither libsndfile nor vired's reader decodes",
            "sox",
            "-b 16",
        ],
    ),
    (
        "ext-encoding",
        extensible(32, pcm(32, [0] * 400), sub_format=0x1234),
        [],
        1,
        ["WAVE_FORMAT_EXTENSIBLE with the sub-format format 4660"],
    ),
    # arecord -f S24_LE: 24 valid bits in 4-byte containers under format tag 1.
    (
        "24-in-4",
        wave_bytes(pcm(32, [1 << 20] * 800), bits=24, block_align=4),
        [],
        1,
        [
            "24 valid bits in 4-byte containers",
            "arecord -f S24_3LE or -f S32_LE",
            "by their block size, as scipy.io.wavfile reads them",
        ],
    ),
    (
        "stereo",
        pcm16(channels=2),
        [],
        1,
        [
            "2 channels; vired analyses one",
            "--channel N (0 to 1)",
            "--mix",
            "channels 1",
            "ffmpeg",
            "-ac 1",
        ],
    ),
    # Two 4-bit samples to a byte: not one sample per 8-bit container.
    (
        "4-bit-packed",
        wave_bytes(bytes(400), bits=4, channels=2, block_align=1),
        [],
        1,
        ["4-bit samples packed 2 to a byte", "1 to 7 bits only one to a byte"],
    ),
    ("40-bit", wave_bytes(bytes(500), bits=40), [], 1, ["40 bits per sample"]),
    (
        "s24-in-4-stereo",
        wave_bytes(bytes(6400), bits=24, channels=2, block_align=8),
        [],
        1,
        ["24 valid bits in 4-byte containers"],
    ),
    (
        "16-in-3",
        wave_bytes(bytes(6400), bits=16, block_align=3),
        [],
        1,
        ["16 valid bits in 3-byte containers", "by their block size"],
    ),
    ("no-fmt", pcm16(fmt_id=b"junk"), [], 1, ["no 'fmt ' chunk found"]),
    ("rate-0", pcm16(sample_rate=0), [], 1, ["sample rate of 0 Hz"]),
    (
        "upper",
        pcm16(),
        ["--upper", 8000.5],
        2,
        ["--upper 8000.5 Hz is above half the sample rate (16000 Hz / 2 = 8000 Hz)"],
    ),
    (
        "lower",
        pcm16(),
        ["--lower", 9000, "--upper", 8000],
        2,
        ["--lower 9000 Hz is not below --upper 8000 Hz"],
    ),
    (
        "window",
        pcm16(),
        ["--window-length", 0.0001],
        2,
        ["--window-length 0.0001 s is 1 sample at 16000 Hz; it needs at least 2"],
    ),
    (
        "shift",
        pcm16(),
        ["--window-shift", 0.00005],
        2,
        ["--window-shift 5e-05 s is 0 samples at 16000 Hz; it needs at least 1"],
    ),
    (
        "coefficients",
        pcm16(),
        ["--coefficients", 41],
        2,
        ["--coefficients 41 is more than --filters 40"],
    ),
    ("rate", pcm16(), ["--rate", 0], 2, ["--rate", "must be from 1"]),
    (
        "channel",
        pcm16(channels=2),
        ["--channel", 2],
        2,
        ["--channel 2, but the file has 2 channels"],
    ),
    ("suffix", pcm16(), ["-o", "out.mat"], 2, ["cannot tell the output format", ".npy"]),
    ("folder", pcm16(), ["-o", "nowhere/out.npy"], 2, ["does not exist"]),
    ("fft", pcm16(), ["--fft-order", 500], 2, ["power of two"]),
    ("count", pcm16(), ["--filters", 0], 2, ["--filters"]),
    ("both", pcm16(channels=2), ["--mix", "--channel", 0], 2, ["not allowed with"]),
]


@pytest.mark.parametrize(
    "name, blob, args, status, words", ERRORS, ids=[case[0] for case in ERRORS]
)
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


@pytest.mark.parametrize(
    "module, args, words",
    [
        ("matplotlib", ["{wav}", "--plot", "out.png"], ["--plot needs matplotlib", "[plot]"]),
        (
            "distributed",
            ["batch", "{wav}", "-o", "out", "--scheduler", "tcp://127.0.0.1:1"],
            ["--scheduler needs Dask", "[dask]"],
        ),
        (
            "kaldiio",
            ["batch", "{wav}", "-o", "out", "--format", "ark"],
            ["writing Kaldi archives needs kaldiio: pip install 'vired[kaldi]'"],
        ),
        (
            "h5py",
            ["batch", "{wav}", "-o", "out", "--format", "h5"],
            ["writing HDF5 files needs h5py: pip install 'vired[hdf5]'"],
        ),
    ],
)
def test_a_missing_extra_is_named_with_its_install_line(speech, tmp_path, module, args, words):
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
    if "--format" in args:  # refused before the output folder is made
        assert not (tmp_path / "out").exists()


# -- every format, by content ------------------------------------------------------


def written_by_soundfile(tmp_path, speech, name, **how):
    import soundfile

    samples = samples_of(speech)
    path = tmp_path / name
    soundfile.write(path, samples, 16000, **how)
    return path


@pytest.mark.parametrize(
    "name, how, kind",
    [
        ("speech.flac", {"subtype": "PCM_16"}, "FLAC (PCM_16, mono, 16000 Hz)"),
        # Told by content: a FLAC file under a WAVE name is still read.
        ("flac-inside.wav", {"subtype": "PCM_16", "format": "FLAC"}, "FLAC (PCM_16"),
        ("double.wav", {"subtype": "DOUBLE"}, "WAVE (format 3 (IEEE float), 64-bit"),
        ("speech.rf64", {"subtype": "PCM_16", "format": "RF64"}, "RF64 (PCM_16"),
        ("speech.w64", {"subtype": "PCM_16", "format": "W64"}, "W64 (PCM_16"),
        ("speech.aiff", {"subtype": "PCM_16"}, "AIFF (PCM_16"),
        ("speech.caf", {"subtype": "PCM_16"}, "CAF (PCM_16"),
    ],
)
def test_lossless_formats_give_the_bits_of_the_wave_file(speech, tmp_path, name, how, kind):
    path = written_by_soundfile(tmp_path, speech, name, **how)
    done = run_vired(path, "-v")
    assert done.returncode == 0, done.stderr
    assert f"{path}: {kind}" in done.stderr
    assert "read by vired_tools, analysed with compute_from_data" in done.stderr
    out = tmp_path / (Path(name).stem + ".mfcc.npy")
    assert done.stdout.rstrip().endswith(f" ms -> {out}")
    assert_same(np.load(out), module_result(speech))


@pytest.mark.parametrize(
    "writer, how",
    [
        ("sox", ["-e", "a-law"]),
        ("sox", ["-e", "u-law"]),
        ("sox", ["-e", "ima-adpcm"]),
        ("sox", ["-t", "ogg"]),
        ("sox", ["-t", "aiff"]),
        ("soundfile", {"format": "MP3"}),
        ("soundfile", {"format": "OGG", "subtype": "OPUS"}),
    ],
)
def test_lossy_and_companded_files_are_read(speech, tmp_path, writer, how):
    # Named .wav whatever they hold: the content decides.
    if writer == "sox":
        path = tmp_path / "coded.wav"
        sox(speech, *how, path)
    else:
        path = written_by_soundfile(tmp_path, speech, "coded.wav", **how)
    done = run_vired(path, "-o", tmp_path / "out.npy", "-v")
    assert done.returncode == 0, done.stderr
    assert "analysed with compute_from_data" in done.stderr
    result = np.load(tmp_path / "out.npy")
    assert result.shape[1] == 13 and abs(result.shape[0] - 556) <= 2
    assert np.isfinite(result).all()


def test_standard_input_needs_an_output_name(speech, tmp_path):
    out = tmp_path / "out.npy"
    done = subprocess.run(
        [sys.executable, "-m", "vired_tools", "-", "-o", str(out), "-v"],
        input=speech.read_bytes(),
        capture_output=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert b"<stdin>: WAVE (PCM, 16-bit, mono, 16000 Hz): read by vired_tools" in done.stderr
    assert_same(np.load(out), module_result(speech))
    done = run_vired("-", cwd=tmp_path)
    assert done.returncode == 2 and "needs -o OUT" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.npy", "speech.wav"]


def test_rate_resamples_and_the_fft_follows_the_window(speech, tmp_path):
    import vired_tools

    out = tmp_path / "out.npy"
    done = run_vired(speech, "--rate", 44100, "-o", out, "-v")
    assert done.returncode == 0, done.stderr
    assert "resampled to 44100 Hz" in done.stderr
    assert " at 44100 Hz, in " in done.stdout
    expected = vired_tools.mfcc(speech, rate=44100)
    assert_same(np.load(out), expected.mfccs)
    # A 44.1 kHz file: 1102 samples a window, so a 2048-point FFT by default.
    fast = tmp_path / "fast.wav"
    sox(speech, "-r", 44100, fast)
    assert run_vired(fast).returncode == 0
    assert_same(
        np.load(tmp_path / "fast.mfcc.npy"),
        module_result(fast, (40, 13, 2048, 0.0, 22050.0, 0.97, 0.025, 0.010)),
    )
    done = run_vired(fast, "--fft-order", 512, "-o", out)
    assert done.returncode == 0
    assert (
        "vired: warning: --fft-order 512 is shorter than the window of 1102 samples" in done.stderr
    )


def test_a_pipe_named_as_a_file_is_refused_without_waiting(tmp_path):
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)
    done = run_vired(fifo)
    assert done.returncode == 1
    message = " ".join(done.stderr.split())
    assert "is a FIFO (named pipe), not an audio file" in message and "'-'" in message
    assert "Traceback" not in done.stderr


def test_a_truncated_file_is_analysed_with_a_warning(tmp_path):
    blob = pcm16(n=2000, data_size=6000)
    path = write(tmp_path, "cut.wav", blob)
    done = run_vired(path)
    assert done.returncode == 0, done.stderr
    assert f"vired: warning: {path}: truncated: 2000 of 3000 samples analysed" in done.stderr
    assert_same(np.load(tmp_path / "cut.mfcc.npy"), module_result(path))


def test_files_the_module_refuses_but_libsndfile_reads(tmp_path):
    """An odd-sized chunk with its pad byte, a RIFF size that ends too soon,
    an empty data chunk: read through vired_tools, with the road named."""
    samples = pcm(16, [(k * 37) % 2000 - 1000 for k in range(1600)])
    plain = write(tmp_path, "plain.wav", wave_bytes(samples))
    cases = [
        (
            "pad-byte.wav",
            wave_bytes(
                samples,
                order=("odd ", "fmt ", "data"),
                extra_chunks={"odd ": b"odd \x03\x00\x00\x00abc\x00"},
            ),
        ),
        ("riff-size.wav", wave_bytes(samples, riff_size=4)),
    ]
    for name, blob in cases:
        path = write(tmp_path, name, blob)
        with pytest.raises(ValueError):
            vired.compute_from_file(str(path), *DEFAULTS)
        done = run_vired(path, "-o", tmp_path / "out.npy", "-v")
        assert done.returncode == 0, done.stderr
        assert "WAV (PCM_16, mono, 16000 Hz): read by vired_tools" in done.stderr
        assert_same(np.load(tmp_path / "out.npy"), module_result(plain))
    empty = write(tmp_path, "empty.wav", wave_bytes(b"", data_size=0))
    done = run_vired(empty)
    assert done.returncode == 0, done.stderr
    assert "0 samples, shorter than one window shift of 160: no frames" in done.stderr
    assert np.load(tmp_path / "empty.mfcc.npy").shape == (0, 13)


def _bounded_address_space():
    # 4 GiB: a plan the check lets through that still asked for too much would
    # meet a failed allocation here, never the machine's memory.
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


@pytest.mark.parametrize(
    "args, part",
    [
        (["--fft-order", "67108864"], "filter bank"),
        (["--fft-order", "512", "--window-length", "100000"], "per-frame buffers"),
        (["--filters", "65536", "--coefficients", "32768"], "DCT matrix"),
    ],
)
def test_plans_beyond_memory_are_refused_with_the_figure(speech, tmp_path, args, part):
    out = tmp_path / "out.npy"
    # A sanitizer's runtime maps terabytes of shadow memory up front: there
    # the refusal alone is checked.
    import capi

    bound = None if capi.SANITIZED else _bounded_address_space
    done = subprocess.run(
        [sys.executable, "-m", "vired_tools", str(speech), "-o", str(out), *args],
        capture_output=True,
        text=True,
        timeout=300,
        preexec_fn=bound,
    )
    assert done.returncode == 2, done.stderr
    assert "needs about" in done.stderr and f"({part}:" in done.stderr
    assert "Traceback" not in done.stderr and not out.exists()


@pytest.mark.parametrize("out_name", ["f.npy", "f.csv"])
def test_training_options_apply_lifter_cmvn_deltas_in_order(speech, tmp_path, out_name):
    from vired_tools import postprocess

    out = tmp_path / out_name
    done = run_vired(
        speech,
        "-o",
        out,
        "--lifter",
        "22",
        "--cmvn",
        "meanvar",
        "--deltas",
        "2",
        "--dtype",
        "float32",
    )
    assert done.returncode == 0, done.stderr
    expected = postprocess(
        module_result(speech), lifter=22, cmvn="meanvar", deltas=2, dtype="float32"
    )
    written = load(out)
    assert written.shape == (556, 39)
    # float32 values are written with the 9 digits that read back exactly.
    assert np.array_equal(written.astype(np.float32), expected)
    assert out_name.endswith(".csv") or written.dtype == np.float32


def test_json_and_quiet(speech, tmp_path):
    import json

    out = tmp_path / "f.npy"
    done = run_vired(speech, "-o", out, "--json", "--deltas", "1")
    assert done.returncode == 0, done.stderr
    record = json.loads(done.stdout)
    assert {k: record[k] for k in ("output", "frames", "coefficients", "sample_rate")} == {
        "output": str(out),
        "frames": 556,
        "coefficients": 26,
        "sample_rate": 16000,
    }
    assert record["duration"] == 89000 / 16000 and record["seconds"] > 0

    quiet = run_vired(speech, "-o", out, "-q")
    assert quiet.returncode == 0 and quiet.stdout == "" and quiet.stderr == ""


@pytest.mark.parametrize(
    "args, status, words",
    [
        (["."], 2, ["vired: error: .: is a folder, not a file", "vired batch . -o OUTDIR"]),
        (
            ["speech.wav", "--plot", "p.xyz"],
            2,
            ["p.xyz: cannot tell the picture's format from the suffix '.xyz'", ".png", ".svg"],
        ),
        (["speech.wav", "--plot", "p"], 2, ["suffix '(none)'"]),
        (["speech.wav", "-o", "taken.npy"], 1, ["vired: error: taken.npy: Is a directory"]),
    ],
)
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
