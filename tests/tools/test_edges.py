"""Inputs from writers that are not ours: pipes, FLAC without a length, GSM,
MP3, float W64, 5-bit PCM, damaged headers, integer arrays.

Every file that is read must give the bits of ``soundfile.read`` followed by
``vired.compute_from_data``; every file that is refused exits 1 with a
message that names its container. The files are made by the tools at test
time (skipped with the reason where a tool is missing; CI must have them).
"""

import re
import shutil
import struct
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
import soundfile
from support import DEFAULTS, EXAMPLE, require, run_vired
from wavefile import full_scale, pcm, wave_bytes, write

import vired
import vired_tools
from vired_tools import memory
from vired_tools.audio import as_samples
from vired_tools.cli.output import output_name

RATE = 16000


def tool(name, *args, stdin=None):
    """Run ``name`` (skipped or, on CI, failed without it); its standard output."""
    require(shutil.which(name), name)
    done = subprocess.run(
        [name, *map(str, args)], input=stdin, capture_output=True, check=True, timeout=120
    )
    return done.stdout


def through_pipe(*command):
    """What ``command`` writes to standard output when that is a pipe (it
    cannot seek back to fix its header)."""
    require(shutil.which(command[0]), command[0])
    writer = subprocess.Popen(
        list(map(str, command)), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
    )
    data = writer.stdout.read()
    assert writer.wait(timeout=120) == 0
    return data


@pytest.fixture(scope="module")
def short(tmp_path_factory):
    """One second of the example, mono 16-bit 16 kHz."""
    path = tmp_path_factory.mktemp("short") / "short.wav"
    samples, rate = soundfile.read(EXAMPLE, frames=RATE)
    soundfile.write(path, samples, rate, subtype="PCM_16")
    return path


def expected(path, channel=None):
    """soundfile.read and compute_from_data: what every road must give."""
    samples, rate = soundfile.read(path, dtype="float64", always_2d=True)
    column = np.ascontiguousarray(samples[:, channel or 0])
    return vired.compute_from_data(column, rate, *params_for(rate))[0]


def params_for(rate):
    return vired_tools.options.resolve(rate)


def analysed(path, *args):
    out = Path(path).with_name("out.npy")
    # -v: the tests read which road a file took and what it was found to be.
    done = run_vired(path, "-o", out, "-v", *args)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr
    return np.load(out), done.stderr


def piped(data, tmp_path, *args):
    out = tmp_path / "piped.npy"
    done = subprocess.run(
        [sys.executable, "-m", "vired_tools", "-", "-o", str(out), *args],
        input=data,
        capture_output=True,
        timeout=300,
    )
    stderr = done.stderr.decode()
    assert "Traceback" not in stderr and "Exception ignored" not in stderr
    return done.returncode, (np.load(out) if done.returncode == 0 else None), stderr


def assert_bits(actual, wanted):
    assert actual.shape == wanted.shape and np.array_equal(actual, wanted)


# -- FLAC and WAVE written to pipes -------------------------------------------


def test_flac_of_unknown_length_from_a_pipe_is_read_to_its_end(short, tmp_path):
    stream = through_pipe("ffmpeg", "-v", "error", "-i", short, "-f", "flac", "-")
    wanted = expected(short)
    status, got, stderr = piped(stream, tmp_path)
    assert status == 0, stderr
    assert_bits(got, wanted)
    # The same stream saved to a file: STREAMINFO still says 0 samples.
    saved = write(tmp_path, "saved.flac", stream)
    assert soundfile.info(str(saved)).frames == (1 << 63) - 1
    assert vired_tools.probe(saved).frames is None
    got, stderr = analysed(saved)
    assert_bits(got, wanted)
    assert "warning" not in stderr
    samples, rate = vired_tools.load(saved)
    assert rate == RATE and np.array_equal(samples, soundfile.read(short)[0])


