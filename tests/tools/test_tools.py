"""vired_tools.load and vired_tools.mfcc: every road to the engine gives the
bits of the plain module call over the same samples; every refusal is a
ValueError that says what was found."""

import io
import math
import os
import shutil
import struct
import sys
import warnings

import numpy as np
import pytest
import soundfile
import soxr
from support import DEFAULTS, EXAMPLE, sox
from wavefile import full_scale, pcm, wave_bytes, write

import vired
import vired_tools
from vired_tools.compute import DATA_ROAD, FILE_ROAD, analyse


@pytest.fixture(scope="module")
def speech_samples():
    with open(EXAMPLE, "rb") as f:
        blob = f.read()
    return np.frombuffer(blob[44:], "<i2") * 2.0**-15


@pytest.fixture
def speech(tmp_path):
    return shutil.copy(EXAMPLE, tmp_path / "speech.wav")


def plain(path, params=DEFAULTS):
    return vired.compute_from_file(str(path), *params)


def assert_same(result, expected):
    assert isinstance(result, vired_tools.Mfcc)
    assert result.mfccs.dtype == np.float64 and result.mfccs.shape == expected[0].shape
    assert np.array_equal(result.mfccs, expected[0])
    assert (result.data_length, result.sample_rate) == expected[1:]


def random_values(bits, count, seed):
    rng = np.random.default_rng(seed)
    low, high = (0, 2**bits) if bits <= 8 else (-(2 ** (bits - 1)), 2 ** (bits - 1))
    return [int(v) for v in rng.integers(low, high, count)] + [low, high - 1, 0]


# -- decoding -----------------------------------------------------------------


@pytest.mark.parametrize("bits", [8, 12, 16, 20, 24, 32])
def test_libsndfile_decodes_integer_pcm_to_the_readers_doubles(tmp_path, bits):
    values = random_values(bits, 5000, bits)
    blob = wave_bytes(pcm(bits, values), bits=bits, sample_rate=22050)
    path = write(tmp_path, "in.wav", blob)
    # Through libsndfile (a file object), and the module's own reader (the path).
    samples, rate = vired_tools.load(io.BytesIO(blob))
    assert rate == 22050 and samples.dtype == np.float64 and samples.flags.c_contiguous
    assert np.array_equal(samples, np.array(full_scale(bits, values)))
    params = (40, 13, 1024, 0.0, 11025.0, 0.97, 0.025, 0.010)
    assert_same(vired_tools.mfcc(io.BytesIO(blob)), plain(path, params))


# -- roads ----------------------------------------------------------------------


def roads_of_the_example(tmp_path, samples):
    """(name, source, the road it must take) for the same 16-bit samples."""
    flac = tmp_path / "speech.flac"
    soundfile.write(flac, samples, 16000, subtype="PCM_16")
    double = tmp_path / "double.wav"
    soundfile.write(double, samples, 16000, subtype="DOUBLE")
    rf64 = tmp_path / "speech.rf64"
    soundfile.write(rf64, samples, 16000, format="RF64", subtype="PCM_16")
    # An odd-sized chunk before "fmt ", with its pad byte: libsndfile steps
    # over the pad, the module's reader does not.
    padded = write(
        tmp_path,
        "padded.wav",
        wave_bytes(
            EXAMPLE.read_bytes()[44:],
            order=("odd ", "fmt ", "data"),
            extra_chunks={"odd ": b"odd \x03\x00\x00\x00abc\x00"},
        ),
    )
    return [
        ("wave path", str(EXAMPLE), FILE_ROAD),
        ("pathlike", EXAMPLE, FILE_ROAD),
        ("file object", open(EXAMPLE, "rb"), DATA_ROAD),
        ("bytes", io.BytesIO(EXAMPLE.read_bytes()), DATA_ROAD),
        ("flac", flac, DATA_ROAD),
        ("float64 wave", double, DATA_ROAD),
        ("rf64", rf64, DATA_ROAD),
        ("pad byte", padded, DATA_ROAD),
        ("array", samples, DATA_ROAD),
        ("list", list(samples), DATA_ROAD),
        ("stereo", np.stack([samples, -samples], 1), DATA_ROAD),
    ]


