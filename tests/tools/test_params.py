"""The one owner of the analysis parameters: each field checked once, by name,
on every road (arrays, files, the stream and the command), and warnings that
point at the caller's line."""

import math
import warnings

import numpy as np
import pytest
from support import EXAMPLE
from wavefile import wave_bytes, write

import vired_tools
from vired_tools import kaldi
from vired_tools.options import DEFAULTS, PARAMETERS


@pytest.mark.parametrize(
    "name, value, words",
    [
        ("filters", math.inf, "filters must be a whole number, not inf"),
        ("filters", True, "filters must be a whole number, not True"),
        ("coefficients", True, "coefficients must be a whole number, not True"),
        ("coefficients", 2.5, "coefficients must be a whole number, not 2.5"),
        ("fft_order", math.inf, "fft_order must be a whole number"),
        ("fft_order", math.nan, "fft_order must be a whole number"),
        ("window_length", True, "window_length must be a number, not True"),
        ("window_shift", "10ms", "window_shift must be a number"),
        ("lower", None, "lower must be a number"),
        ("emphasis", math.inf, "emphasis must be finite"),
        ("channel", math.inf, "channel must be a whole number"),
        ("channel", True, "channel must be a whole number"),
        ("rate", math.inf, "rate must be a whole number of Hz"),
        ("rate", 16000.5, "rate must be a whole number of Hz"),
    ],
)
def test_every_road_names_the_argument(name, value, words):
    with pytest.raises(ValueError, match=words):
        vired_tools.mfcc(np.zeros(1600), 16000, **{name: value})
    if name not in ("channel", "rate"):
        with pytest.raises(ValueError, match=words):
            vired_tools.MfccStream(16000, **{name: value})


@pytest.mark.parametrize("rate", [math.nan, math.inf, True, 0, -1, 2**32])
def test_a_rate_that_is_no_rate_is_named(rate):
    with pytest.raises(ValueError, match="sample_rate must be a whole number of Hz"):
        vired_tools.mfcc(np.zeros(1600), rate)
    with pytest.raises(ValueError, match="sample_rate must be a whole number of Hz"):
        vired_tools.MfccStream(rate)


def test_warnings_point_at_the_callers_line():
    for call in (
        lambda: vired_tools.mfcc(np.zeros(1600), 16000, fft_order=256),
        lambda: vired_tools.MfccStream(16000, fft_order=256),
        lambda: vired_tools.resolve(16000, fft_order=256),
        lambda: vired_tools.mfcc(np.zeros(100), 16000),
    ):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call()
        assert caught and all(w.filename == __file__ for w in caught), [
            (w.filename, str(w.message)) for w in caught
        ]


def _cut_wave(directory):
    samples = b"".join(int(v).to_bytes(2, "little", signed=True) for v in range(-800, 800))
    return write(directory, "cut.wav", wave_bytes(samples, data_size=len(samples) + 400))


# Each call is a lambda on a line of its own: the warning must name that line
# (the user's), not the line of this file that calls the lambda.
WARNING_CALLS = {
    "resolve": lambda d: vired_tools.resolve(16000, fft_order=256),
    "mfcc, fft_order": lambda d: vired_tools.mfcc(np.zeros(1600), 16000, fft_order=256),
    "mfcc, no frames": lambda d: vired_tools.mfcc(np.zeros(100), 16000),
    "mfcc, empty filters": lambda d: vired_tools.mfcc(np.zeros(1600), 16000, filters=80),
    "fbank, NaN": lambda d: vired_tools.fbank(np.full(1600, np.nan), 16000),
    "mfcc, truncated": lambda d: vired_tools.mfcc(_cut_wave(d)),
    "mfcc, truncated, read": lambda d: vired_tools.mfcc(_cut_wave(d), rate=8000),
    "load, truncated": lambda d: vired_tools.load(_cut_wave(d)),
    "stream": lambda d: vired_tools.MfccStream(16000, fft_order=256),
    "stream, NaN": lambda d: vired_tools.MfccStream(16000).accept([np.nan] * 10),
    "postprocess": lambda d: vired_tools.postprocess(np.zeros((13, 500))),
    "resample=": lambda d: vired_tools.mfcc(np.zeros(1600), 16000, resample=8000),
    "kaldi dither": lambda d: kaldi.fbank(np.zeros(1600), 16000, dither=40000.0),
}