@pytest.mark.parametrize("writer", ["sox", "ffmpeg", "pipe"])
def test_an_empty_flac_gives_no_frames_as_an_empty_wave_does(tmp_path, writer):
    path = tmp_path / "empty.flac"
    silence = write(tmp_path, "one.wav", wave_bytes(pcm(16, [0]), sample_rate=RATE))
    if writer == "sox":
        tool("sox", silence, path, "trim", "0", "0")
    elif writer == "ffmpeg":
        tool("ffmpeg", "-v", "error", "-i", silence, "-t", "0", path)
    else:
        path.write_bytes(
            through_pipe("ffmpeg", "-v", "error", "-i", silence, "-t", "0", "-f", "flac", "-")
        )
    got, stderr = analysed(path)
    assert got.shape == (0, 13)
    assert "0 samples, shorter than one window shift of 160: no frames" in stderr


PIPE_WRITERS = {
    # ffmpeg writes 0xFFFFFFFF as the RIFF and data sizes, sox 0x7FFFF000 when
    # it reads a stream of unknown length itself.
    "ffmpeg": lambda wav: through_pipe("ffmpeg", "-v", "error", "-i", wav, "-f", "wav", "-"),
    "sox": lambda wav: through_pipe(
        "sh", "-c", f"sox '{wav}' -t raw - | sox -t raw -r 16000 -e signed -b 16 -c 1 - -t wav -"
    ),
}


@pytest.mark.parametrize("writer", sorted(PIPE_WRITERS))
def test_wave_written_to_a_pipe_has_no_false_truncation(short, tmp_path, writer):
    if writer == "sox":
        require(shutil.which("sox"), "sox")
    stream = PIPE_WRITERS[writer](short)
    data_size = struct.unpack_from("<I", stream, stream.index(b"data") + 4)[0]
    assert data_size in (0xFFFFFFFF, 0x7FFFF000)
    wanted = expected(short)
    status, got, stderr = piped(stream, tmp_path)
    assert status == 0 and "truncated" not in stderr, stderr
    assert_bits(got, wanted)
    # Saved to a file, it takes the module's own road: the same bits, no warning.
    got, stderr = analysed(write(tmp_path, "saved.wav", stream))
    assert_bits(got, wanted)
    assert "truncated" not in stderr


# -- codecs that libsndfile reads unseekably, MP3, W64 -----------------------


@pytest.mark.parametrize("how", [("-e", "gsm-full-rate"), ("-t", "xi")], ids=["gsm-wave", "xi"])
def test_gsm_wave_and_xi_from_sox_are_read(short, tmp_path, how):
    path = tmp_path / ("out.xi" if how[1] == "xi" else "out.wav")
    tool("sox", short, *how, path)
    got, _ = analysed(path)
    assert_bits(got, expected(path))


@pytest.mark.parametrize("rate", [8000, 16000, 22050, 44100])
@pytest.mark.parametrize("writer", ["lame", "ffmpeg"])
def test_mp3_gives_the_bits_of_soundfile_read(short, tmp_path, rate, writer):
    # 8 to 22.05 kHz is MPEG-2 and 2.5, whose decode libsndfile changes when
    # no seek to 0 came first; 44.1 kHz is MPEG-1.
    source = tmp_path / "source.wav"
    tool("sox", short, "-r", rate, source)
    path = tmp_path / "out.mp3"
    if writer == "lame":
        tool("lame", "--silent", source, path)
    else:
        tool("ffmpeg", "-v", "error", "-i", source, path)
    samples, sample_rate = vired_tools.load(path)
    assert np.array_equal(samples, soundfile.read(path, dtype="float64")[0])
    assert_bits(
        vired_tools.mfcc(path).mfccs,
        vired.compute_from_data(samples, sample_rate, *params_for(sample_rate))[0],
    )
    got, _ = analysed(path)
    assert_bits(got, expected(path))