def test_every_road_gives_the_bits_of_the_module_on_the_wave_file(tmp_path, speech_samples):
    expected = plain(EXAMPLE)
    for name, source, road in roads_of_the_example(tmp_path, speech_samples):
        is_array = not hasattr(source, "read") and not isinstance(source, (str, os.PathLike))
        options = {"channel": 0} if name == "stereo" else {}
        done = analyse(source, 16000 if is_array else None, **options)
        assert done.road == road, name
        assert_same(done.result, expected)
        if hasattr(source, "close"):
            source.close()


def test_every_road_gives_the_same_log_energies(tmp_path, speech_samples):
    # fbank takes the roads mfcc takes; its values are those the MFCC path
    # computes before its DCT, in a stream as in one call.
    expected = vired_tools._engine.Plan(
        16000, 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010, vired_tools._engine.KIND_FBANK
    ).compute(speech_samples)
    for name, source, road in roads_of_the_example(tmp_path, speech_samples):
        is_array = not hasattr(source, "read") and not isinstance(source, (str, os.PathLike))
        options = {"channel": 0} if name == "stereo" else {}
        done = analyse(source, 16000 if is_array else None, kind="fbank", **options)
        assert done.road == road, name
        assert np.array_equal(done.result[0], expected), name
        if hasattr(source, "close"):
            source.close()
    got = vired_tools.fbank(EXAMPLE)
    assert isinstance(got, vired_tools.Fbank) and np.array_equal(got.fbank, expected)
    stream = vired_tools.MfccStream(16000, kind="fbank")
    rows = [
        stream.accept(speech_samples[i : i + 1000]) for i in range(0, speech_samples.size, 1000)
    ]
    assert np.array_equal(np.vstack(rows + [stream.finish()]), expected)
    with pytest.raises(ValueError, match="kind must be 'mfcc' or 'fbank'"):
        vired_tools.MfccStream(16000, kind="plp")


def test_float32_and_int16_arrays_give_the_bits_of_their_doubles(speech_samples):
    # int16 samples are 16-bit PCM: scaled by 2^-15, as the file they came from.
    pcm16 = np.round(speech_samples * 2**15).astype(np.int16)
    assert_same(vired_tools.mfcc(pcm16, 16000), plain(EXAMPLE))
    assert_same(vired_tools.mfcc(np.stack([pcm16, pcm16], 1), 16000, mix=True), plain(EXAMPLE))
    f32 = speech_samples.astype(np.float32)
    assert_same(
        vired_tools.mfcc(f32, 16000),
        vired.compute_from_data(f32.astype(np.float64), 16000, *DEFAULTS),
    )


def test_standard_input_is_read_whole(monkeypatch):
    class Stdin:
        buffer = io.BytesIO(EXAMPLE.read_bytes())

    monkeypatch.setattr(sys, "stdin", Stdin)
    assert_same(vired_tools.mfcc("-"), plain(EXAMPLE))


@pytest.mark.parametrize("bits", [24, 32])
def test_extensible_from_sox_equals_its_plain_pcm_twin(speech, tmp_path, bits):
    ext, twin = tmp_path / "ext.wav", tmp_path / "twin.wav"
    sox(speech, "-b", bits, ext)
    sox(ext, "-t", "wavpcm", twin)
    assert struct.unpack_from("<H", ext.read_bytes(), 20)[0] == 0xFFFE
    done = analyse(ext)
    # The engine's reader takes it, window by window, as it takes the twin.
    assert done.road == FILE_ROAD and "WAVE_FORMAT_EXTENSIBLE, PCM" in done.info.format
    assert_same(done.result, plain(twin))


