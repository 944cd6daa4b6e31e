"""The binding layer of vired_tools._engine: every compute takes samples,
options and ``out=`` the same way, and refuses them in the same words."""

import array

import numpy as np
import pytest
from wavefile import pcm, wave_bytes, write

from vired_tools import _engine
from vired_tools.options import resolve

# The design's defaults at 16 kHz, by the plan's names.
PLAN_NAMES = ("sample_rate", "filters", "coefficients", "fft_order", "lower", "upper")
PLAN_NAMES += ("emphasis", "window_length", "window_shift")
DESIGN = dict(zip(PLAN_NAMES, (16000, *resolve(16000))))


def design_plan(**change):
    return _engine.Plan(**{**DESIGN, **change})


def stream_push(x, **kw):
    return _engine.Stream(design_plan()).push(x, **kw)


# Every binding function that takes samples: the design's plan, its stream and
# the Kaldi kinds.
ENTRIES = {
    "Plan.compute": lambda x, **kw: design_plan().compute(x, **kw),
    "Stream.push": stream_push,
    "KaldiPlan(fbank).compute": lambda x, **kw: _engine.KaldiPlan("fbank").compute(x, **kw),
    "KaldiPlan(mfcc).compute": lambda x, **kw: _engine.KaldiPlan("mfcc").compute(x, **kw),
}

# Inputs every entry refuses, with the one exception and message they share.
REFUSED = {
    "big-endian": (
        np.zeros(1000, ">f8"),
        TypeError,
        r"samples: samples in native byte order are needed, not '>d' \(big-endian\)",
    ),
    "2-D": (
        np.zeros((2, 1000)),
        ValueError,
        "samples: one-dimensional samples are needed, not 2-dimensional",
    ),
    "0-D": (
        np.array(0.5),
        ValueError,
        "samples: one-dimensional samples are needed, not 0-dimensional",
    ),
    "strided": (
        np.zeros(2000)[::2],
        ValueError,
        r"samples: the samples are not C-contiguous \(a strided view\)",
    ),
    "int32": (
        np.zeros(1000, np.int32),
        TypeError,
        "samples: float64, float32 or int16 samples are needed, not format 'i'",
    ),
    "bytes": (
        bytes(1000),
        TypeError,
        "samples: float64, float32 or int16 samples are needed, not format 'B'",
    ),
    "a list": (
        [0.0] * 1000,
        TypeError,
        r"samples: a buffer of float64, float32 or int16 samples \(a NumPy array\) is "
        "needed, not list",
    ),
}


@pytest.mark.parametrize("case", REFUSED)
@pytest.mark.parametrize("entry", ENTRIES)
def test_every_compute_refuses_samples_in_the_same_words(entry, case):
    given, kind, words = REFUSED[case]
    with pytest.raises(kind, match=f"^{words}"):
        ENTRIES[entry](given)


ACCEPTED = {
    "float64": lambda x: x,
    "float32": lambda x: x.astype(np.float32),
    "int16": lambda x: (x * 8000).astype(np.int16),
    "explicit native order": lambda x: x.astype("=f8"),
    "array.array('d')": lambda x: array.array("d", x),
    "memoryview of float32": lambda x: memoryview(x.astype(np.float32)),
}


@pytest.mark.parametrize("form", ACCEPTED)
@pytest.mark.parametrize("entry", ENTRIES)
def test_every_compute_reads_any_buffer_of_the_three_types(entry, form):
    x = np.random.default_rng(3).uniform(-1, 1, 4000)
    given = ACCEPTED[form](x)
    as_array = np.frombuffer(memoryview(given).cast("B"), dtype=memoryview(given).format)
    rows = ENTRIES[entry](given)
    assert isinstance(rows, np.ndarray) and rows.dtype == np.float64 and rows.ndim == 2
    assert rows.flags.c_contiguous
    assert np.array_equal(rows, ENTRIES[entry](np.ascontiguousarray(as_array)), equal_nan=True)


# ---- options ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "change",
    [
        dict(sample_rate=np.int64(16000), filters=np.int32(40), coefficients=np.uint8(13)),
        dict(fft_order=np.uint32(512), kind=np.int16(1)),
        dict(lower=np.float32(100.0), upper=np.int64(7000), emphasis=np.float64(0.95)),
        dict(window_length=np.float32(0.03125), window_shift=np.float16(0.0078125)),
    ],
)
def test_plan_options_take_numpy_scalars(change):
    plain = {k: v.item() for k, v in change.items()}
    x = np.random.default_rng(1).uniform(-1, 1, 8000)
    assert np.array_equal(design_plan(**change).compute(x), design_plan(**plain).compute(x))
    assert _engine.estimate(**{**DESIGN, **change}) == _engine.estimate(**{**DESIGN, **plain})