@pytest.mark.parametrize("codec", ["pcm_f32le", "pcm_f64le"])
def test_float_w64_from_ffmpeg_is_read_as_floats(short, tmp_path, codec):
    path = tmp_path / "out.w64"
    tool("ffmpeg", "-v", "error", "-i", short, "-c:a", codec, path)
    # 16-bit samples are exact in either float width.
    wanted = expected(short)
    got, stderr = analysed(path)
    assert_bits(got, wanted)
    assert "W64 (IEEE float" in stderr
    samples, _ = vired_tools.load(path)
    assert np.array_equal(samples, soundfile.read(short)[0])


W64_RIFF = b"riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00"
W64_TAIL = b"\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\xd4\xeb\xa4"


def w64_bytes(fmt, samples, data_size=None):
    """A W64 file: GUID chunk ids, 64-bit sizes that count the 24-byte header."""

    def chunk(name, payload, size=None):
        body = payload + bytes(-len(payload) % 8)
        return (
            name + W64_TAIL + struct.pack("<Q", 24 + len(payload) if size is None else size) + body
        )

    body = (
        b"wave"
        + W64_TAIL
        + chunk(b"fmt ", fmt)
        + chunk(b"data", samples, None if data_size is None else 24 + data_size)
    )
    return W64_RIFF + struct.pack("<Q", 24 + len(body)) + body


def extensible_fmt(sub_format, bits, channels=1):
    tail = bytes.fromhex("000000001000800000aa00389b71")
    block = channels * bits // 8
    return (
        struct.pack("<HHIIHH", 0xFFFE, channels, RATE, RATE * block, block, bits)
        + struct.pack("<HHIH", 22, bits, 0, sub_format)
        + tail
    )


def test_w64_of_an_encoding_libsndfile_does_not_read_is_named(tmp_path):
    # mu-law under EXTENSIBLE: never analysed as PCM.
    path = write(tmp_path, "mulaw.w64", w64_bytes(extensible_fmt(7, 8), bytes(range(256)) * 8))
    done = run_vired(path)
    assert done.returncode == 1
    assert "mulaw.w64: W64 (format 7 (mu-law), 8-bit)" in done.stderr


# -- 5-bit PCM ----------------------------------------------------------------


def scipy_five_bit():
    try:
        import scipy.io
    except ImportError:
        pytest.skip("scipy is not installed (the test dependency group has it)")
    path = Path(scipy.io.__file__).parent / "tests" / "data" / "test-8000Hz-le-5ch-9S-5bit.wav"
    if not path.exists():
        pytest.skip(f"scipy's test file is not installed: {path}")
    return path


def test_scipys_5_bit_file_is_read_by_its_container():
    path = scipy_five_bit()
    from scipy.io import wavfile

    _, containers = wavfile.read(path)
    # Left-justified in 8-bit containers: the 8-bit reading is the value.
    for channel in range(5):
        samples, rate = vired_tools.load(path, channel=channel)
        assert rate == 8000
        assert np.array_equal(samples, (containers[:, channel].astype(np.float64) - 128) / 128)
    mix = vired_tools.mfcc(path, mix=True, window_length=0.0005, window_shift=0.00025)
    frames = soundfile.read(path, always_2d=True)[0]
    mean = frames[:, 0].copy()
    for c in range(1, 5):
        mean += frames[:, c]
    assert_bits(mix.mfccs, vired.compute_from_data(mean / 5, 8000, *mix_params())[0])


def mix_params():
    return vired_tools.options.resolve(8000, window_length=0.0005, window_shift=0.00025)


@pytest.mark.parametrize("bits", [1, 4, 5, 7])
def test_pcm_narrower_than_8_bits_is_read_as_8_bit_containers(tmp_path, bits):
    top = 1 << bits
    values = [(k * 7) % top for k in range(1600)]
    path = write(tmp_path, "narrow.wav", wave_bytes(pcm(bits, values), bits=bits))
    got, _ = analysed(path)
    samples = np.array(full_scale(bits, values))
    assert_bits(got, vired.compute_from_data(samples, RATE, *DEFAULTS)[0])