@pytest.mark.parametrize("name", sorted(WARNING_CALLS))
def test_a_warning_names_the_line_of_the_call(name, tmp_path):
    call = WARNING_CALLS[name]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(tmp_path)
    assert caught
    where = [(w.filename, w.lineno, str(w.message)) for w in caught]
    assert all(w.filename == __file__ for w in caught), where
    assert all(w.lineno == call.__code__.co_firstlineno for w in caught), where


@pytest.mark.parametrize("value", ["false", "", 0, 1, None, [True]])
@pytest.mark.parametrize(
    "call",
    [
        lambda v: vired_tools.mfcc(np.zeros(1600), 16000, mix=v),
        lambda v: vired_tools.fbank(np.zeros(1600), 16000, allow_high_rate=v),
        lambda v: vired_tools.load(EXAMPLE, mix=v),
        lambda v: vired_tools.probe(EXAMPLE, allow_high_rate=v),
        lambda v: vired_tools.cmvn(np.zeros((3, 2)), variance=v),
    ],
    ids=["mfcc-mix", "fbank-allow_high_rate", "load-mix", "probe-allow_high_rate", "cmvn"],
)
def test_boolean_options_take_only_booleans(call, value):
    with pytest.raises(TypeError, match=r"^(mix|allow_high_rate|variance) must be True or False"):
        call(value)


def test_numpy_booleans_are_booleans():
    got = vired_tools.mfcc(np.zeros(1600), 16000, mix=np.False_, allow_high_rate=np.True_)
    assert np.array_equal(got.mfccs, vired_tools.mfcc(np.zeros(1600), 16000).mfccs)


def test_resample_is_the_old_name_of_rate(speech):
    want = vired_tools.mfcc(speech, rate=8000)
    for entry in (vired_tools.mfcc, vired_tools.fbank):
        with pytest.warns(
            DeprecationWarning, match="resample= is deprecated; its name is now rate="
        ):
            old = entry(speech, resample=8000)
        assert np.array_equal(old[0], entry(speech, rate=8000)[0])
        with pytest.raises(TypeError, match="give rate= only"):
            entry(speech, rate=8000, resample=8000)
    assert want.sample_rate == 8000
    # One name for one concept: load, mfcc, fbank and the command.
    import inspect

    for entry in (vired_tools.load, vired_tools.mfcc, vired_tools.fbank):
        assert "rate" in inspect.signature(entry).parameters
    from vired_tools.cli.params import option_message

    assert option_message("rate=9 Hz, a sample rate of 5") == "--rate 9 Hz, a sample rate of 5"


def test_the_defaults_are_written_once():
    # The keyword defaults of every entry, and the command's, are the table's.
    import inspect

    from vired_tools.cli.params import AnalysisOptions

    for entry in (vired_tools.mfcc, vired_tools.fbank, vired_tools.MfccStream):
        signature = inspect.signature(entry)
        for p in PARAMETERS:
            assert signature.parameters[p.name].default == p.default, (entry, p.name)
    options = AnalysisOptions()
    assert all(getattr(options, name) == value for name, value in DEFAULTS.items())


def test_resolved_parameters_are_kept_only_where_that_changes_nothing():
    from vired_tools.options import resolve

    # A resolution that warns warns again on every call.
    for _ in range(2):
        with pytest.warns(UserWarning, match="fft_order=256 is shorter than the window"):
            resolve(16000, fft_order=256)
    # An equal key of another type or sign is resolved as given.
    assert resolve(16000, filters=1, coefficients=1).filter_bank_size == 1
    with pytest.raises(ValueError, match="not True"):
        resolve(16000, filters=True, coefficients=1)
    assert resolve(16000, lower=0.0).lower_frequency == 0.0
    assert math.copysign(1.0, resolve(16000, lower=-0.0).lower_frequency) == -1.0
    assert resolve(16000, emphasis=0.97).emphasis_factor == 0.97
    assert resolve(16000, emphasis=np.float32(0.97)).emphasis_factor == float(np.float32(0.97))
    # A refusal is refused again.
    for _ in range(2):
        with pytest.raises(ValueError, match="upper"):
            resolve(16000, upper=9000.0)