@pytest.mark.parametrize(
    "options",
    [
        dict(num_mel_bins=np.int64(80)),
        dict(num_ceps=np.int32(20), num_mel_bins=np.uint16(30)),
        dict(frame_length_ms=np.float32(20.0), frame_shift_ms=np.int64(5)),
        dict(low_freq=np.float64(60.0), high_freq=np.float32(-400.0)),
        dict(dither=np.float32(1.0), dither_seed=np.uint64(2**64 - 1)),
    ],
)
def test_kaldi_options_take_numpy_scalars(options):
    plain = {k: v.item() for k, v in options.items()}
    x = np.random.default_rng(2).normal(0, 1000, 8000)
    given = _engine.KaldiPlan("mfcc", **options)
    assert given.options == _engine.KaldiPlan("mfcc", **plain).options
    assert np.array_equal(given.compute(x), _engine.KaldiPlan("mfcc", **plain).compute(x))


# A count, a number, a flag: what each refuses, in the same words in both plans.
OPTION_REFUSALS = [
    ("filters", True, TypeError, "filters: an integer is needed, not bool"),
    ("filters", np.float64(40.0), TypeError, "filters: an integer is needed, not numpy.float64"),
    ("filters", -1, ValueError, r"filters: not a count from 0 to 2\^32 - 1"),
    ("sample_rate", 2**32, ValueError, r"sample_rate: not a count from 0 to 2\^32 - 1"),
    ("lower", True, TypeError, "lower: a number is needed, not bool"),
    ("emphasis", np.bool_(False), TypeError, "emphasis: a number is needed, not numpy.bool"),
    ("window_length", "0.025", TypeError, "window_length: a number is needed, not str"),
    ("num_mel_bins", True, TypeError, "num_mel_bins: an integer is needed, not bool"),
    ("num_mel_bins", 80.0, TypeError, "num_mel_bins: an integer is needed, not float"),
    ("num_mel_bins", 2**32, ValueError, r"num_mel_bins: not a count from 0 to 2\^32 - 1"),
    ("dither_seed", -1, ValueError, r"dither_seed: not an integer from 0 to 2\^64 - 1"),
    ("frame_shift_ms", np.True_, TypeError, "frame_shift_ms: a number is needed, not numpy.bool"),
    ("low_freq", "20", TypeError, "low_freq: a number is needed, not str"),
    ("snip_edges", "false", TypeError, "snip_edges: True or False is needed, not 'false'"),
    ("snip_edges", 0, TypeError, "snip_edges: True or False is needed, not 0"),
    ("use_energy", np.int64(1), TypeError, "use_energy: True or False is needed, not "),
]


@pytest.mark.parametrize("name, value, kind, words", OPTION_REFUSALS)
def test_options_are_refused_by_name(name, value, kind, words):
    with pytest.raises(kind, match=f"^{words}"):
        if name in DESIGN:
            design_plan(**{name: value})
        else:
            _engine.KaldiPlan("mfcc", **{name: value})


def test_flags_take_numpy_booleans():
    plan = _engine.KaldiPlan("fbank", snip_edges=np.False_, use_energy=np.bool_(True))
    assert plan.options["snip_edges"] is False and plan.options["use_energy"] is True


# ---- out= ------------------------------------------------------------------------


@pytest.fixture
def wave_path(tmp_path):
    values = np.random.default_rng(4).integers(-20000, 20000, 8000)
    return write(tmp_path, "x.wav", wave_bytes(pcm(16, values.tolist())))


def plan_file(path, **kw):
    with _engine.WaveFile(path) as wave:
        return design_plan().compute_file(wave, **kw)


COMPUTES = {
    "Plan.compute": lambda x, _path, **kw: design_plan().compute(x, **kw),
    "Plan.compute_file": lambda _x, path, **kw: plan_file(path, **kw),
    "KaldiPlan(fbank).compute": lambda x, _path, **kw: _engine.KaldiPlan("fbank").compute(x, **kw),
    "KaldiPlan(mfcc).compute": lambda x, _path, **kw: _engine.KaldiPlan("mfcc").compute(x, **kw),
}


