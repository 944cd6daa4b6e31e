"""The one owner of the analysis parameters: each field checked once, by name,
on every road (arrays, files, the stream and the command), and warnings that
point at the caller's line."""

import math
import warnings

import numpy as np
import pytest

import vired_tools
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
        ("resample", math.inf, "resample must be a whole number of Hz"),
        ("resample", 16000.5, "resample must be a whole number of Hz"),
    ],
)
def test_every_road_names_the_argument(name, value, words):
    with pytest.raises(ValueError, match=words):
        vired_tools.mfcc(np.zeros(1600), 16000, **{name: value})
    if name not in ("channel", "resample"):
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