# -- standard input -----------------------------------------------------------


@pytest.mark.parametrize(
    "data, words",
    [
        (b"not audio at all", ["<stdin>: not an audio file", "ffmpeg -i - "]),
        (
            wave_bytes(pcm(16, [0] * 800), audio_format=0x1234),
            ["<stdin>: format 4660", "save it first", "ffmpeg -i - "],
        ),
        (wave_bytes(pcm(16, [0] * 1600), channels=2), ["<stdin>: 2 channels", "ffmpeg -i - -ac 1"]),
        (
            wave_bytes(pcm(16, [0] * 800), sample_rate=268_000_000),
            ["<stdin>:", "268000000 Hz", "--allow-high-rate"],
        ),
    ],
    ids=["not-audio", "encoding", "stereo", "rate"],
)
def test_standard_input_has_one_name_and_hints_that_run(tmp_path, data, words):
    status, _, stderr = piped(data, tmp_path)
    assert status == 1
    message = " ".join(stderr.split())
    for word in words:
        assert word in message
    assert "'<stdin>'" not in stderr and "-:" not in stderr


# -- arrays -------------------------------------------------------------------

PCM_TYPES = [(np.int8, 8), (np.uint8, 8), (np.int16, 16), (np.int32, 32)]


@pytest.mark.parametrize("dtype, bits", PCM_TYPES, ids=[t.__name__ for t, _ in PCM_TYPES])
def test_integer_pcm_arrays_give_the_bits_of_their_file(tmp_path, dtype, bits):
    info = np.iinfo(dtype)
    rng = np.random.default_rng(bits)
    samples = rng.integers(info.min, info.max, 2000, endpoint=True).astype(dtype)
    path = tmp_path / "pcm.wav"
    subtype = {8: "PCM_U8", 16: "PCM_16", 32: "PCM_32"}[bits]
    as_file = samples.astype(np.int16) + 128 if dtype == np.int8 else samples
    if dtype == np.int8:
        # Written as unsigned 8-bit, as WAVE stores it: the same full-scale values.
        as_file = (samples.astype(np.int16) + 128).astype(np.uint8)
        soundfile.write(path, (as_file.astype(np.float64) - 128) / 128, RATE, subtype=subtype)
    else:
        soundfile.write(path, as_samples(samples), RATE, subtype=subtype)
    from_file = vired_tools.mfcc(path).mfccs
    assert_bits(vired_tools.mfcc(samples, RATE).mfccs, from_file)
    stream = vired_tools.MfccStream(RATE)
    rows = np.concatenate(
        [stream.accept(samples[:700]), stream.accept(samples[700:]), stream.finish()]
    )
    assert_bits(rows, from_file)


def test_arrays_that_do_not_hold_a_real_signal_are_refused():
    stream = vired_tools.MfccStream(RATE)
    for bad, words in [
        (np.zeros(1600, dtype=complex), "complex samples"),
        (np.zeros(1600, dtype=bool), "boolean samples"),
        (np.zeros(1600, dtype=np.int64), "int64 samples are no PCM width"),
        (np.zeros(1600, dtype=np.uint16), "uint16 samples are no PCM width"),
        (np.zeros((2, 16000)), "looks channels-first (2 channels of 16000 samples)"),
        (np.zeros((2, 3, 4)), "must be 1-D"),
    ]:
        with pytest.raises(ValueError, match=words.replace("(", r"\(").replace(")", r"\)")):
            vired_tools.mfcc(bad, RATE)
        with pytest.raises(ValueError, match="channels-first|complex|boolean|PCM|1-D"):
            stream.accept(bad)
    with pytest.raises(ValueError, match=r"array\.T with channel=N \(0 to 1\) or mix=True"):
        vired_tools.mfcc(np.zeros((2, 16000)), RATE)


