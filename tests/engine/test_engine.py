"""vired_tools._engine, the plan API as vired_tools calls it: the module's bits
on every road and sample format, reasons for every refusal, streams under any
chunking, and other threads running while it computes."""

import math
import sys
import threading
import time

import numpy as np
import pytest
import soundfile
from model import compute_mfcc
from support import extensible, sox
from wavefile import full_scale, pcm, wave_bytes

import vired
import vired_tools
from vired_tools import _engine

SPEECH = (40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)


def plan(
    rate=16000,
    filters=40,
    coefficients=13,
    fft_order=0,
    lower=0.0,
    upper=0.0,
    emphasis=0.97,
    window_length=0.025,
    window_shift=0.010,
    kind=0,
):
    return _engine.Plan(
        rate,
        filters,
        coefficients,
        fft_order,
        lower,
        upper,
        emphasis,
        window_length,
        window_shift,
        kind,
    )


def signal(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n) * 0.3


def same(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


# Setups around the edges of the frame loop: long windows, short transforms,
# one filter, coefficients up to the filters, a shift longer than the window.
SETUPS = [
    (16000, (40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)),
    (8000, (23, 13, 256, 64.0, 3800.0, 0.95, 0.025, 0.010)),
    (44100, (80, 30, 2048, 20.0, 22050.0, 0.97, 0.025, 0.010)),
    (16000, (40, 40, 256, 0.0, 8000.0, 0.0, 0.025, 0.010)),  # window longer than the FFT
    (16000, (1, 1, 4, 100.0, 7000.0, 1.5, 0.0002, 0.0001)),  # 3-sample windows, order 4
    (11025, (26, 12, 1024, 300.0, 5512.5, 0.97, 0.030, 0.050)),  # shift longer than the window
]


@pytest.mark.parametrize("rate, params", SETUPS)
def test_every_format_gives_the_module_bits(rate, params):
    p = plan(rate, *params)
    x = signal(rate * 2 + 37)
    want = vired.compute_from_data(x, rate, *params)[0]
    assert same(p.compute(x), want)
    x32 = x.astype(np.float32)
    assert same(p.compute(x32), vired.compute_from_data(x32.astype(np.float64), rate, *params)[0])
    x16 = (x * 20000).astype(np.int16)
    assert same(p.compute(x16), vired.compute_from_data(x16 * 2.0**-15, rate, *params)[0])
    # The log energies are what the MFCC path feeds its DCT.
    energies = plan(rate, *params, kind=_engine.KIND_FBANK).compute(x)
    assert energies.shape == (want.shape[0], params[0])


def test_log_energies_against_the_independent_model():
    # The model's DCT of the plan's log energies is the module's MFCC row: the
    # energies are those the MFCC path computes, bit for bit.
    rate, params = 8000, (10, 10, 64, 0.0, 4000.0, 0.97, 0.008, 0.004)
    x = signal(200, seed=4)
    energies = plan(rate, *params, kind=_engine.KIND_FBANK).compute(x)
    rows = compute_mfcc(list(x), rate, *params)
    from model import dct_matrix

    s2dct = dct_matrix(10, 10)
    for e, row in zip(energies, rows):
        got = []
        for i in range(10):
            acc = 0.0
            for j in range(10):
                acc += s2dct[i * 10 + j] * e[j]
            got.append(acc / 10.0)
        assert got == row


@pytest.mark.parametrize("n", [0, 1, 159, 160, 161, 399, 400, 401])
def test_lengths_around_a_frame(n):
    x = signal(n, seed=n)
    assert same(plan().compute(x), vired.compute_from_data(x, 16000, *SPEECH)[0])


def test_a_file_gives_the_module_bits(tmp_path):
    rng = np.random.default_rng(5)
    for bits in (8, 16, 24, 32):
        path = tmp_path / f"s{bits}.wav"
        width = (bits + 7) // 8
        path.write_bytes(
            wave_bytes(rng.integers(0, 256, 4001 * width, dtype=np.uint8).tobytes(), bits=bits)
        )
        with _engine.WaveFile(path) as f:
            assert (f.rate, f.samples, f.declared_samples, f.bits) == (16000, 4001, 4001, bits)
            got = plan().compute_file(f)
            again = plan().compute_file(f)
        assert same(got, vired.compute_from_file(str(path), *SPEECH)[0])
        assert same(again, got)


@pytest.mark.parametrize(
    "blob, words",
    [
        (b"not audio at all, but long enough to hold a header", "not a RIFF file"),
        (wave_bytes(bytes(100), wave_mark=b"AVI "), "not WAVE"),
        (wave_bytes(bytes(100), fmt_id=b"junk"), "no complete 'fmt '"),
        (wave_bytes(bytes(100), audio_format=6), "neither PCM nor IEEE float"),
        (extensible(8, bytes(100), sub_format=6), "neither PCM nor IEEE float"),
        (
            extensible(16, bytes(100))[:-110] + b"\xff" + extensible(16, bytes(100))[-109:],
            "neither PCM nor IEEE float",
        ),
        (wave_bytes(bytes(100), audio_format=0xFFFE), "no complete 'fmt '"),
        (wave_bytes(bytes(100), audio_format=3), "sample width"),
        (wave_bytes(bytes(96), audio_format=3, bits=24), "sample width"),
        (extensible(16, bytes(100), sub_format=3), "sample width"),
        (wave_bytes(bytes(100), channels=2), "not mono"),
        (wave_bytes(bytes(100), bits=4), "sample width"),
        (wave_bytes(bytes(100), bits=16, block_align=4), "blocks wider"),
        (wave_bytes(b""), "no 'data' chunk"),
    ],
)
def test_a_refused_file_says_why(tmp_path, blob, words):
    # EXTENSIBLE's sub-format GUID starts 110 bytes from the end of these
    # files: one byte of its standard tail changed makes it another GUID.
    path = tmp_path / "x.wav"
    path.write_bytes(blob)
    with pytest.raises(_engine.WaveError, match=words) as caught:
        _engine.WaveFile(path)
    assert caught.value.reason in str(caught.value) and caught.value.status > 0
    with pytest.raises(FileNotFoundError):
        _engine.WaveFile(tmp_path / "missing.wav")


def test_a_directory_is_said_to_be_one(tmp_path):
    # A directory opens for reading, and its first read fails: the reader
    # finds no 'RIFF', which says nothing of what the path is.
    with pytest.raises(IsADirectoryError, match="Is a directory") as caught:
        _engine.WaveFile(tmp_path)
    assert caught.value.filename == str(tmp_path)


@pytest.mark.parametrize(
    "make",
    [
        lambda: plan(),
        lambda: _engine.KaldiPlan("fbank"),
        lambda: _engine.KaldiPlan("mfcc", num_ceps=20),
        lambda: _engine.Stream(plan()),
    ],
    ids=["Plan", "KaldiPlan-fbank", "KaldiPlan-mfcc", "Stream"],
)
def test_instances_give_back_their_reference_to_the_type(make):
    # A heap type is referenced by each of its instances: a dealloc that
    # does not release it leaks one reference per object.
    kind = type(make())
    before = sys.getrefcount(kind)
    for _ in range(2000):
        make()
    assert sys.getrefcount(kind) - before < 10


def test_filters_that_hold_no_bin_are_counted():
    # At 16 kHz a 512-point transform has bins 31.25 Hz apart; the lowest
    # mel filters of a large bank are narrower than that.
    counted = [plan(filters=n).empty_filters for n in (40, 80, 128)]
    assert counted == [0, 2, 14]
    assert plan(filters=128, fft_order=1024).empty_filters == 0
    # Counted from the weights: an empty filter's log energy is the floor.
    rows = plan(filters=80, kind=1).compute(signal(4000))
    assert np.sum(np.all(rows == rows.min(), axis=0)) == 2


def _floats(dtype, n, seed):
    # Beyond full scale, subnormal, negative zero and the extremes: a float
    # file holds any value, and each must come through unscaled.
    x = np.random.default_rng(seed).standard_normal(n).astype(dtype)
    info = np.finfo(dtype)
    x[:6] = [info.max, -info.max, info.smallest_subnormal, -0.0, 3.5, info.tiny]
    return x


_F32 = _floats(np.float32, 4001, 1)
_F64 = _floats(np.float64, 4001, 2)
_I24 = [int(v) for v in np.random.default_rng(3).integers(-(2**23), 2**23, 4001)]
_I20 = [int(v) for v in np.random.default_rng(4).integers(-(2**19), 2**19, 4001)]


@pytest.mark.parametrize(
    "blob, doubles, is_float, is_extensible",
    [
        (extensible(24, pcm(24, _I24)), full_scale(24, _I24), False, True),
        # 20 valid bits, left-justified in a 24-bit container.
        (extensible(20, pcm(20, _I20)), full_scale(20, _I20), False, True),
        (
            extensible(8, pcm(8, [v % 256 for v in _I24])),
            full_scale(8, [v % 256 for v in _I24]),
            False,
            True,
        ),
        (wave_bytes(_F32.tobytes(), audio_format=3, bits=32), _F32.astype(np.float64), True, False),
        (wave_bytes(_F64.tobytes(), audio_format=3, bits=64), _F64, True, False),
        (extensible(32, _F32.tobytes(), sub_format=3), _F32.astype(np.float64), True, True),
        (extensible(64, _F64.tobytes(), sub_format=3), _F64, True, True),
    ],
    ids=[
        "ext-pcm24",
        "ext-pcm20in24",
        "ext-pcm8",
        "float32",
        "float64",
        "ext-float32",
        "ext-float64",
    ],
)
def test_the_plan_reader_takes_extensible_and_float_exactly(
    tmp_path, blob, doubles, is_float, is_extensible
):
    path = tmp_path / "x.wav"
    path.write_bytes(blob)
    doubles = np.asarray(doubles, dtype=np.float64)
    # The samples are libsndfile's, bit for bit.
    assert same(soundfile.read(path, dtype="float64")[0], doubles)
    with _engine.WaveFile(path) as f:
        assert (f.samples, f.declared_samples, f.float, f.extensible) == (
            4001,
            4001,
            is_float,
            is_extensible,
        )
        assert same(plan().compute_file(f), plan().compute(doubles))
    # The design's entry keeps its own rule: format tag 1 only.
    with pytest.raises(ValueError):
        vired.compute_from_file(str(path), *SPEECH)


@pytest.mark.parametrize(
    "args",
    [
        ("-e", "signed-integer", "-b", 24),
        ("-e", "signed-integer", "-b", 32),
        ("-e", "floating-point", "-b", 32),
        ("-e", "floating-point", "-b", 64),
    ],
    ids=["pcm24", "pcm32", "float32", "float64"],
)
def test_files_sox_writes_are_read_as_libsndfile_reads_them(tmp_path, args):
    source = tmp_path / "source.wav"
    soundfile.write(
        source, np.random.default_rng(6).uniform(-0.9, 0.9, 8000), 16000, subtype="DOUBLE"
    )
    path = tmp_path / "sox.wav"
    sox(source, *args, path)
    tag = int.from_bytes(path.read_bytes()[20:22], "little")
    samples = soundfile.read(path, dtype="float64")[0]
    with _engine.WaveFile(path) as f:
        assert (tag, f.extensible, f.float) in {
            (0xFFFE, True, "floating-point" in args),
            (3, False, True),
        }
        assert same(plan().compute_file(f), plan().compute(samples))


@pytest.mark.parametrize("subtype", ["FLOAT", "DOUBLE", "PCM_24"])
def test_files_python_writes_are_read_as_libsndfile_reads_them(tmp_path, subtype):
    path = tmp_path / "py.wav"
    soundfile.write(path, _F64[:4000] * 0.1, 16000, subtype=subtype)
    samples = soundfile.read(path, dtype="float64")[0]
    with _engine.WaveFile(path) as f:
        assert same(plan().compute_file(f), plan().compute(samples))


@pytest.mark.parametrize(
    "change, words",
    [
        ({"rate": 0}, "sample_rate: the sample rate is 0"),
        ({"filters": 0}, "filters:"),
        ({"coefficients": 0}, "coefficients:"),
        ({"coefficients": 41}, "coefficients:"),
        ({"fft_order": 500}, "fft_order:"),
        ({"lower": math.nan}, "lower/upper:"),
        ({"upper": math.inf}, "lower/upper:"),
        ({"lower": -1.0}, "lower/upper:"),
        ({"lower": 5000.0, "upper": 4000.0}, "lower/upper:"),
        ({"upper": 8000.5}, "upper: the upper edge is above half"),
        ({"emphasis": math.nan}, "emphasis:"),
        ({"window_length": 0.0001}, "window_length: the window is shorter than two samples"),
        ({"window_length": math.nan}, "window_length:"),
        ({"window_shift": 0.00001}, "window_shift:"),
        ({"kind": 7}, "kind:"),
    ],
)
def test_a_refused_plan_names_the_parameter(change, words):
    with pytest.raises(ValueError, match=words):
        plan(**change)
    args = dict(
        rate=16000,
        filters=40,
        coefficients=13,
        fft_order=0,
        lower=0.0,
        upper=0.0,
        emphasis=0.97,
        window_length=0.025,
        window_shift=0.010,
        kind=0,
    )
    args.update(change)
    with pytest.raises(ValueError, match=words):
        _engine.estimate(*args.values())


def test_samples_of_other_types_are_refused():
    p = plan()
    with pytest.raises(TypeError, match="float64, float32 or int16"):
        p.compute(np.zeros(10, dtype=np.int32))
    with pytest.raises(TypeError, match="native byte order"):
        p.compute(np.zeros(10, dtype=">f8"))
    with pytest.raises(ValueError, match="one-dimensional"):
        p.compute(np.zeros((2, 10)))
    with pytest.raises(ValueError, match="not C-contiguous"):
        p.compute(np.zeros(20)[::2])


@pytest.mark.parametrize("sizes", ["1", "7", "160", "1000", "random", "window-1"])
def test_a_stream_equals_the_whole_call_however_it_is_cut(sizes):
    x = signal(16000 + 123, seed=9)
    rng = np.random.default_rng(1)
    p = plan()
    s = _engine.Stream(p)
    rows, i = [], 0
    while i < x.size:
        k = {"random": int(rng.integers(0, 900)), "window-1": 399}.get(sizes) or int(sizes)
        rows.append(s.push(x[i : i + k]))
        i += k
    rows.append(s.finish())
    assert same(np.vstack(rows), p.compute(x))
    assert (s.samples, s.rows) == (x.size, p.frames(x.size))
    with pytest.raises(ValueError, match="after finish"):
        s.push(x[:10])
    with pytest.raises(ValueError, match="already"):
        s.finish()


def test_plans_are_kept_by_parameters():
    params = vired_tools.resolve(16000)
    from vired_tools.plans import plan_for

    assert plan_for(params, 16000) is plan_for(params, 16000)
    assert plan_for(params, 16000) is not plan_for(params, 16000, _engine.KIND_FBANK)


def test_threads_share_one_plan_and_get_the_serial_bits():
    p = plan()
    signals = [signal(16000 * 3 + k, seed=k) for k in range(12)]
    serial = [p.compute(x) for x in signals]
    results = [None] * len(signals)

    def work(k):
        results[k] = p.compute(signals[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(signals))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(same(a, b) for a, b in zip(results, serial))


def test_python_runs_while_the_engine_computes():
    # With a switch interval longer than the test, a thread that held the lock
    # through its call would keep every other Python thread waiting until it
    # returned. The main thread wakes up every millisecond while ten minutes of
    # audio are computed in another thread: it gets hundreds of turns only if
    # the engine let go of the lock.
    x = signal(16000 * 600)
    p = plan()
    started, done = threading.Event(), threading.Event()

    def work():
        started.set()
        # On one engine thread, so that the call lasts long enough to count
        # the turns (a long call's default spreads it over the cores).
        p.compute(x, threads=1)
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        turns = 0
        while not done.is_set():
            turns += 1
            time.sleep(0.001)
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert turns > 20
