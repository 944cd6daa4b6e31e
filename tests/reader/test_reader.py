"""The WAVE reader: what it opens, what it refuses, and the samples it yields."""

import ctypes
import os
import random
import shutil
import subprocess
import wave

import capi
import numpy as np
import pytest
from wavefile import chunk, full_scale, pcm, wave_bytes, write

import vired

FIELDS = [name for name, _ in capi.WAVE_INFO._fields_]
ZERO_RECORD = dict.fromkeys(FIELDS, 0)

_libc_ftell = capi.libc.ftell
_libc_ftell.argtypes = [ctypes.c_void_p]
_libc_ftell.restype = ctypes.c_long

# A NaN with a payload of its own: no sample converts to it.
SENTINEL = np.frombuffer(np.uint64(0x7FF8DEADBEEF0001).tobytes(), dtype=np.float64)[0]

SOX = shutil.which("sox")
# CI installs sox; there a missing sox is a fault, not a reason to skip.
needs_sox = pytest.mark.skipif(
    SOX is None and not os.environ.get("CI"), reason="sox is not installed"
)


def same_bits(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def record(info):
    return {name: getattr(info, name) for name in FIELDS}


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def wave_open(path):
    """wave_open over a record that starts full of 0xAB, so that clearing it shows."""
    info = capi.WAVE_INFO()
    ctypes.memset(ctypes.byref(info), 0xAB, ctypes.sizeof(info))
    fp = capi.wave_open(None if path is None else os.fsencode(path), ctypes.byref(info))
    return fp, info


def read(fp, info, start, count):
    """wave_read_double into a buffer of sentinels one longer than asked for.

    Returns the result code, the count elements asked for, and whether the
    element past them is still the sentinel.
    """
    dest = np.full(count + 1, SENTINEL)
    rc = capi.wave_read_double(fp, ctypes.byref(info), capi.ptr(dest), start, count)
    return rc, dest[:count], same_bits(dest[count:], [SENTINEL])


def untouched(values):
    return same_bits(values, np.full(len(values), SENTINEL))


@pytest.fixture
def opened(tmp_path):
    """Opens bytes or a path, asserts it opened, and closes every stream at the end."""
    streams = []

    def open_(blob_or_path, name="f.wav"):
        path = (
            blob_or_path
            if isinstance(blob_or_path, (str, os.PathLike))
            else write(tmp_path, name, blob_or_path)
        )
        fp, info = wave_open(path)
        assert fp, "wave_open refused the file"
        streams.append(fp)
        return fp, info

    yield open_
    for fp in streams:
        assert capi.wave_close(fp) == 0


def read_all(fp, info):
    rc, values, guard = read(fp, info, 0, info.coNumSamples)
    assert rc == capi.CWAVE_SUCCESS and guard
    return values


# ---- the record ---------------------------------------------------------------


def test_46_byte_file_record_and_position(opened):
    # The byte rate is stored as declared, never checked; so is a block
    # narrower than the sample.
    blob = wave_bytes(pcm(16, [-2]), sample_rate=16000, byte_rate=12345, block_align=1)
    assert len(blob) == 46
    fp, info = opened(blob)
    assert record(info) == {
        "leChunkSize": 38,
        "leSubchunkFmtSize": 16,
        "leAudioFormat": 1,
        "leNumChannels": 1,
        "leSampleRate": 16000,
        "leByteRate": 12345,
        "leBlockAlign": 1,
        "leBitsPerSample": 16,
        "leSubchunkDataSize": 2,
        "coNumSamples": 1,
        "coSubchunkDataStart": 44,
        "coBytesPerSample": 2,
        "coMaxDataPosition": 46,
    }
    assert _libc_ftell(fp) == 44
    assert same_bits(read_all(fp, info), [-2 / 32768])


# ---- refusals -----------------------------------------------------------------

ONE_SAMPLE = pcm(16, [1000])

REFUSED = {
    "RIFX mark": dict(riff_mark=b"RIFX"),
    "lower-case riff": dict(riff_mark=b"riff"),
    "AVI form": dict(wave_mark=b"AVI "),
    "WAVE mark off by one byte": dict(wave_mark=b"WAVF"),
    "RIFF size 0": dict(riff_size=0),
    # The data header ends exactly at the declared end: it must end before it.
    "RIFF size 36": dict(riff_size=36),
    "fmt size 15": dict(fmt_size=15),
    "fmt size 0": dict(fmt_size=0),
    "format 0": dict(audio_format=0),
    "IEEE float": dict(audio_format=3),
    "A-law": dict(audio_format=6),
    "mu-law": dict(audio_format=7),
    "extensible": dict(audio_format=65534),
    "no channels": dict(channels=0),
    "stereo": dict(channels=2),
    "0 bits": dict(bits=0),
    "1 bit": dict(bits=1),
    "4 bits": dict(bits=4),
    "7 bits": dict(bits=7),
    "33 bits": dict(bits=33),
    "64 bits": dict(bits=64),
    "no fmt chunk (id FMT )": dict(fmt_id=b"FMT "),
    "no fmt chunk (id fmt NUL)": dict(fmt_id=b"fmt\0"),
    "no fmt chunk at all": dict(order=("data",)),
    "no data chunk (id DATA)": dict(data_id=b"DATA"),
    "no data chunk at all": dict(order=("fmt ",)),
    "data size 0": dict(data_size=0),
}


def assert_refused(path):
    before = open_fds()
    fp, info = wave_open(path)
    assert fp is None
    assert record(info) == ZERO_RECORD
    assert open_fds() == before


@pytest.mark.parametrize("fields", REFUSED.values(), ids=REFUSED.keys())
def test_refused_header(tmp_path, fields):
    assert_refused(write(tmp_path, "bad.wav", wave_bytes(ONE_SAMPLE, **fields)))


@pytest.mark.parametrize("length", range(44))
def test_refused_when_cut_inside_the_header(tmp_path, length):
    blob = wave_bytes(ONE_SAMPLE)[:length]
    assert_refused(write(tmp_path, "short.wav", blob))


def test_refused_paths(tmp_path):
    assert_refused(None)
    assert_refused(tmp_path / "missing.wav")
    # A directory opens as a stream on Linux, but nothing can be read from it.
    assert_refused(tmp_path)


# ---- the block size ----------------------------------------------------------------


def s24_in_4_bytes(values):
    """24-bit samples in the low three bytes of 4-byte containers, sign-extended,
    as arecord -f S24_LE writes them."""
    return b"".join(v.to_bytes(4, "little", signed=True) for v in values)


def test_24_bits_in_4_byte_containers_are_refused(tmp_path):
    # One second at 16 kHz: read packed, its 64000 bytes would be 21333
    # samples of garbage.
    values = ramp(24, 16000)
    path = write(tmp_path, "s24le.wav", wave_bytes(s24_in_4_bytes(values), bits=24, block_align=4))
    assert_refused(path)
    before = open_fds()
    with pytest.raises(ValueError, match=r"^Error while calling compute_mfcc_from_file\(\)$"):
        vired.compute_from_file(str(path), 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)
    result = capi.mfcc_from_file(path, 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)
    assert result.rc == capi.VIRED_FAILURE and result.ptr == capi.UNSET_PTR
    assert (result.mfcc_length, result.data_length, result.sample_rate) == (capi.UNSET_LENGTH,) * 3
    assert open_fds() == before


@pytest.mark.parametrize(
    "bits, block_align",
    [
        (8, 2),
        (12, 3),
        (16, 3),
        (16, 4),
        (20, 4),
        (24, 6),
        (32, 5),
        (32, 8),
        (16, 0xFFFF),
    ],
)
def test_blocks_wider_than_the_sample_are_refused(tmp_path, bits, block_align):
    samples = bytes(range(256)) * block_align
    assert_refused(
        write(tmp_path, "wide.wav", wave_bytes(samples, bits=bits, block_align=block_align))
    )


@pytest.mark.parametrize("bits", [8, 12, 16, 20, 24, 32])
@pytest.mark.parametrize("block", ["equal", "smaller", "zero"])
def test_blocks_up_to_the_sample_read_packed(opened, bits, block):
    width = (bits + 7) // 8
    block_align = {"equal": width, "smaller": width - 1, "zero": 0}[block]
    values = ramp(bits, 300)
    fp, info = opened(wave_bytes(pcm(bits, values), bits=bits, block_align=block_align))
    assert (info.leBlockAlign, info.coBytesPerSample, info.coNumSamples) == (
        block_align,
        width,
        300,
    )
    assert same_bits(read_all(fp, info), full_scale(bits, values))


# ---- chunk layouts that open ----------------------------------------------------


def layout(order, **extra):
    return wave_bytes(pcm(16, [1, -1]), order=order, extra_chunks=extra)


@pytest.mark.parametrize(
    "blob, data_start",
    [
        # RIFF size 37: the data header ends one byte before the declared end.
        (wave_bytes(pcm(16, [1, -1]), riff_size=37), 44),
        # A declared size of 2^32 - 1 lets the walk run over the whole file.
        (wave_bytes(pcm(16, [1, -1]), riff_size=0xFFFFFFFF), 44),
        # The two extra bytes of an 18-byte "fmt " chunk are never read.
        (wave_bytes(pcm(16, [1, -1]), fmt_extra=b"\xff\xff"), 46),
        (wave_bytes(pcm(16, [1, -1]), sample_rate=0), 44),
        (layout(("junk", "fmt ", "data"), junk=chunk(b"JUNK", b"\0" * 28)), 80),
        (layout(("data", "fmt ")), 20),
        # An odd-sized chunk followed at once by the next header (no pad byte).
        (layout(("fmt ", "odd", "data"), odd=chunk(b"LIST", b"abc")), 55),
        # Of two data chunks the first counts.
        (layout(("fmt ", "data", "more"), more=chunk(b"data", pcm(16, [7, 7, 7]))), 44),
    ],
    ids=[
        "RIFF size 37",
        "RIFF size 2^32-1",
        "fmt 18 bytes",
        "rate 0",
        "JUNK first",
        "data before fmt",
        "odd chunk unpadded",
        "two data chunks",
    ],
)
def test_layouts_that_open(opened, blob, data_start):
    fp, info = opened(blob)
    assert (info.coSubchunkDataStart, info.leSubchunkDataSize, info.coNumSamples) == (
        data_start,
        4,
        2,
    )
    assert _libc_ftell(fp) == data_start
    assert same_bits(read_all(fp, info), [1 / 32768, -1 / 32768])


def test_pad_byte_after_odd_chunk_is_read_as_the_next_header(tmp_path):
    # A writer that pads the odd chunk puts a NUL before "data"; the walk reads
    # its header one byte early ("\0dat", size "a" + 3 bytes), whose size
    # carries it past the end, so no data chunk is found.
    padded = layout(("fmt ", "odd", "data"), odd=chunk(b"LIST", b"abc") + b"\0")
    assert_refused(write(tmp_path, "padded.wav", padded))


# ---- sample conversion ----------------------------------------------------------


@pytest.mark.parametrize(
    "bits, data, expected",
    [
        (8, b"\x00\x80\xff\x7f\x81", [-1.0, 0.0, 0.9921875, -(2**-7), 2**-7]),
        (
            16,
            b"\x00\x80\xff\x7f\x00\x00\xff\xff\x01\x00",
            [-1.0, 0.999969482421875, 0.0, -(2**-15), 2**-15],
        ),
        (
            24,
            b"\x00\x00\x80\xff\xff\x7f\x00\x00\x00\xff\xff\xff\x01\x00\x00\x00\x00\xff",
            [-1.0, 1 - 2**-23, 0.0, -(2**-23), 2**-23, -(2**-7)],
        ),
        (
            32,
            b"\x00\x00\x00\x80\xff\xff\xff\x7f\xff\xff\xff\xff\x01\x00\x00\x00",
            [-1.0, 1 - 2**-31, -(2**-31), 2**-31],
        ),
        # Widths between whole bytes are left-justified in the next whole byte.
        (12, b"\xf0\x7f\x00\x80\x10\x00", [1 - 2**-11, -1.0, 2**-11]),
        (20, b"\xf0\xff\x7f\x00\x00\x80\x10\x00\x00", [1 - 2**-19, -1.0, 2**-19]),
        (9, b"\x80\x7f\x00\x80", [1 - 2**-8, -1.0]),
        (31, b"\xfe\xff\xff\x7f\x00\x00\x00\x80", [1 - 2**-30, -1.0]),
    ],
)
def test_sample_conversion_at_the_extremes(opened, bits, data, expected):
    fp, info = opened(wave_bytes(data, bits=bits))
    assert (info.coBytesPerSample, info.coNumSamples) == ((bits + 7) // 8, len(expected))
    assert same_bits(read_all(fp, info), expected)


@pytest.mark.parametrize("bits", [8, 9, 12, 16, 17, 20, 24, 25, 32])
def test_random_samples_of_every_container(opened, bits):
    rng = random.Random(bits)
    low, high = (0, 2**bits - 1) if bits <= 8 else (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)
    values = [low, high] + [rng.randint(low, high) for _ in range(500)]
    fp, info = opened(wave_bytes(pcm(bits, values), bits=bits))
    assert same_bits(read_all(fp, info), full_scale(bits, values))


@pytest.mark.parametrize(
    "bits, data_size, count",
    [
        (8, 3, 3),
        (16, 5, 2),
        (16, 1, 0),
        (12, 5, 2),
        (24, 7, 2),
        (20, 8, 2),
        (32, 7, 1),
    ],
)
def test_incomplete_last_sample_is_not_counted(opened, bits, data_size, count):
    fp, info = opened(wave_bytes(bytes(range(1, data_size + 1)), bits=bits))
    assert (info.leSubchunkDataSize, info.coNumSamples) == (data_size, count)
    assert read(fp, info, 0, count)[0] == capi.CWAVE_SUCCESS
    assert read(fp, info, 0, count + 1)[0] == capi.CWAVE_FAILURE


# ---- data chunks that declare more than the file holds -----------------------------


@pytest.mark.parametrize(
    "bits, declared, riff_size, present",
    [
        (16, 200, 236, 61),  # a recording cut short
        (24, 30, 66, 8),
        (16, 0x7FFFF000, 0x7FFFF024, 64),  # placeholders of a writer that could not seek back
        (16, 0xFFFFFFFF, 0xFFFFFFFF, 20),
        (16, 2, 38, 0),  # cut right after the data header
    ],
)
def test_truncated_data_counts_the_samples_present(opened, bits, declared, riff_size, present):
    width = (bits + 7) // 8
    values = list(range(-present // width, present // width + 1))[: present // width]
    samples = pcm(bits, values) + b"\x7f" * (present % width)
    fp, info = opened(wave_bytes(samples, bits=bits, data_size=declared, riff_size=riff_size))
    assert info.leSubchunkDataSize == declared
    assert info.coNumSamples == present // width
    assert info.coMaxDataPosition == (44 + declared) % 2**32
    assert same_bits(read_all(fp, info), full_scale(bits, values))
    rc, values_past, _ = read(fp, info, 0, info.coNumSamples + 1)
    assert rc == capi.CWAVE_FAILURE and untouched(values_past)


@pytest.mark.parametrize("left", [0, 20, 21])
def test_read_fails_when_the_file_shrinks_after_open(opened, tmp_path, left):
    # Every counted sample was in the file at open; a batch that then delivers
    # nothing is an I/O fault, reported instead of passed off as zeros. The
    # file is larger than any stdio buffer, so the cut is seen.
    path = write(tmp_path, "shrinking.wav", wave_bytes(pcm(16, ramp(16, 100000))))
    fp, info = opened(path)
    os.truncate(path, 44 + left)
    rc, _, guard = read(fp, info, 0, 100000)
    assert rc == capi.CWAVE_FAILURE and guard


def sparse_file_past_4_gib(directory, junk_size, samples):
    """A file whose data chunk follows a JUNK chunk of junk_size bytes, left as a hole."""
    path = directory / "big.wav"
    head = wave_bytes(b"", riff_size=0xFFFFFFFF, order=("fmt ",)) + chunk(b"JUNK", b"", junk_size)
    with open(path, "wb") as f:
        f.write(head)
        f.seek(len(head) + junk_size)
        f.write(chunk(b"data", samples))
    return path


def test_data_that_runs_past_4_gib(opened, tmp_path):
    # The samples from number 24 on lie beyond 2^32: a 32-bit offset would
    # wrap onto the RIFF header.
    values = ramp(16, 100)
    path = sparse_file_past_4_gib(tmp_path, 2**32 - 100, pcm(16, values))
    fp, info = opened(path)
    assert (info.coSubchunkDataStart, info.coNumSamples) == (2**32 - 48, 100)
    expected = full_scale(16, values)
    for start, count in [(0, 100), (30, 10), (20, 8)]:
        rc, got, guard = read(fp, info, start, count)
        assert rc == capi.CWAVE_SUCCESS and guard
        assert same_bits(got, expected[start : start + count])


def test_data_that_starts_past_4_gib_is_refused(tmp_path):
    # The latest header the RIFF bound admits puts the first sample at 2^32 + 6,
    # beyond what the record's 32-bit offset can hold.
    assert_refused(sparse_file_past_4_gib(tmp_path, 2**32 - 46, pcm(16, [1, 2])))


# ---- wave_read_double's range test ----------------------------------------------

TEN = [(-1) ** i * 1000 * i for i in range(10)]


@pytest.mark.parametrize(
    "start, count, accepted",
    [
        (0, 10, True),
        (9, 1, True),
        (3, 7, True),
        (10, 0, True),
        (0, 0, True),
        (0, 11, False),
        (10, 1, False),
        (9, 2, False),
        (0xFFFFFFFF, 1, False),
        # A 32-bit sum would wrap to 0 and pass.
        (1, 0xFFFFFFFF, False),
        (0xFFFFFFFF, 0xFFFFFFFF, False),
    ],
)
def test_range_test(opened, start, count, accepted):
    fp, info = opened(wave_bytes(pcm(16, TEN)))
    position = _libc_ftell(fp)
    # Asking for 2^32 - 1 doubles must fail before anything is written, so a
    # destination of one sentinel suffices there.
    shown = min(count, 16)
    dest = np.full(shown + 1, SENTINEL)
    rc = capi.wave_read_double(fp, ctypes.byref(info), capi.ptr(dest), start, count)
    if accepted:
        assert rc == capi.CWAVE_SUCCESS
        assert same_bits(dest[:count], full_scale(16, TEN[start : start + count]))
        assert untouched(dest[count:])
    else:
        assert rc == capi.CWAVE_FAILURE
        assert untouched(dest)
        assert _libc_ftell(fp) == position


def test_all_zero_record_refuses_before_touching_the_stream(opened):
    fp, _ = opened(wave_bytes(pcm(16, TEN)))
    zero = capi.WAVE_INFO()
    for start, count in [(0, 1), (0, 10), (5, 1)]:
        rc, values, guard = read(fp, zero, start, count)
        assert rc == capi.CWAVE_FAILURE and untouched(values) and guard
        assert _libc_ftell(fp) == 44


# ---- batches and positions ------------------------------------------------------


def ramp(bits, n):
    """n distinct-looking values of the width, so a sample out of place shows."""
    if bits == 8:
        return [(i * 37 + 11) % 256 for i in range(n)]
    span = 2**bits
    return [((i * 7919 + 12345) % span) - span // 2 for i in range(n)]


@pytest.mark.parametrize("bits", [8, 16, 24, 32])
@pytest.mark.parametrize("count", [1, 4095, 4096, 4097, 8192, 8193, 10000])
def test_one_call_across_batches(opened, bits, count):
    values = ramp(bits, count)
    fp, info = opened(wave_bytes(pcm(bits, values), bits=bits))
    rc, got, guard = read(fp, info, 0, count)
    assert rc == capi.CWAVE_SUCCESS and guard
    assert same_bits(got, full_scale(bits, values))
    # The stream stands just past the last sample delivered.
    assert _libc_ftell(fp) == 44 + count * (bits // 8)


@pytest.mark.parametrize("start, count", [(4000, 200), (1, 9999), (4095, 4098), (8191, 1809)])
def test_runs_that_straddle_batches(opened, start, count):
    values = ramp(16, 10000)
    fp, info = opened(wave_bytes(pcm(16, values)))
    rc, got, guard = read(fp, info, start, count)
    assert rc == capi.CWAVE_SUCCESS and guard
    assert same_bits(got, full_scale(16, values[start : start + count]))


def test_repositioning(opened):
    values = ramp(16, 1000)
    expected = full_scale(16, values)
    fp, info = opened(wave_bytes(pcm(16, values)))
    runs = [(0, 50), (50, 50), (100, 200), (100, 200), (500, 100), (0, 100), (999, 1), (250, 0)]
    for start, count in runs:
        rc, got, guard = read(fp, info, start, count)
        assert rc == capi.CWAVE_SUCCESS and guard
        assert same_bits(got, expected[start : start + count])
        if count:
            assert _libc_ftell(fp) == 44 + 2 * (start + count)


def test_streams_are_independent(opened):
    a_values, b_values = ramp(16, 300), ramp(8, 300)
    fa, ia = opened(wave_bytes(pcm(16, a_values)), "a.wav")
    fb, ib = opened(wave_bytes(pcm(8, b_values), bits=8), "b.wav")
    for start in (0, 100, 200):
        assert same_bits(read(fa, ia, start, 100)[1], full_scale(16, a_values[start : start + 100]))
        assert same_bits(read(fb, ib, start, 100)[1], full_scale(8, b_values[start : start + 100]))


def test_a_copy_of_the_record_serves_as_well(opened):
    values = ramp(16, 64)
    fp, info = opened(wave_bytes(pcm(16, values)))
    copy = capi.WAVE_INFO.from_buffer_copy(info)
    assert same_bits(read(fp, copy, 10, 20)[1], full_scale(16, values[10:30]))


# ---- files from real writers ------------------------------------------------------


def extreme_and_random(bits, n, seed):
    rng = random.Random(seed)
    low, high = (0, 255) if bits == 8 else (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)
    return [low, high, (low + high + 1) // 2] + [rng.randint(low, high) for _ in range(n)]


@pytest.mark.parametrize("bits", [8, 16, 24, 32])
def test_python_wave_module_files(opened, tmp_path, bits):
    values = extreme_and_random(bits, 5000, bits)
    path = tmp_path / f"py{bits}.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(bits // 8)
        w.setframerate(22050)
        w.writeframes(pcm(bits, values))
    fp, info = opened(path)
    assert (info.leSampleRate, info.leBitsPerSample, info.coNumSamples) == (
        22050,
        bits,
        len(values),
    )
    assert same_bits(read_all(fp, info), full_scale(bits, values))


def sox_convert(tmp_path, bits, values, out_type, *, through_pipe=False):
    raw = write(tmp_path, f"in{bits}.raw", pcm(bits, values))
    out = tmp_path / f"sox{bits}-{out_type}{'-pipe' if through_pipe else ''}.wav"
    encoding = "unsigned-integer" if bits == 8 else "signed-integer"
    source = ["-t", "raw", "-r", "8000", "-e", encoding, "-b", str(bits), "-c", "1"]
    # -D: the widths match, so no dither may touch the samples.
    if through_pipe:
        # Neither end can seek: sox leaves placeholder sizes in the header.
        with open(raw, "rb") as src, open(out, "wb") as dst:
            subprocess.run(
                [SOX, "-D", *source, "-", "-t", out_type, "-"],
                stdin=src,
                stdout=dst,
                stderr=subprocess.DEVNULL,
                check=True,
            )
    else:
        subprocess.run([SOX, "-D", *source, str(raw), "-t", out_type, str(out)], check=True)
    return out


@needs_sox
@pytest.mark.parametrize("bits", [8, 16, 24, 32])
@pytest.mark.parametrize("through_pipe", [False, True], ids=["file", "pipe"])
def test_sox_plain_pcm_files(opened, tmp_path, bits, through_pipe):
    values = extreme_and_random(bits, 3000, 100 + bits)
    path = sox_convert(tmp_path, bits, values, "wavpcm", through_pipe=through_pipe)
    fp, info = opened(path)
    assert (info.leAudioFormat, info.leSampleRate, info.coNumSamples) == (1, 8000, len(values))
    assert same_bits(read_all(fp, info), full_scale(bits, values))


@needs_sox
@pytest.mark.parametrize("bits, accepted", [(8, True), (16, True), (24, False), (32, False)])
def test_sox_default_wav_files(opened, tmp_path, bits, accepted):
    """sox marks 24- and 32-bit files WAVE_FORMAT_EXTENSIBLE, which is refused."""
    values = extreme_and_random(bits, 100, 200 + bits)
    path = sox_convert(tmp_path, bits, values, "wav")
    format_tag = int.from_bytes(path.read_bytes()[20:22], "little")
    if accepted:
        assert format_tag == 1
        fp, info = opened(path)
        assert same_bits(read_all(fp, info), full_scale(bits, values))
    else:
        assert format_tag == 0xFFFE
        assert_refused(path)