def test_float_wave_stays_where_its_samples_are_looked_at(speech, tmp_path):
    # The engine's reader takes IEEE float exactly, but NaN and infinities
    # are warned about on the decoded road, so float files go there.
    path = tmp_path / "float.wav"
    sox(speech, "-e", "floating-point", "-b", 32, path)
    done = analyse(path)
    assert done.road == DATA_ROAD
    assert_same(done.result, vired_tools.mfcc(soundfile.read(path, dtype="float64")[0], 16000))


def test_channels_are_picked_or_mixed_in_channel_order(tmp_path, speech_samples):
    x = speech_samples
    third = np.linspace(-0.5, 0.5, x.size)
    path = tmp_path / "three.flac"
    soundfile.write(path, np.stack([x, -x, third], 1), 16000, subtype="PCM_24")
    with pytest.raises(ValueError, match="3 channels") as refused:
        vired_tools.load(path)
    assert isinstance(refused.value, vired_tools.ChannelError)
    with pytest.raises(ValueError, match=r"channel=3, but the source has 3 channels"):
        vired_tools.load(path, channel=3)
    decoded, _ = soundfile.read(path, dtype="float64")
    for channel in range(3):
        samples, _ = vired_tools.load(path, channel=channel)
        assert samples.flags.c_contiguous and np.array_equal(samples, decoded[:, channel])
    mixed, _ = vired_tools.load(path, mix=True)
    assert np.array_equal(mixed, (decoded[:, 0] + decoded[:, 1] + decoded[:, 2]) / 3)
    assert_same(vired_tools.mfcc(path, mix=True), vired.compute_from_data(mixed, 16000, *DEFAULTS))
    with pytest.raises(ValueError, match="not both"):
        vired_tools.load(path, channel=0, mix=True)


def test_resampling_is_soxr_at_its_very_high_quality(speech, speech_samples):
    assert vired_tools.RESAMPLE_QUALITY == "VHQ"
    expected = soxr.resample(speech_samples, 16000, 44100, quality="VHQ")
    samples, rate = vired_tools.load(speech, rate=44100)
    assert rate == 44100 and np.array_equal(samples, expected)
    done = analyse(speech, rate=44100)
    assert done.road == DATA_ROAD and done.params.fft_order == 2048
    params = (40, 13, 2048, 0.0, 22050.0, 0.97, 0.025, 0.010)
    assert_same(done.result, vired.compute_from_data(expected, 44100, *params))
    # The rate the file already has changes nothing, and keeps the file road.
    same = analyse(speech, rate=16000)
    assert same.road == FILE_ROAD
    assert_same(same.result, plain(speech))