def test_an_n_by_1_chunk_is_one_channel_in_the_stream_and_in_mfcc():
    signal = np.random.default_rng(5).uniform(-1, 1, 3000)
    whole = vired.compute_from_data(signal, RATE, *DEFAULTS)[0]
    assert_bits(vired_tools.mfcc(signal[:, None], RATE).mfccs, whole)
    stream = vired_tools.MfccStream(RATE)
    rows = np.concatenate(
        [stream.accept(signal[:1234, None]), stream.accept(signal[1234:]), stream.finish()]
    )
    assert_bits(rows, whole)
    # Numbers in a list are taken as they are, as before.
    assert_bits(vired_tools.mfcc(list(signal), RATE).mfccs, whole)


@pytest.mark.parametrize(
    "value, shown",
    [(np.nan, "NaN"), (np.inf, "infinite"), (-np.inf, "infinite"), (1e308, "1e+308")],
)
def test_samples_that_make_nan_results_are_named(tmp_path, value, shown):
    signal = np.zeros(3200)
    signal[1234] = value
    with pytest.warns(UserWarning, match=re.escape(f"sample 1234 is {shown}")):
        vired_tools.mfcc(signal, RATE)
    if not np.isfinite(value):
        # float32 is read in place, and checked in place.
        with pytest.warns(UserWarning, match=re.escape(f"sample 1234 is {shown}")):
            vired_tools.mfcc(signal.astype(np.float32), RATE)
    path = tmp_path / "bad.wav"
    soundfile.write(path, signal, RATE, subtype="DOUBLE")
    _, stderr = analysed(path)
    assert f"warning: {path}: sample 1234 is {shown}" in stderr
    clean = np.zeros(3200)
    clean[7] = 2.5  # above full scale, but a number the analysis takes
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vired_tools.mfcc(clean, RATE)


# -- rates and memory under attack -------------------------------------------


def aiff_at(rate, frames=800):
    """An AIFF header of ``rate`` Hz (80-bit extended float) over 16-bit silence."""
    exponent = rate.bit_length() - 1
    mantissa = rate << (63 - exponent)
    rate80 = struct.pack(">HQ", 16383 + exponent, mantissa)
    comm = struct.pack(">hIh", 1, frames, 16) + rate80
    ssnd = struct.pack(">II", 0, 0) + bytes(2 * frames)
    body = (
        b"AIFF"
        + b"COMM"
        + struct.pack(">I", len(comm))
        + comm
        + b"SSND"
        + struct.pack(">I", len(ssnd))
        + ssnd
    )
    return b"FORM" + struct.pack(">I", len(body)) + body


@pytest.mark.parametrize(
    "name, blob, rate",
    [
        ("high.aiff", aiff_at(800_000_000), 800_000_000),
        ("high.wav", wave_bytes(pcm(16, [0] * 7000), sample_rate=268_000_000), 268_000_000),
    ],
    ids=["aiff-800MHz", "wave-268MHz"],
)
def test_implausible_rates_are_refused_naming_the_rate(tmp_path, name, blob, rate):
    path = write(tmp_path, name, blob)
    done = run_vired(path)
    assert done.returncode == 1
    assert f"a sample rate of {rate} Hz, above 1000000 Hz" in done.stderr
    assert "--allow-high-rate" in done.stderr and "Traceback" not in done.stderr
    with pytest.raises(vired_tools.AudioError, match=f"{rate} Hz"):
        vired_tools.load(path)


