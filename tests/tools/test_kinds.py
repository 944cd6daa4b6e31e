"""The kind registry: each record against its own kind's call, every kind
that streams equal to its whole call under any chunking, the memory plan's
columns, and the lazy modules of the package."""

import subprocess
import sys

import numpy as np
import pytest

import vired_tools
from vired_tools import FeatureStream, kaldi, kinds, memory
from vired_tools.memory import plan_bytes

# A kind with options that change its shape or framing, for each kind.
CASES = [
    ("mfcc", {}),
    ("mfcc", {"filters": 26, "coefficients": 20, "window_shift": 0.0125}),
    ("fbank", {"filters": 80}),
    ("kaldi-fbank", {}),
    ("kaldi-fbank", {"num_mel_bins": 80, "use_energy": True, "snip_edges": False}),
    ("kaldi-fbank", {"frame_length_ms": 5.0, "frame_shift_ms": 12.0, "snip_edges": False}),
    ("kaldi-fbank", {"htk_compat": True, "use_energy": True, "window_type": "hanning"}),
    ("kaldi-mfcc", {}),
    ("kaldi-mfcc", {"num_ceps": 20, "num_mel_bins": 40, "snip_edges": False}),
    ("whisper", {}),
    ("whisper", {"n_mels": 128}),
]
IDS = [f"{kind}-{i}" for i, (kind, _) in enumerate(CASES)]

# Short signals give no frames, and 80 filters of a 512-point transform hold
# empty ones: the library says so, and the results are compared all the same.
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def test_every_kind_is_registered_with_the_command():
    from vired_tools.cli.features import FEATURES

    assert FEATURES == kinds.names()
    assert kinds.names()[:4] == ("mfcc", "fbank", "kaldi-fbank", "kaldi-mfcc")


@pytest.mark.parametrize("kind, options", CASES, ids=IDS)
def test_a_records_columns_are_those_its_call_gives(kind, options, rng):
    record = kinds.get(kind)
    samples = rng.normal(0, 0.1, 16000) * record.file_scale
    whole = record.compute(samples, 16000, **options)
    assert whole.ndim == record.ndim
    assert whole.shape[1] == record.columns(record.resolve(16000, **options))
    # A manifest's frames and columns give the stored shape back.
    assert record.stored_shape(*record.recorded(whole.shape)) == whole.shape
    # A manifest's parameters read back to the same record.
    params = record.resolve(16000, **options)
    assert record.params_of(record.manifest_params(params)) == params


@pytest.mark.parametrize("kind", ["mfcc", "fbank"])
def test_the_memory_plan_counts_the_columns_of_the_kind(kind, monkeypatch):
    # An 80-filter fbank is 80 columns, not the 13 coefficients of the MFCCs.
    record = kinds.get(kind)
    params = record.resolve(16000, filters=80)
    parts = plan_bytes(params, 16000, 16000 * 60, kind)
    assert parts["result"] == 6000 * record.columns(params) * 8
    # The check refuses exactly what the parts add up to beyond the bound.
    total = sum(parts.values())
    monkeypatch.setattr(memory, "memory_bound", lambda: total)
    memory.check_memory(params, 16000, 16000 * 60, kind=kind)
    monkeypatch.setattr(memory, "memory_bound", lambda: total - 1)
    with pytest.raises(memory.MemoryPlanError):
        memory.check_memory(params, 16000, 16000 * 60, kind=kind)


def chunked(stream, samples, cuts):
    edges = [0, *cuts, samples.size]
    rows = [stream.accept(samples[a:b]) for a, b in zip(edges, edges[1:])]
    return np.concatenate(rows + [stream.finish()])


@pytest.mark.parametrize("kind, options", CASES, ids=IDS)
@pytest.mark.parametrize(
    "length, cuts",
    [
        (0, []),
        (1, []),
        (199, [1]),  # shorter than a window
        (400, [399]),
        (401, [160, 161]),
        (16000, [1, 7, 333, 5000, 5001]),
        (16000, list(range(97, 16000, 97))),
    ],
)
def test_feature_stream_gives_the_whole_calls_bits(kind, options, length, cuts, rng):
    record = kinds.get(kind)
    if not record.can_stream:
        with pytest.raises(ValueError, match=f"{kind!r} cannot be streamed: ."):
            FeatureStream(kind, 16000, **options)
        return
    samples = rng.normal(0, 0.1, length) * record.file_scale
    whole = record.compute(samples, 16000, **options)
    rows = chunked(FeatureStream(kind, 16000, **options), samples, cuts)
    assert rows.shape == whole.shape and np.array_equal(rows, whole)


@pytest.mark.parametrize("dtype", [np.float32, np.int16])
def test_a_kaldi_stream_takes_chunks_of_any_type_the_call_takes(dtype, rng):
    x = (rng.normal(0, 3000, 9000)).astype(dtype)
    whole = kaldi.mfcc(x, 16000, snip_edges=False)
    assert np.array_equal(
        chunked(FeatureStream("kaldi-mfcc", 16000, snip_edges=False), x, [4321]), whole
    )
    stream = FeatureStream("kaldi-fbank", 16000, dtype="float32")
    assert chunked(stream, x, [100]).dtype == np.float32


def test_a_stream_refuses_what_it_cannot_give_bit_for_bit():
    # The dither's noise is drawn per frame of the whole signal.
    with pytest.raises(ValueError, match="dither"):
        FeatureStream("kaldi-fbank", 16000, dither=1.0)
    with pytest.raises(ValueError, match="kind must be one of 'mfcc'"):
        FeatureStream("plp", 16000)
    stream = FeatureStream("kaldi-fbank", 16000)
    stream.finish()
    with pytest.raises(ValueError, match="finished"):
        stream.accept(np.zeros(10))


@pytest.mark.parametrize(
    "kind, options",
    [
        ("kaldi-fbank", {"num_mel_bins": np.int64(80), "frame_shift_ms": np.float32(10)}),
        ("kaldi-mfcc", {"num_ceps": np.int32(13), "num_mel_bins": np.uint16(23)}),
        ("fbank", {"filters": np.int64(80), "window_length": np.float64(0.025)}),
        ("mfcc", {"filters": np.int16(40), "coefficients": np.int64(13)}),
        ("whisper", {"n_mels": np.int64(128)}),
    ],
)
def test_numpy_scalars_are_taken_for_every_kinds_options(kind, options, rng):
    record = kinds.get(kind)
    x = rng.normal(0, 1000, 16000)
    plain = {k: v.item() for k, v in options.items()}
    assert np.array_equal(record.compute(x, 16000, **options), record.compute(x, 16000, **plain))
    assert not record.can_stream or np.array_equal(
        chunked(FeatureStream(kind, 16000, **options), x, [5000]),
        record.compute(x, 16000, **plain),
    )


def test_a_new_kind_is_one_record():
    # The registry refuses a second record of a name, and lists its kinds.
    with pytest.raises(ValueError, match="registered already"):
        kinds.register(kinds.get("mfcc"))
    with pytest.raises(ValueError, match="'kaldi-mfcc'"):
        kinds.get("whisper-large")


def test_kaldi_is_reached_from_a_plain_import_and_loaded_on_first_use():
    code = (
        "import sys, vired_tools\n"
        "assert 'vired_tools.kaldi' not in sys.modules\n"
        "assert vired_tools.kaldi.fbank is sys.modules['vired_tools.kaldi'].fbank\n"
        "assert not hasattr(vired_tools, 'no_such_module')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert vired_tools.kaldi is kaldi