@pytest.mark.parametrize(
    "rate, window, order",
    [
        (8000, 200, 256),
        (16000, 400, 512),
        (22050, 551, 1024),
        (44100, 1102, 2048),
        (48000, 1200, 2048),
        (96000, 2400, 4096),
    ],
)
def test_the_fft_holds_the_whole_window_by_default(rate, window, order):
    samples = np.sin(np.arange(rate // 10) * 0.01)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = vired_tools.mfcc(samples, rate)
    assert_same(
        result,
        vired.compute_from_data(samples, rate, 40, 13, order, 0.0, rate / 2, 0.97, 0.025, 0.010),
    )
    assert math.floor(0.025 * rate) == window
    if order // 2 < window:
        with pytest.warns(
            UserWarning,
            match=f"fft_order={order // 2} is shorter than the window of {window} samples",
        ):
            vired_tools.mfcc(samples, rate, fft_order=order // 2)


# -- refusals and warnings --------------------------------------------------------


@pytest.mark.parametrize(
    "options, words",
    [
        ({"lower": float("nan")}, "lower is NaN"),
        ({"upper": float("nan")}, "upper is NaN"),
        ({"lower": 4000, "upper": 4000}, "lower=4000 Hz is not below upper=4000 Hz"),
        ({"lower": -1}, "lower must not be negative"),
        ({"upper": 8000.5}, "upper=8000.5 Hz is above half the sample rate"),
        ({"coefficients": 41}, "coefficients=41 is more than filters=40"),
        ({"filters": 0}, "filters must be from 1"),
        ({"window_length": float("nan")}, "window_length is NaN"),
        ({"fft_order": 500}, "fft_order must be a power of two"),
        ({"rate": 0}, "rate must be a whole number of Hz"),
        ({"channel": -1}, "channel must be a whole number"),
        ({"sample_rate": 8000}, "sample_rate=8000, but .* is at 16000 Hz"),
    ],
)
def test_arguments_that_make_no_analysis_are_named(speech, options, words):
    with pytest.raises(ValueError, match=words):
        vired_tools.mfcc(speech, **options)


def test_sources_that_are_not_recordings(tmp_path):
    with pytest.raises(ValueError, match="sample_rate is required"):
        vired_tools.mfcc(np.zeros(1000))
    with pytest.raises(ValueError, match="must be 1-D"):
        vired_tools.mfcc(np.zeros((2, 3, 4)), 16000)
    with open(write(tmp_path, "in.wav", EXAMPLE.read_bytes()), encoding="latin-1") as text:
        with pytest.raises(TypeError, match="binary mode"):
            vired_tools.load(text)


def unsupported_encoding():
    return wave_bytes(bytes(800), audio_format=0x1234)


@pytest.mark.parametrize(
    "blob, words",
    [
        (b"just some text, not audio\n", "it begins with 'just'"),
        (b"", "it is empty"),
        (b"RIFF\x04\x00\x00\x00AVI ", "RIFF file of type 'AVI '"),
        (unsupported_encoding(), "format 4660, an encoding that neither libsndfile"),
        (wave_bytes(pcm(16, [0] * 100), fmt_id=b"junk"), "no 'fmt ' chunk found"),
        (wave_bytes(bytes(500), bits=40), "40 bits per sample"),
        # arecord -f S24_LE: 24 valid bits, each in 4 bytes, under format tag 1.
        (
            wave_bytes(pcm(32, [1 << 20] * 400), bits=24, block_align=4),
            "24 valid bits in 4-byte containers",
        ),
        (
            wave_bytes(pcm(32, [1 << 20] * 400), bits=24, channels=2, block_align=8),
            "24 valid bits in 4-byte containers per channel",
        ),
    ],
)
def test_what_nothing_reads_is_refused_with_what_was_found(tmp_path, blob, words):
    path = write(tmp_path, "in.wav", blob)
    for source in (path, io.BytesIO(blob)):
        with pytest.raises(ValueError, match=words) as refused:
            vired_tools.mfcc(source)
        assert isinstance(refused.value, vired_tools.AudioError)
    if "containers" in words:
        assert "arecord -f S24_3LE or -f S32_LE" in str(refused.value)
        assert "scipy.io.wavfile" in str(refused.value)


def test_paths_that_are_not_regular_files_are_refused_before_opening(tmp_path):
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)
    # Opening the FIFO would block until a writer came; the check comes first.
    for path, kind in [
        (fifo, r"a FIFO \(named pipe\)"),
        ("/dev/zero", "a character device"),
        (tmp_path, "a directory"),
    ]:
        for call in (vired_tools.load, vired_tools.mfcc, vired_tools.probe):
            with pytest.raises(ValueError, match=f"is {kind}, not an audio file"):
                call(path)
    with pytest.raises(ValueError, match="no such file"):
        vired_tools.load(tmp_path / "missing.wav")


def test_a_truncated_data_chunk_is_analysed_as_far_as_it_goes_with_a_warning(tmp_path):
    samples = pcm(16, [(k * 37) % 2000 - 1000 for k in range(3000)])
    path = write(tmp_path, "cut.wav", wave_bytes(samples, data_size=len(samples) + 2000))
    expected = plain(path)
    for source, road in [(path, FILE_ROAD), (io.BytesIO(path.read_bytes()), DATA_ROAD)]:
        with pytest.warns(UserWarning, match="truncated: 3000 of 4000 samples analysed"):
            done = analyse(source)
        assert done.road == road
        assert_same(done.result, expected)
    with pytest.warns(UserWarning, match="truncated: 3000 of 4000 samples read"):
        vired_tools.load(path)


@pytest.mark.parametrize("count", [0, 1, 159])
def test_a_recording_shorter_than_one_shift_gives_no_frames_with_a_warning(tmp_path, count):
    # Frames are counted from the shift; a window that reaches past the end
    # is padded with zeros, so 160 samples already give one frame.
    blob = wave_bytes(pcm(16, [5] * count))
    path = write(tmp_path, "short.wav", blob)
    for source in (path, io.BytesIO(blob), np.full(count, 5 / 32768)):
        with pytest.warns(
            UserWarning, match=f"{count} samples?, shorter than one window shift of 160: no frames"
        ):
            result = vired_tools.mfcc(
                source,
                None if hasattr(source, "read") or isinstance(source, os.PathLike) else 16000,
            )
        assert result.mfccs.shape == (0, 13) and result.data_length == count
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert vired_tools.mfcc(np.zeros(160), 16000).mfccs.shape == (1, 13)


# -- the length a header declares, counted at the file's own rate ------------


def _no_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    assert not [str(w.message) for w in caught]
    return result


@pytest.mark.parametrize("rate", [8000, 16000, 48000])
def test_a_resampled_file_is_called_truncated_only_when_it_is(tmp_path, speech_samples, rate):
    # The header counts samples at the file's rate: the resampled count is
    # no measure of a cut (8 kHz halves it, 48 kHz hides a real one).
    whole = tmp_path / "whole.flac"
    soundfile.write(whole, speech_samples, 16000, subtype="PCM_16")
    done = _no_warnings(lambda: vired_tools.mfcc(whole, rate=rate))
    assert done.sample_rate == rate
    _no_warnings(lambda: vired_tools.load(whole, rate=rate))
    samples = pcm(16, [(k * 37) % 2000 - 1000 for k in range(3000)])
    cut = write(tmp_path, "cut.wav", wave_bytes(samples, data_size=len(samples) + 2000))
    with pytest.warns(UserWarning, match="truncated: 3000 of 4000 samples analysed"):
        vired_tools.mfcc(cut, rate=rate)
    with pytest.warns(UserWarning, match="truncated: 3000 of 4000 samples read"):
        vired_tools.load(cut, rate=rate)


@pytest.mark.parametrize(
    "bits, channels, data_size",
    [
        (24, 1, 0x7FFFEFFF),
        (16, 3, 0x7FFFEFFC),
        (24, 2, 0x7FFFEFFC),
        (8, 3, 0x7FFFEFFF),
        (16, 1, 0x7FFFF000),
    ],
)
def test_a_pipe_writers_placeholder_cut_to_whole_blocks_is_no_length(
    tmp_path, bits, channels, data_size
):
    # sox writes 0x7FFFF000 rounded down to whole blocks when it writes to a
    # pipe: that says "to the end of the file", not a length.
    values = [(k * 97) % 256 - (0 if bits == 8 else 128) for k in range(1600 * channels)]
    blob = pcm(bits, values)
    path = write(
        tmp_path,
        "piped.wav",
        wave_bytes(blob, data_size=data_size, riff_size=0x7FFFFFFF, bits=bits, channels=channels),
    )
    twin = write(tmp_path, "twin.wav", wave_bytes(blob, bits=bits, channels=channels))
    assert vired_tools.probe(path).declared is None
    got = _no_warnings(lambda: vired_tools.load(path, mix=channels > 1))
    assert np.array_equal(got[0], vired_tools.load(twin, mix=channels > 1)[0])
    _no_warnings(lambda: vired_tools.mfcc(path, channel=0))
    # A real length of an odd count of bytes is still one.
    blob = pcm(bits, values[: 1000 * channels])
    cut = write(
        tmp_path,
        "cut.wav",
        wave_bytes(
            blob, data_size=len(blob) + 3 * channels * (bits // 8), bits=bits, channels=channels
        ),
    )
    with pytest.warns(UserWarning, match="truncated: 1000 of 1003 samples read"):
        vired_tools.load(cut, channel=0)


@pytest.mark.parametrize("subtype", ["PCM_16", "PCM_24", "FLOAT"])
def test_a_cut_aiff_is_analysed_as_far_as_it_goes_with_a_warning(tmp_path, subtype):
    values = np.random.default_rng(3).uniform(-0.5, 0.5, 4000)
    whole = tmp_path / "whole.aiff"
    soundfile.write(whole, values, 16000, format="AIFF", subtype=subtype)
    _no_warnings(lambda: vired_tools.mfcc(whole))
    width = {"PCM_16": 2, "PCM_24": 3, "FLOAT": 4}[subtype]
    blob = whole.read_bytes()
    cut = write(tmp_path, "cut.aiff", blob[: len(blob) - 1000 * width])
    with pytest.warns(UserWarning, match="truncated: 3000 of 4000 samples analysed"):
        done = vired_tools.mfcc(cut)
    assert done.data_length == 3000
    with pytest.warns(UserWarning, match="truncated: 3000 of 4000 samples read"):
        vired_tools.load(io.BytesIO(cut.read_bytes()))


@pytest.mark.parametrize("after", [b"garbage" * 10, bytes(60), b"\x80\x00\x00\x22" + bytes(56)])
def test_a_flac_damaged_after_its_mark_is_called_damaged(tmp_path, after):
    path = write(tmp_path, "bad.flac", b"fLaC" + after)
    for call in (vired_tools.load, vired_tools.mfcc, vired_tools.probe):
        with pytest.raises(vired_tools.AudioError, match="damaged.*not a valid FLAC stream") as e:
            call(path)
        assert "encoding" not in str(e.value)


# -- the inputs of people who come from other libraries -----------------------


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview])
def test_bytes_are_refused_with_the_way_to_read_them(make):
    with open(EXAMPLE, "rb") as f:
        data = make(f.read())
    for call in (
        lambda: vired_tools.mfcc(data, 16000),
        lambda: vired_tools.mfcc(data),
        lambda: vired_tools.fbank(data, 16000),
        lambda: vired_tools.MfccStream(16000).accept(data),
    ):
        with pytest.raises(
            TypeError, match=r"not samples: give io\.BytesIO\(data\).*np\.frombuffer"
        ):
            call()
    with pytest.raises(TypeError, match=r"io\.BytesIO\(data\)"):
        vired_tools.load(data)
    # Samples in a memoryview of another type are samples.
    samples = np.random.default_rng(0).normal(size=1600)
    assert np.array_equal(
        vired_tools.mfcc(memoryview(samples), 16000).mfccs, vired_tools.mfcc(samples, 16000).mfccs
    )


def test_a_uint8_array_stays_8_bit_pcm():
    samples = np.frombuffer(bytes(range(256)) * 10, np.uint8)
    want = vired.compute_from_data((samples - 128.0) / 128.0, 16000, *DEFAULTS)
    assert_same(vired_tools.mfcc(samples, 16000), want)


def test_torchaudios_mono_layout_is_one_channel(speech_samples):
    mono = speech_samples[:16000]
    want = vired_tools.mfcc(mono, 16000)
    assert np.array_equal(vired_tools.mfcc(mono[None, :], 16000).mfccs, want.mfccs)
    assert np.array_equal(
        vired_tools.fbank(mono[None, :], 16000).fbank, vired_tools.fbank(mono, 16000).fbank
    )
    stream = vired_tools.MfccStream(16000)
    rows = np.vstack([stream.accept(mono[None, :8000]), stream.accept(mono[None, 8000:])])
    assert np.array_equal(np.vstack([rows, stream.finish()]), want.mfccs)
    assert np.array_equal(vired_tools.mfcc(mono[None, :], 16000, channel=0).mfccs, want.mfccs)
    with pytest.raises(vired_tools.ChannelError, match="looks channels-first"):
        vired_tools.mfcc(np.vstack([mono, mono]), 16000)


@pytest.mark.parametrize("kind", ["mfcc", "fbank"])
def test_dtype_rounds_the_float64_result_once(speech, kind):
    compute = getattr(vired_tools, kind)
    want = compute(speech)[0]
    for source in (speech, io.BytesIO(open(speech, "rb").read())):
        single = compute(source, dtype="float32")[0]
        assert single.dtype == np.float32 and np.array_equal(single, want.astype(np.float32))
    assert compute(speech, dtype=np.float64)[0].dtype == np.float64
    stream = vired_tools.MfccStream(16000, kind=kind, dtype=np.float32)
    samples, _ = vired_tools.load(speech)
    rows = np.vstack([stream.accept(samples), stream.finish()])
    assert rows.dtype == np.float32 and np.array_equal(rows, want.astype(np.float32))
    for wrong in ("float16", "int32", "double precision"):
        with pytest.raises(ValueError, match="dtype must be 'float64' or 'float32'"):
            compute(speech, dtype=wrong)


@pytest.mark.parametrize("kind", ["mfcc", "fbank"])
@pytest.mark.parametrize(
    "options, empty",
    [
        ({"filters": 80}, 2),
        ({"filters": 128}, 14),
        ({"filters": 64, "fft_order": 256, "window_length": 0.016}, 7),
    ],
)
def test_filters_that_hold_no_bin_are_named(speech_samples, kind, options, empty):
    # Their weights are all 0: their log energy is the floor in every frame.
    compute = getattr(vired_tools, kind)
    samples = speech_samples[:16000]
    with pytest.warns(UserWarning, match=f"^{empty} of the {options['filters']} filters") as w:
        got = compute(samples, 16000, **options)[0]
    assert "give filters=" in str(w[0].message) and "fft_order=" in str(w[0].message)
    with pytest.warns(UserWarning, match=f"^{empty} of the"):
        vired_tools.MfccStream(16000, kind=kind, **options)
    # The warning changes nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert np.array_equal(got, compute(samples, 16000, **options)[0])
    if kind == "fbank":
        assert np.sum(np.all(got == got.min(), axis=0)) == empty
    _no_warnings(lambda: compute(samples, 16000))


def test_the_way_out_of_empty_filters_leaves_none(speech_samples):
    samples = speech_samples[:16000]
    with pytest.warns(UserWarning) as w:
        vired_tools.mfcc(samples, 16000, filters=128)
    message = str(w[0].message)
    fewer = int(message.split("give filters=")[1].split()[0])
    longer = int(message.split("fft_order=")[1].rstrip(")"))
    _no_warnings(lambda: vired_tools.mfcc(samples, 16000, filters=fewer))
    _no_warnings(lambda: vired_tools.mfcc(samples, 16000, filters=128, fft_order=longer))
    with pytest.warns(UserWarning, match=rf"^\d+ of the {fewer + 1} filters"):
        vired_tools.mfcc(samples, 16000, filters=fewer + 1)


@pytest.mark.parametrize(
    "shape, warned",
    [
        ((13, 556), True),
        ((556, 13), False),
        ((5, 13), False),
        ((5, 80), False),
        ((3, 81), False),
        ((20, 300), True),
        ((1, 2), True),
        ((10, 39), False),
    ],
)
def test_postprocess_warns_of_frames_along_the_second_axis(shape, warned):
    features = np.random.default_rng(0).normal(size=shape)
    if warned:
        with pytest.warns(UserWarning, match=r"more columns than rows.*pass the transpose, \.T"):
            got = vired_tools.postprocess(features, cmvn="mean")
    else:
        got = _no_warnings(lambda: vired_tools.postprocess(features, cmvn="mean"))
    assert got.shape == shape