def test_a_high_rate_is_analysed_when_asked_for(tmp_path):
    path = write(
        tmp_path,
        "2mhz.wav",
        wave_bytes(pcm(16, [k % 50 for k in range(60000)]), sample_rate=2_000_000),
    )
    got, _ = analysed(path, "--allow-high-rate")
    want = vired.compute_from_file(str(path), *params_for(2_000_000))[0]
    assert_bits(got, want)
    # vired batch: the file fails without the option, and is analysed with it.
    out = tmp_path / "out"
    refused = run_vired("batch", path, "-o", out, "-q")
    assert refused.returncode == 1 and "2000000 Hz" in refused.stderr
    assert "Traceback" not in refused.stderr
    done = run_vired("batch", path, "-o", out, "-q", "--allow-high-rate")
    assert done.returncode == 0, done.stderr
    assert_bits(np.load(out / "2mhz.mfcc.npy"), want)
    with pytest.raises(ValueError, match="rate=1000000000 Hz is above 1000000 Hz"):
        vired_tools.mfcc(np.zeros(RATE), RATE, rate=10**9)
    with pytest.raises(ValueError, match="sample_rate=2000000 Hz"):
        vired_tools.MfccStream(2_000_000) if False else vired_tools.mfcc(np.zeros(9), 2_000_000)


def test_the_array_road_checks_memory_before_it_resamples(monkeypatch):
    monkeypatch.setattr(memory, "_available_memory", lambda: 1 << 30)

    def never(*args, **kwargs):
        raise AssertionError("resampled before the memory was checked")

    monkeypatch.setattr("vired_tools.audio.resampling.soxr.resample", never)
    with pytest.raises(
        memory.MemoryPlanError,
        match=r"the array: 1000000000 samples at 1000000000 Hz \(1 s\) need "
        r"about [0-9.]+ GB",
    ) as caught:
        vired_tools.mfcc(np.zeros(RATE), RATE, rate=10**9, allow_high_rate=True)
    assert caught.value.cause == "length"


def test_decoded_samples_are_counted_once(monkeypatch):
    params = params_for(48000)
    frames = 3 * 3600 * 48000  # three hours at 48 kHz: 4.1 GB of doubles
    plan = sum(memory.plan_bytes(params, 48000, frames).values())
    held = frames * 8 + plan
    monkeypatch.setattr(memory, "_available_memory", lambda: 2 * held + 2)
    memory.check_decoding(params, "long.flac", frames, 1, 48000, None)
    monkeypatch.setattr(memory, "_available_memory", lambda: 2 * held - 2)
    with pytest.raises(memory.MemoryPlanError) as caught:
        memory.check_decoding(params, "long.flac", frames, 1, 48000, None)
    message = str(caught.value)
    assert caught.value.cause == "length"
    assert "long.flac: 518400000 samples (as its header claims) at 48000 Hz (3:00:00)" in message
    assert "fft_order" not in message and "MfccStream" in message


def test_an_absurd_length_is_capped_not_printed(monkeypatch):
    monkeypatch.setattr(memory, "_available_memory", lambda: 16 << 30)
    with pytest.raises(memory.MemoryPlanError) as caught:
        memory.check_decoding(params_for(RATE), "x", 1 << 62, 2, RATE, None)
    assert "more than the machine's address space" in str(caught.value)
    assert "GB" not in str(caught.value).split("address space")[0]
    monkeypatch.setattr(memory, "_available_memory", lambda: 16 << 30)
    memory.share_memory(4)
    try:
        assert memory.memory_bound() == (16 << 30) // 2 // 4
    finally:
        memory.share_memory(1)


@pytest.mark.parametrize("length", [True, False], ids=["length", "tables"])
def test_a_refusal_in_a_batch_shows_figures_that_differ_and_names_a_smaller_j(monkeypatch, length):
    # 15 analyses share 7.5 GB; this one needs a little more than its 0.5 GB.
    monkeypatch.setattr(memory, "_available_memory", lambda: 2 * 15 * 500_000_000)
    memory.share_memory(15)
    try:
        with pytest.raises(memory.MemoryPlanError) as caught:
            if length:
                memory.check_memory(params_for(RATE), RATE, 60_000_000, samples=60_000_000)
            else:
                memory.check_memory(params_for(RATE), RATE, 0, extra=520_000_000)
    finally:
        memory.share_memory(1)
    message = str(caught.value)
    needed, share = re.findall(r"\b(\d+\.\d+) GB", message)[:2]
    assert needed != share and float(needed) > float(share), message
    assert "for 15 at once" in message
    assert any("-j 14" in hint for hint in caught.value.hints), caught.value.hints
    # Alone, nothing is shared, and no -j is named.
    monkeypatch.setattr(memory, "_available_memory", lambda: 1_000_000_000)
    with pytest.raises(memory.MemoryPlanError) as caught:
        memory.check_memory(params_for(RATE), RATE, 60_000_000, samples=60_000_000)
    assert not any("-j" in hint for hint in caught.value.hints)


