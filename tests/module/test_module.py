"""The Python face of vired: argument parsing, input conversion, the result
tuple and who owns its array, failures, and the NumPy import at start-up."""

import gc
import inspect
import os
import subprocess
import sys
import textwrap
import wave

import capi
import numpy as np
import pytest

import vired

RATE = 16000
# filter_bank_size, mfcc_size, fft_order, lower_frequency, upper_frequency,
# emphasis_factor, window_length, window_shift
PARAMS = (40, 13, 512, 133.3333, 6855.4976, 0.97, 0.025, 0.010)
MFCC_SIZE = PARAMS[1]
FRAME_SHIFT = 160  # 0.010 s at 16000 Hz

PARSE_ERROR = "Error while parsing the arguments"
DATA_ERROR = "Error while calling compute_mfcc_from_data()"
FILE_ERROR = "Error while calling compute_mfcc_from_file()"

DOC_TAIL = (
    ":param uint filter_bank_size: the number of MFCC filters\n"
    ":param uint mfcc_size: the number of MFCCs\n"
    ":param uint fft_order: the order of the FFT\n"
    ":param float lower_frequency: cut below this frequency, in Hz\n"
    ":param float upper_frequency: cut above this frequency, in Hz\n"
    ":param float emphasis_factor: pre-amplify frames by this factor\n"
    ":param float window_length: MFCC window lenght, in s\n"
    ":param float window_shift: MFCC window shift, in s\n"
    ":rtype: tuple (mfccs, data_length, sample_rate)"
)
DOC_A = (
    "Given the data from a mono PCM16 WAVE file, compute and return the MFCCs\n"
    ":param object data_raw: numpy 1D array of float values, one per sample\n"
    ":param uint sample_rate: the sample rate of the WAVE file\n" + DOC_TAIL
)
DOC_B = (
    "Given the path of the mono PCM16 WAVE file, compute and return the MFCCs\n"
    ":param string audio_file_path: the path of the audio file\n" + DOC_TAIL
)
COMMON_NAMES = [
    "filter_bank_size",
    "mfcc_size",
    "fft_order",
    "lower_frequency",
    "upper_frequency",
    "emphasis_factor",
    "window_length",
    "window_shift",
]