@pytest.mark.parametrize("entry", COMPUTES)
def test_out_takes_the_rows_and_is_returned(entry, wave_path):
    compute = COMPUTES[entry]
    x = np.random.default_rng(5).uniform(-1, 1, 8000)
    want = compute(x, wave_path)
    out = np.full(want.shape, np.nan)
    assert compute(x, wave_path, out=out) is out and np.array_equal(out, want)
    # Any writable C-contiguous float64 buffer of as many values.
    flat = memoryview(bytearray(want.nbytes)).cast("d")
    assert compute(x, wave_path, out=flat) is flat
    assert np.array_equal(np.frombuffer(flat).reshape(want.shape), want)


def out_cases(shape):
    rows, columns = shape
    read_only = np.zeros(shape)
    read_only.setflags(write=False)
    return {
        "a row short": np.zeros((rows - 1, columns)),
        "float32": np.zeros(shape, np.float32),
        "big-endian": np.zeros(shape, ">f8"),
        "read-only": read_only,
        "strided": np.zeros((rows, 2 * columns))[:, ::2],
        "not a buffer": [[0.0] * columns] * rows,
    }


@pytest.mark.parametrize(
    "case", ["a row short", "float32", "big-endian", "read-only", "strided", "not a buffer"]
)
@pytest.mark.parametrize("entry", COMPUTES)
def test_out_is_refused_in_the_same_words_and_left_as_it_was(entry, case, wave_path):
    compute = COMPUTES[entry]
    x = np.random.default_rng(6).uniform(-1, 1, 8000)
    shape = compute(x, wave_path).shape
    out = out_cases(shape)[case]
    before = np.array(out, copy=True)
    words = (
        f"^out: a writable C-contiguous float64 buffer of {shape[0]} x {shape[1]} values is needed$"
    )
    with pytest.raises(ValueError, match=words):
        compute(x, wave_path, out=out)
    assert np.array_equal(np.asarray(out), before)


@pytest.mark.parametrize("entry", ["Plan.compute", "KaldiPlan(fbank).compute"])
def test_out_may_not_share_the_samples_memory(entry):
    compute = COMPUTES[entry]
    want = compute(np.zeros(8000), None)
    # A buffer that holds both, the rows over the samples' tail.
    memory = np.zeros(8000 + want.size)
    samples, out = memory[:8000], memory[8000 - 1 : 8000 - 1 + want.size].reshape(want.shape)
    with pytest.raises(ValueError, match="^out: shares memory with the samples"):
        compute(samples, None, out=out)
    # Beside them is fine.
    out = memory[8000:].reshape(want.shape)
    assert compute(samples, None, out=out) is out


def resizable(values):
    """Float64 values in a bytearray: a bytearray refuses to resize while a
    buffer of it is held, so it shows whether a call let go of it."""
    memory = bytearray(np.asarray(values, dtype=np.float64).tobytes())
    return memory, memoryview(memory).cast("d")


@pytest.mark.parametrize(
    "call",
    [
        "ok",
        "out refused",
        "out over the samples",
        "options refused",
    ],
)
@pytest.mark.parametrize("entry", ["Plan.compute", "KaldiPlan(fbank).compute"])
def test_every_buffer_is_let_go_whatever_the_call_ends_in(entry, call):
    compute = COMPUTES[entry]
    x = np.random.default_rng(9).uniform(-1, 1, 4000)
    shape = compute(x, None).shape
    samples_memory, samples = resizable(x)
    out_memory, out = resizable(np.zeros(shape[0] * shape[1] - (call == "out refused")))
    try:
        if call == "out over the samples":
            compute(samples, None, out=samples[: out.shape[0]])
        elif call == "options refused":
            compute(samples, None, out=out, unknown=1)
        else:
            compute(samples, None, out=out)
    except (TypeError, ValueError):
        assert call != "ok"
    samples.release()
    out.release()
    samples_memory.extend(b"\0" * 8)
    out_memory.extend(b"\0" * 8)


@pytest.mark.parametrize("plan", [design_plan, lambda: _engine.KaldiPlan("fbank")])
def test_frames_counts_samples_alike(plan):
    p = plan()
    assert p.frames(np.int64(16000)) == p.frames(16000)
    with pytest.raises(ValueError, match="^a sample count must not be negative$"):
        p.frames(-1)
    with pytest.raises(TypeError):
        p.frames(16000.0)
