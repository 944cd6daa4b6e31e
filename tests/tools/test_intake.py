"""One intake of in-memory samples (vired_tools.audio.take_samples) for every
compute and stream of vired_tools: the same checks, the same words."""

import warnings

import numpy as np
import pytest

import vired_tools
from vired_tools import kaldi
from vired_tools.audio import take_samples
from vired_tools.errors import ChannelError


def stream_accept(x):
    return vired_tools.MfccStream(16000).accept(x)


# Each entry names its own argument (mfcc and fbank call bytes "the source",
# as they would a file's); what follows the name is the intake's.
ENTRIES = {
    "mfcc": (lambda x: vired_tools.mfcc(x, 16000).mfccs, "the array"),
    "fbank": (lambda x: vired_tools.fbank(x, 16000)[0], "the array"),
    "MfccStream.accept": (stream_accept, "samples"),
    "kaldi.fbank": (lambda x: kaldi.fbank(x, 16000), "source"),
    "kaldi.mfcc": (lambda x: kaldi.mfcc(x, 16000), "source"),
}

REFUSED = {
    "complex": (np.zeros(1600, complex), ValueError, "complex samples"),
    "boolean": (np.zeros(1600, bool), ValueError, "boolean samples"),
    "3-D": (np.zeros((2, 2, 1600)), ValueError, "the samples must be 1-D (or frames x channels)"),
    "channels first": (np.zeros((2, 1600)), ChannelError, "shape (2, 1600) looks channels-first"),
    "two channels": (np.zeros((1600, 2)), ChannelError, "2 channels; vired analyses one"),
    "strings": (np.array(["a"] * 1600), ValueError, "samples must be numbers, not <U1"),
    "bytes": (bytes(3200), TypeError, "bytes of 3200 bytes, not samples"),
}


@pytest.mark.parametrize("case", REFUSED)
@pytest.mark.parametrize("entry", ENTRIES)
def test_every_compute_and_stream_refuses_in_the_same_words(entry, case):
    compute, name = ENTRIES[entry]
    given, kind, words = REFUSED[case]
    with pytest.raises(kind) as caught:
        compute(given)
    named, _, said = str(caught.value).partition(": ")
    assert named in (name, "the source") and said.startswith(words)


ACCEPTED = {
    "strided": lambda x: np.repeat(x, 2)[::2],
    "big-endian": lambda x: x.astype(">f8"),
    "(n, 1)": lambda x: x[:, None],
    "(1, n)": lambda x: x[None, :],
    "a list": lambda x: x.tolist(),
}


@pytest.mark.parametrize("form", ACCEPTED)
@pytest.mark.parametrize("entry", ENTRIES)
def test_every_compute_and_stream_takes_the_same_layouts(entry, form):
    compute, _ = ENTRIES[entry]
    x = np.random.default_rng(7).uniform(-0.5, 0.5, 3200)
    assert np.array_equal(compute(ACCEPTED[form](x)), compute(x))


@pytest.mark.parametrize("entry", ["mfcc", "fbank", "MfccStream.accept"])
def test_a_nan_sample_is_named_by_the_design_kinds(entry):
    compute, name = ENTRIES[entry]
    x = np.zeros(3200)
    x[1234] = np.nan
    with pytest.warns(UserWarning, match=f"^{name}: sample 1234 is NaN"):
        compute(x)


def test_the_engine_reads_its_types_in_place():
    for dtype in (np.float64, np.float32, np.int16):
        x = np.zeros(100, dtype)
        assert take_samples(x) is x
        assert take_samples(x, pcm=False) is x
    assert take_samples(np.zeros(100, np.float32), in_place=()).dtype == np.float64


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32])
def test_integers_are_pcm_for_the_design_and_values_for_kaldi(dtype):
    x = np.array([-3, 0, 5, 100], dtype)
    full = float(np.iinfo(dtype).max) + 1
    assert np.array_equal(take_samples(x, in_place=()), x / full)
    assert np.array_equal(take_samples(x, in_place=(), pcm=False), x.astype(np.float64))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        take_samples(x)


@pytest.mark.parametrize(
    "compute",
    [
        lambda x, s: vired_tools.mfcc(x, 16000, filters=s(26), fft_order=s(512)),
        lambda x, s: vired_tools.mfcc(x, 16000, lower=s(100), upper=s(6000)),
        lambda x, s: kaldi.fbank(x, 16000, num_mel_bins=s(40), frame_shift_ms=s(5)),
    ],
    ids=["counts", "frequencies", "kaldi"],
)
@pytest.mark.parametrize("scalar", [np.int64, np.int32, np.uint16])
def test_numpy_scalars_are_numbers_everywhere(compute, scalar):
    x = np.random.default_rng(8).uniform(-0.5, 0.5, 3200)
    assert np.array_equal(_matrix(compute(x, scalar)), _matrix(compute(x, int)))


def _matrix(result):
    return result.mfccs if hasattr(result, "mfccs") else result


@pytest.mark.parametrize("huge", [1e200, np.float64(1e200), 10**200])
def test_an_absurd_dither_is_refused_in_any_number_type(huge):
    with pytest.raises(ValueError, match="^dither: 1e[+]200 would overflow"):
        kaldi.fbank(np.zeros(1600), 16000, dither=huge)


@pytest.mark.parametrize("loud", [np.float32(40000), np.int64(40000), np.uint16(40000)])
def test_a_loud_dither_is_named_in_any_number_type(loud):
    with pytest.warns(UserWarning, match="^dither: 40000 is more than the 16-bit full scale"):
        kaldi.fbank(np.zeros(1600), 16000, dither=loud)