def write_wav(path, samples, rate=RATE, channels=1):
    """A 16-bit PCM file written by Python's own wave module."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())
    return path


def as_read(samples):
    """The doubles the reader yields for 16-bit samples: full scale 1.0."""
    return np.asarray(samples, dtype=np.float64) / 32768.0


@pytest.fixture(scope="module")
def pcm16():
    return np.random.default_rng(20).integers(-32768, 32768, 4000, dtype=np.int16)


@pytest.fixture(scope="module")
def signal(pcm16):
    return as_read(pcm16)


@pytest.fixture
def wav_path(tmp_path, pcm16):
    return write_wav(tmp_path / "tone.wav", pcm16)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


# ---- the module's face ------------------------------------------------------


def test_module_doc_method_order_and_docstrings():
    assert vired.__doc__ == "vired"
    assert [n for n in vars(vired) if n.startswith("compute")] == [
        "compute_from_data",
        "compute_from_file",
    ]
    assert vired.compute_from_data.__doc__ == DOC_A
    assert vired.compute_from_file.__doc__ == DOC_B


@pytest.mark.parametrize(
    "method, names",
    [
        (vired.compute_from_data, ["data_raw", "sample_rate"] + COMMON_NAMES),
        (vired.compute_from_file, ["audio_file_path"] + COMMON_NAMES),
    ],
)
def test_signature_is_positional_only(method, names):
    params = inspect.signature(method).parameters.values()
    assert [p.name for p in params] == names
    assert {p.kind for p in params} == {inspect.Parameter.POSITIONAL_ONLY}


@pytest.mark.parametrize("source", ["data", "file"])
def test_result_tuple(source, signal, wav_path):
    if source == "data":
        result = vired.compute_from_data(signal, RATE, *PARAMS)
    else:
        result = vired.compute_from_file(str(wav_path), *PARAMS)
    assert type(result) is tuple and len(result) == 3
    mfccs, data_length, sample_rate = result
    assert type(data_length) is int and data_length == len(signal)
    assert type(sample_rate) is int and sample_rate == RATE
    assert type(mfccs) is np.ndarray and mfccs.dtype == np.float64
    assert mfccs.shape == (len(signal) // FRAME_SHIFT, MFCC_SIZE)
    flags = mfccs.flags
    assert flags.c_contiguous and flags.aligned and flags.writeable
    assert np.isfinite(mfccs).all()
    # The array lies over the engine's matrix: it owns no data of its own,
    # its base (a capsule) does, and only the array refers to that base.
    assert not flags.owndata
    base = mfccs.base
    assert type(base).__name__ == "PyCapsule"
    del mfccs, result, flags  # the flags object refers to the array too
    assert sys.getrefcount(base) == 2  # `base` and the call's argument


# ---- failures ------------------------------------------------------------------

DATA_PARSE_FAILURES = {
    "no arguments": (),
    "too few": ([0.0], RATE) + PARAMS[:-1],
    "too many": ([0.0], RATE) + PARAMS + (0.0,),
    "float sample_rate": ([0.0], 16000.0) + PARAMS,
    "float mfcc_size": ([0.0], RATE, 40, 13.0) + PARAMS[2:],
    "str fft_order": ([0.0], RATE, 40, 13, "512") + PARAMS[3:],
    "None count": ([0.0], RATE, None) + PARAMS[1:],
    "str frequency": ([0.0], RATE) + PARAMS[:4] + ("6855",) + PARAMS[5:],
    "None shift": ([0.0], RATE) + PARAMS[:-1] + (None,),
}

FILE_PARSE_FAILURES = {
    "no arguments": (),
    "too few": ("a.wav",) + PARAMS[:-1],
    "too many": ("a.wav",) + PARAMS + (0.0,),
    "bytes path": (b"a.wav",) + PARAMS,
    "path with NUL": ("a\0.wav",) + PARAMS,
    "unencodable path": ("a\udcff.wav",) + PARAMS,
    "int path": (0,) + PARAMS,
    "None path": (None,) + PARAMS,
    "float mfcc_size": ("a.wav", 40, 13.0) + PARAMS[2:],
    "str emphasis": ("a.wav",) + PARAMS[:5] + ("0.97",) + PARAMS[6:],
}


@pytest.mark.parametrize(
    "method, args",
    [
        *[
            pytest.param(vired.compute_from_data, a, id="data: " + k)
            for k, a in DATA_PARSE_FAILURES.items()
        ],
        *[
            pytest.param(vired.compute_from_file, a, id="file: " + k)
            for k, a in FILE_PARSE_FAILURES.items()
        ],
    ],
)
def test_parse_failure_is_one_value_error(method, args):
    with pytest.raises(ValueError) as caught:
        method(*args)
    assert type(caught.value) is ValueError
    assert str(caught.value) == PARSE_ERROR


@pytest.mark.parametrize(
    "call",
    [
        lambda: vired.compute_from_data(data_raw=[0.0], sample_rate=RATE),
        lambda: vired.compute_from_data([0.0], RATE, *PARAMS[:-1], window_shift=0.01),
        lambda: vired.compute_from_file("a.wav", *PARAMS[:-1], window_shift=0.01),
    ],
    ids=["data, all keywords", "data, one keyword", "file, one keyword"],
)
def test_keywords_refused_by_interpreter(call):
    with pytest.raises(TypeError, match="keyword"):
        call()


# NumPy's own exception passes unchanged, never the parse message.
@pytest.mark.parametrize(
    "data_raw, exc, message",
    [
        (np.zeros((4, 400)), ValueError, "object too deep for desired array"),
        ([[0.0] * 400] * 2, ValueError, None),  # the wording differs between NumPy releases
        (1.0, ValueError, "object of too small depth for desired array"),
        (np.float64(1.0), ValueError, "object of too small depth for desired array"),
        (np.zeros(()), ValueError, "object of too small depth for desired array"),
        (None, ValueError, "object of too small depth for desired array"),
        (["a", "b"], ValueError, "could not convert string to float: 'a'"),
        ([[0.0, 1.0], [2.0]], ValueError, None),
    ],
    ids=[
        "2-D array",
        "nested list",
        "float",
        "NumPy scalar",
        "0-D array",
        "None",
        "strings",
        "ragged",
    ],
)
def test_unconvertible_input_raises_numpy_error(data_raw, exc, message):
    with pytest.raises(exc) as caught:
        vired.compute_from_data(data_raw, RATE, *PARAMS)
    assert str(caught.value) != PARSE_ERROR
    if message is not None:
        assert str(caught.value) == message


def test_engine_failure_from_data(signal):
    # 8000.5 Hz lies above half of 16000 Hz; the engine refuses it.
    args = PARAMS[:4] + (8000.5,) + PARAMS[5:]
    with pytest.raises(ValueError) as caught:
        vired.compute_from_data(signal, RATE, *args)
    assert str(caught.value) == DATA_ERROR


@pytest.mark.parametrize(
    "case", ["missing", "directory", "not WAVE", "stereo", "upper above half the rate"]
)
def test_engine_failure_from_file(case, tmp_path, pcm16):
    args = PARAMS
    if case == "missing":
        path = tmp_path / "missing.wav"
    elif case == "directory":
        path = tmp_path
    elif case == "not WAVE":
        path = tmp_path / "text.wav"
        path.write_bytes(b"RIFF, but no WAVE in sight\n" * 4)
    elif case == "stereo":
        path = write_wav(tmp_path / "stereo.wav", pcm16, channels=2)
    else:
        path = write_wav(tmp_path / "low.wav", pcm16, rate=8000)
        args = PARAMS[:4] + (4000.5,) + PARAMS[5:]
    with pytest.raises(ValueError) as caught:
        vired.compute_from_file(str(path), *args)
    assert str(caught.value) == FILE_ERROR


# ---- conversion of the input ------------------------------------------------------


def _unaligned(x):
    raw = bytearray(x.nbytes + 1)
    view = np.frombuffer(raw, dtype=np.float64, count=len(x), offset=1)
    view[:] = x
    return view


def _read_only(x):
    y = x.copy()
    y.flags.writeable = False
    return y


# (input built from the float64 signal x, the float64 samples it stands for)
CONVERSIONS = {
    "list": lambda x: (x.tolist(), x),
    "tuple": lambda x: (tuple(x.tolist()), x),
    "int64": lambda x: ((x * 32768).astype(np.int64), x * 32768),
    "int16": lambda x: ((x * 32768).astype(np.int16), x * 32768),
    "float32": lambda x: (x.astype(np.float32), x.astype(np.float32).astype(np.float64)),
    "every second sample": lambda x: (np.repeat(x, 2)[::2], x),
    "reversed": lambda x: (x[::-1], x[::-1].copy()),
    "column of a 2-D array": lambda x: (np.stack([x, -x], axis=1)[:, 0], x),
    "big-endian": lambda x: (x.astype(">f8"), x),
    "read-only": lambda x: (_read_only(x), x),
    "unaligned": lambda x: (_unaligned(x), x),
}


@pytest.mark.parametrize("build", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_converted_input_equals_float64_array(build, signal):
    data_raw, reference = build(signal)
    assert reference.dtype == np.float64 and reference.flags.c_contiguous
    expected = vired.compute_from_data(reference, RATE, *PARAMS)
    got = vired.compute_from_data(data_raw, RATE, *PARAMS)
    assert same_bits(got[0], expected[0])
    assert got[1:] == expected[1:] == (len(signal), RATE)


def test_input_left_as_it_was(signal):
    # A contiguous float64 array is read in place: its contents stay and the
    # reference the conversion took is given back, on success and on failure.
    x = signal.copy()
    before = sys.getrefcount(x)
    vired.compute_from_data(x, RATE, *PARAMS)
    with pytest.raises(ValueError):
        vired.compute_from_data(x, RATE, *PARAMS[:4], 8000.5, *PARAMS[5:])
    assert sys.getrefcount(x) == before
    assert same_bits(x, signal)


# ---- counts travel modulo 2**32 -----------------------------------------------------


def test_sample_rate_minus_one_arrives_as_4294967295():
    # A window and a shift of 1e-9 s at 4294967295 Hz are 4 samples each, so
    # the call is cheap; the rate comes back exactly as the engine saw it.
    args = (4, 13, 8, 0.0, 8000.0, 0.97, 1e-9, 1e-9)
    x = np.linspace(-0.5, 0.5, 16)
    wrapped = vired.compute_from_data(x, -1, *args)
    direct = vired.compute_from_data(x, 2**32 - 1, *args)
    assert wrapped[1:] == direct[1:] == (16, 2**32 - 1)
    assert wrapped[0].shape == (4, 13)
    assert same_bits(wrapped[0], direct[0])


@pytest.mark.parametrize(
    "index, value",
    [
        (1, 13 + 2**32),
        (1, 13 - 2**32),
        (0, 40 + 5 * 2**32),
        (2, 512 - 2**32),
    ],
    ids=[
        "mfcc_size + 2**32",
        "mfcc_size - 2**32",
        "filter_bank_size + 5 * 2**32",
        "fft_order - 2**32",
    ],
)
def test_counts_wrap_modulo_2_32(index, value, signal, wav_path):
    args = list(PARAMS)
    args[index] = value
    assert same_bits(
        vired.compute_from_data(signal, RATE, *args)[0],
        vired.compute_from_data(signal, RATE, *PARAMS)[0],
    )
    assert same_bits(
        vired.compute_from_file(str(wav_path), *args)[0],
        vired.compute_from_file(str(wav_path), *PARAMS)[0],
    )


def test_minus_one_filters_reach_the_engine(signal, wav_path):
    # 4294967295 filters overflow the filter table: the engine, not the
    # parser, refuses them, exactly as it refuses the unwrapped count.
    for count in (-1, 2**32 - 1):
        args = (count,) + PARAMS[1:]
        with pytest.raises(ValueError, match=r"^Error while calling compute_mfcc_from_data\(\)$"):
            vired.compute_from_data(signal, RATE, *args)
        with pytest.raises(ValueError, match=r"^Error while calling compute_mfcc_from_file\(\)$"):
            vired.compute_from_file(str(wav_path), *args)


# ---- empty results ---------------------------------------------------------------


@pytest.mark.parametrize(
    "data_raw",
    [[], (), np.empty(0), np.empty(0, np.int16)],
    ids=["list", "tuple", "float64", "int16"],
)
@pytest.mark.parametrize("mfcc_size", [13, 0])
def test_empty_input_gives_no_rows(data_raw, mfcc_size):
    args = (PARAMS[0], mfcc_size) + PARAMS[2:]
    mfccs, data_length, sample_rate = vired.compute_from_data(data_raw, RATE, *args)
    assert mfccs.shape == (0, mfcc_size) and mfccs.dtype == np.float64
    assert mfccs.flags.c_contiguous and mfccs.flags.writeable
    assert (data_length, sample_rate) == (0, RATE)


@pytest.mark.parametrize("source", ["data", "file"])
def test_no_coefficients_gives_empty_rows(source, signal, wav_path):
    args = (PARAMS[0], 0) + PARAMS[2:]
    if source == "data":
        mfccs, data_length, _ = vired.compute_from_data(signal, RATE, *args)
    else:
        mfccs, data_length, _ = vired.compute_from_file(str(wav_path), *args)
    assert mfccs.shape == (len(signal) // FRAME_SHIFT, 0)
    assert data_length == len(signal)
    assert mfccs.base is not None and not mfccs.flags.owndata


# ---- the file entry equals the array entry ---------------------------------------


@pytest.mark.parametrize(
    "rate, length",
    [
        (16000, 1),
        (16000, FRAME_SHIFT - 1),
        (16000, FRAME_SHIFT),
        (16000, 4001),
        (8000, 3000),
        (11025, 2757),
        (44100, 5000),
    ],
)
def test_file_equals_data_over_the_same_doubles(rate, length, tmp_path, pcm16):
    samples = np.resize(pcm16, length)
    path = write_wav(tmp_path / "x.wav", samples, rate=rate)
    args = PARAMS[:4] + (min(PARAMS[4], rate / 2),) + PARAMS[5:]
    from_file = vired.compute_from_file(str(path), *args)
    from_data = vired.compute_from_data(as_read(samples), rate, *args)
    assert from_file[1:] == from_data[1:] == (length, rate)
    assert same_bits(from_file[0], from_data[0])


def test_non_ascii_path(tmp_path, pcm16):
    folder = tmp_path / "Tonaufnahmen ÄÖÜ ß – 音声 🎙"
    folder.mkdir()
    plain = write_wav(tmp_path / "plain.wav", pcm16)
    fancy = write_wav(folder / "grüße 声.wav", pcm16)
    expected = vired.compute_from_file(str(plain), *PARAMS)
    got = vired.compute_from_file(str(fancy), *PARAMS)
    assert got[1:] == expected[1:]
    assert same_bits(got[0], expected[0])


# ---- ownership of the matrix ----------------------------------------------------


def test_view_outlives_the_array(signal):
    mfccs = vired.compute_from_data(signal, RATE, *PARAMS)[0]
    expected = mfccs.copy()
    view = mfccs[3:9, ::2]
    capsule = mfccs.base
    del mfccs
    gc.collect()
    # Reuse the heap the way a freed matrix would be reused, then read.
    churn = [vired.compute_from_data(-signal, RATE, *PARAMS)[0] for _ in range(20)]
    assert view.base.base is capsule
    assert same_bits(view, expected[3:9, ::2])
    view[0, 0] = 1.5  # writeable through the view, into the engine's matrix
    assert view.base[3, 0] == 1.5
    del churn


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_no_growth_over_many_calls(tmp_path):
    # A window and shift of 16 samples with 64 coefficients make a 512 KiB
    # matrix per call at little cost; the list input makes a 512 KiB
    # converted copy. A leak of either shows in the resident size, a leaked
    # object in the allocated block count.
    big = np.random.default_rng(3).standard_normal(64000) * 0.1
    big_list = big.tolist()
    small = (8, 64, 16, 0.0, 8000.0, 0.97, 0.001, 0.001)
    too_high = small[:4] + (8000.5,) + small[5:]
    wav = str(write_wav(tmp_path / "x.wav", (big * 32767).astype(np.int16)))
    missing = str(tmp_path / "missing.wav")

    def failing(call):
        try:
            call()
        except (ValueError, TypeError):
            pass
        else:
            raise AssertionError("the call should have failed")

    def round_of_calls():
        for _ in range(10):
            assert vired.compute_from_data(big, RATE, *small)[0].shape == (4000, 64)
            assert vired.compute_from_data(big_list, RATE, *small)[0].shape == (4000, 64)
            assert vired.compute_from_file(wav, *small)[0].shape == (4000, 64)
            failing(lambda: vired.compute_from_data(big_list, RATE, *too_high))
            failing(lambda: vired.compute_from_data([big_list, big_list], RATE, *small))
            failing(lambda: vired.compute_from_data(big_list, 16000.0, *small))
            failing(lambda: vired.compute_from_data(big_list, RATE, *small, window_shift=1))
            failing(lambda: vired.compute_from_file(wav, *too_high))
            failing(lambda: vired.compute_from_file(missing, *small))
            failing(lambda: vired.compute_from_file(wav.encode(), *small))

    round_of_calls()  # warm caches and free lists
    gc.collect()
    blocks, resident = sys.getallocatedblocks(), _resident_bytes()
    for _ in range(5):
        round_of_calls()
    gc.collect()
    # 50 leaked matrices or copies would be 25 MiB and 50 or more blocks.
    assert sys.getallocatedblocks() - blocks < 25
    if not capi.SANITIZED:  # a sanitizer's quarantine keeps freed blocks resident
        assert _resident_bytes() - resident < 8 * 2**20


# ---- the NumPy import at start-up ---------------------------------------------------


@pytest.mark.parametrize(
    "fake, printed",
    [
        ("None", "ModuleNotFoundError"),
        ("types.ModuleType('fake')", "AttributeError"),
        ("_fake_with(_ARRAY_API=1)", "RuntimeError: _ARRAY_API is not PyCapsule object"),
    ],
    ids=["module missing", "no _ARRAY_API", "_ARRAY_API not a capsule"],
)
def test_failed_numpy_import(fake, printed):
    # Both the NumPy 2 name and the NumPy 1 fallback are replaced; once they
    # are restored, a second import succeeds, so the failed one left nothing.
    script = textwrap.dedent(f"""
        import sys, types
        import numpy
        def _fake_with(**attrs):
            module = types.ModuleType("fake")
            module.__dict__.update(attrs)
            return module
        names = ["numpy._core._multiarray_umath", "numpy.core._multiarray_umath"]
        saved = {{n: sys.modules[n] for n in names if n in sys.modules}}
        for n in names:
            sys.modules[n] = {fake}
        try:
            import vired
        except ImportError as e:
            print("ImportError:", e)
        else:
            raise SystemExit("imported with a broken NumPy")
        for n in names:
            del sys.modules[n]
        sys.modules.update(saved)
        import vired
        print(vired.compute_from_data([0.0] * 400, 16000, 40, 13, 512,
                                      0.0, 8000.0, 0.97, 0.025, 0.010)[0].shape)
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(vired.__file__)] + env.get("PYTHONPATH", "").split(os.pathsep)
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "ImportError: numpy.core.multiarray failed to import",
        "(2, 13)",
    ]
    assert printed in done.stderr