def streaminfo_claiming(flac, total):
    """``flac`` with its STREAMINFO's 36-bit total sample count set to ``total``."""
    blob = bytearray(flac)
    at = 8 + 13  # 'fLaC', the block header, then 13 bytes into STREAMINFO
    packed = int.from_bytes(blob[at : at + 5], "big")
    packed = (packed & ~((1 << 36) - 1)) | total
    blob[at : at + 5] = packed.to_bytes(5, "big")
    return bytes(blob)


def test_a_damaged_flac_claiming_billions_of_samples_is_refused(short, tmp_path):
    flac = tmp_path / "good.flac"
    tool("flac", "-s", "-o", flac, short)
    path = write(tmp_path, "bad.flac", streaminfo_claiming(flac.read_bytes(), (1 << 36) - 1))
    with pytest.raises(vired_tools.AudioError, match="68719476735 samples .as its header claims"):
        vired_tools.load(path)
    done = run_vired(path)
    assert done.returncode == 1 and "as its header claims" in done.stderr
    assert "fft-order" not in done.stderr and "Traceback" not in done.stderr


def rf64_bytes(data_size, samples):
    ds64 = struct.pack("<QQQI", 0, data_size, data_size // 2, 0)
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, 2 * RATE, 2, 16)
    body = (
        b"WAVE"
        + b"ds64"
        + struct.pack("<I", len(ds64))
        + ds64
        + b"fmt "
        + struct.pack("<I", len(fmt))
        + fmt
        + b"data"
        + struct.pack("<I", 0xFFFFFFFF)
        + samples
    )
    return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + body


VALUES = [k % 300 for k in range(3200)]


@pytest.mark.parametrize(
    "name, blob",
    [
        ("huge.rf64", rf64_bytes(1 << 63, pcm(16, VALUES))),
        (
            "huge-float.w64",
            w64_bytes(
                struct.pack("<HHIIHH", 3, 1, RATE, 4 * RATE, 4, 32),
                np.array(full_scale(16, VALUES), "<f4").tobytes(),
                data_size=1 << 62,
            ),
        ),
    ],
    ids=["rf64", "float-w64"],
)
def test_a_data_size_past_any_file_is_truncation_not_a_traceback(tmp_path, name, blob):
    path = write(tmp_path, name, blob)
    got, stderr = analysed(path)
    assert "truncated: 3200 of" in stderr
    samples = np.array(full_scale(16, VALUES))
    assert_bits(got, vired.compute_from_data(samples, RATE, *DEFAULTS)[0])


def test_a_damaged_w64_is_refused_naming_it_without_a_traceback(tmp_path):
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, 2 * RATE, 2, 16)
    path = write(tmp_path, "huge.w64", w64_bytes(fmt, pcm(16, VALUES), data_size=1 << 62))
    done = run_vired(path)
    assert done.returncode == 1
    assert "huge.w64: W64 (format 1 (PCM), 16-bit), but libsndfile cannot read it" in done.stderr
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr


# -- messages that name the container -----------------------------------------


def test_a_malformed_caf_keeps_libsndfiles_reason(tmp_path):
    path = tmp_path / "good.caf"
    soundfile.write(path, np.zeros(1000), RATE, format="CAF", subtype="PCM_16")
    blob = bytearray(path.read_bytes())
    at = blob.index(b"desc")
    blob[at + 4 : at + 12] = struct.pack(">q", 3)
    done = run_vired(write(tmp_path, "bad.caf", bytes(blob)))
    assert done.returncode == 1
    assert (
        "bad.caf: CAF, but libsndfile cannot read it: Supported file format but file "
        "is malformed" in done.stderr
    )
    assert "not an audio file" not in done.stderr


def test_an_empty_opus_stream_is_named_as_opus(tmp_path):
    path = tmp_path / "empty.opus"
    tool(
        "ffmpeg",
        "-v",
        "error",
        "-f",
        "lavfi",
        "-i",
        "anullsrc=r=48000:cl=mono",
        "-t",
        "0",
        "-c:a",
        "libopus",
        path,
    )
    done = run_vired(path)
    assert done.returncode == 1
    assert "empty.opus: Ogg Opus, but libsndfile cannot read it" in done.stderr
    assert "begins with" not in done.stderr


@pytest.mark.parametrize(
    "name, out",
    [
        ("x.voc", "x.mfcc.npy"),
        ("take.au", "take.mfcc.npy"),
        ("x.sph", "x.mfcc.npy"),
        ("take1", "take1.mfcc.npy"),
    ],
)
def test_every_container_suffix_is_dropped_from_the_output_name(name, out):
    assert output_name(Path(name)) == out


def test_the_memory_available_is_read_at_most_once_a_second(monkeypatch):
    # Reading /proc/meminfo costs more than a short analysis: a figure read
    # within the last second serves.
    reads = []
    monkeypatch.setattr(memory, "_read_available_memory", lambda: reads.append(1) or 8 << 30)
    monkeypatch.setattr(memory, "_memory_read", (-10.0, None))
    clock = [100.0]
    monkeypatch.setattr(memory.time, "monotonic", lambda: clock[0])
    assert memory._available_memory() == 8 << 30
    clock[0] += 0.5
    assert memory._available_memory() == 8 << 30 and len(reads) == 1
    clock[0] += 0.6
    memory._available_memory()
    assert len(reads) == 2


@pytest.mark.parametrize(
    "values, index",
    [
        ([1e149] * 200, None),  # squares that sum past 1e300, each sample fine
        ([0.5] * 300 + [np.nan], 300),
        ([0.5] * 10 + [-np.inf] + [np.nan], 10),
        ([1e151] + [0.0] * 5, 0),
        (np.array([0.1] * 9 + [np.inf], dtype=np.float32), 9),
        (np.full(4, 3e38, dtype=np.float32), None),  # a float32 sum that overflows
    ],
)
def test_unusable_samples_are_found_in_one_pass_or_looked_at(values, index):
    from vired_tools.audio import first_unusable

    assert first_unusable(np.asarray(values)) == index


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_the_first_unusable_sample_of_a_long_signal_on_any_thread_count(dtype):
    # Long enough to be split over threads: the first bad sample is found
    # whichever range holds it, and an earlier range's wins over a later's.
    from vired_tools.audio import first_unusable

    n = 5_000_000
    x = np.full(n, 0.25, dtype=dtype)
    if dtype == np.float64:
        x[7] = -1e150  # at the bound: usable
    cases = [
        ([0], 0),
        ([1023, 1024], 1023),
        ([n // 2], n // 2),
        ([n - 1], n - 1),
        ([n - 9, 3 * n // 8], 3 * n // 8),
    ]
    assert first_unusable(x) is None
    for bad, expected in cases:
        for value in (np.nan, -np.inf, 1e151 if dtype == np.float64 else np.inf):
            x[bad] = value
            for threads in (1, 3, 8, None):
                assert first_unusable(x, threads) == expected, (bad, value, threads)
            x[bad] = 0.25
    # Views the engine does not read in place are looked at by NumPy.
    x[7], x[n - 2] = 0.25, np.nan
    assert first_unusable(x[::2]) == (n - 2) // 2
    assert first_unusable(x.astype(np.float16)) == n - 2
