"""Lifter, cmvn, deltas and their fixed order, against loops written from
the formulas with the same order of operations, compared bit for bit."""

import math

import numpy as np
import pytest

import vired
import vired_tools
from vired_tools import cmvn, deltas, lifter, postprocess


@pytest.fixture(scope="module")
def mfccs():
    """A real engine result: 0.3 s of a chirp with noise, 30 frames x 13."""
    rng = np.random.default_rng(11)
    t = np.arange(4800) / 16000
    samples = 0.3 * np.sin(2 * np.pi * (200 + 900 * t) * t) + 0.01 * rng.standard_normal(t.size)
    result = vired.compute_from_data(samples, 16000, 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)[
        0
    ]
    assert result.shape == (30, 13)
    return result


def matrix(frames, columns=4, seed=0):
    return np.random.default_rng(seed).standard_normal((frames, columns)) * 10


# Loops over Python floats (IEEE doubles, one operation at a time), in the
# order the functions promise: sums from their first term, ascending.


def loop_deltas(c, width):
    frames, columns = c.shape
    at = lambda t, j: float(c[min(max(t, 0), frames - 1), j])  # noqa: E731
    denominator = 2 * sum(n * n for n in range(1, width + 1))
    out = np.zeros((frames, columns))
    for t in range(frames):
        for j in range(columns):
            total = at(t + 1, j) - at(t - 1, j)
            for n in range(2, width + 1):
                total = total + n * (at(t + n, j) - at(t - n, j))
            out[t, j] = total / denominator
    return out


def loop_cmvn(c, variance):
    frames, columns = c.shape
    out = np.zeros((frames, columns))
    for j in range(columns):
        column = [float(v) for v in c[:, j]]
        total = column[0]
        for v in column[1:]:
            total = total + v
        mean = column[0] if len(set(column)) == 1 else total / frames
        centred = [v - mean for v in column]
        if variance and len(set(column)) > 1:
            squares = centred[0] * centred[0]
            for d in centred[1:]:
                squares = squares + d * d
            deviation = math.sqrt(squares / frames)
            centred = [d / deviation for d in centred]
        out[:, j] = centred
    return out


# deltas

SQUARES = np.array([[0.0], [1.0], [4.0], [9.0], [16.0]])


@pytest.mark.parametrize(
    "width, expected",
    [
        # (c[t+1] - c[t-1]) / 2, with c[-1] = c[0] and c[5] = c[4]
        (1, [0.5, 2.0, 4.0, 6.0, 3.5]),
        # (c[t+1] - c[t-1] + 2 (c[t+2] - c[t-2])) / 10
        (2, [0.9, 2.2, 4.0, 4.2, 3.1]),
    ],
)
def test_deltas_by_hand(width, expected):
    assert np.array_equal(deltas(SQUARES, width), np.array(expected)[:, None])


@pytest.mark.parametrize("frames", [0, 1, 2, 3, 7])
@pytest.mark.parametrize("width", [1, 2, 3])
def test_deltas_match_the_formula(frames, width):
    c = matrix(frames, seed=frames * 10 + width)
    result = deltas(c, width)
    assert result.shape == c.shape and result.dtype == np.float64
    assert np.array_equal(result, loop_deltas(c, width))
    if frames == 1:
        assert not result.any()


def test_deltas_default_width_is_two_and_second_order_is_deltas_of_deltas(mfccs):
    assert np.array_equal(deltas(mfccs), loop_deltas(mfccs, 2))
    both = postprocess(mfccs, deltas=2)
    assert np.array_equal(both[:, 26:], loop_deltas(loop_deltas(mfccs, 2), 2))


# cmvn


@pytest.mark.parametrize("frames", [1, 2, 30])
@pytest.mark.parametrize("variance", [False, True])
def test_cmvn_matches_the_formula(frames, variance, mfccs):
    c = mfccs[:frames]
    assert np.array_equal(cmvn(c, variance), loop_cmvn(c, variance))


def test_cmvn_gives_zero_mean_and_unit_population_variance(mfccs):
    # The sums of 30 values of order 1 round at about 30 ulps: 1e-13 is
    # loose for that and tight against any real slip (ddof 1 is 3% off).
    mean_only = cmvn(mfccs)
    assert np.all(np.abs(mean_only.mean(axis=0)) < 1e-13)
    normalised = cmvn(mfccs, variance=True)
    assert np.all(np.abs(normalised.mean(axis=0)) < 1e-13)
    assert np.all(np.abs(normalised.std(axis=0, ddof=0) - 1) < 1e-13)


@pytest.mark.parametrize("variance", [False, True])
def test_cmvn_turns_a_constant_column_into_zeros(variance):
    # Three times 0.1 sums to 0.30000000000000004, a third of which is not
    # 0.1: the mean must be the value itself, or the column would keep
    # residues of 1e-17 (and become +-1 after division by their deviation).
    c = np.column_stack([np.full(3, 0.1), np.full(3, -7.25), [1.0, 2.0, 4.0]])
    result = cmvn(c, variance)
    assert not np.isnan(result).any()
    assert np.array_equal(result[:, :2], np.zeros((3, 2)))
    assert np.array_equal(cmvn(c[:1], variance), np.zeros((1, 3)))


@pytest.mark.parametrize("variance", [False, True])
def test_cmvn_of_no_frames_is_no_frames(variance):
    result = cmvn(np.zeros((0, 13)), variance)
    assert result.shape == (0, 13) and result.dtype == np.float64


# lifter


def test_lifter_values(mfccs):
    weights = lifter(np.ones((1, 23)), 22)[0]
    # Coefficient 0 is kept; the weight peaks at 1 + L/2 for n = L/2.
    assert weights[0] == 1.0 and weights[11] == 12.0 and weights.argmax() == 11
    assert np.array_equal(weights, [1.0 + 11.0 * math.sin(math.pi * n / 22) for n in range(23)])
    assert np.array_equal(lifter(mfccs, 22), mfccs * weights[:13])
    assert np.array_equal(lifter(mfccs), lifter(mfccs, 22))


def test_lifter_zero_is_none(mfccs):
    result = lifter(mfccs, 0)
    assert np.array_equal(result, mfccs) and result is not mfccs


# What all three share


@pytest.mark.parametrize("function", [deltas, cmvn, lifter])
def test_layout_and_dtype(function, mfccs):
    # A Fortran-ordered copy and a strided view give the same bits as the
    # contiguous matrix; float32 is computed in float64 and rounded once;
    # integers give float64; the input is left as it was.
    before = mfccs.copy()
    result = function(mfccs)
    assert np.array_equal(mfccs, before)
    assert result.flags.c_contiguous
    assert np.array_equal(function(np.asfortranarray(mfccs)), result)
    wide = np.repeat(mfccs, 2, axis=1)
    assert np.array_equal(function(wide[:, ::2]), result)
    single = mfccs.astype(np.float32)
    as_single = function(single)
    assert as_single.dtype == np.float32
    assert np.array_equal(as_single, function(single.astype(np.float64)).astype(np.float32))
    integers = np.arange(12).reshape(4, 3) ** 2
    assert np.array_equal(function(integers), function(integers.astype(np.float64)))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: deltas(np.zeros(5)), "matrix"),
        (lambda: cmvn(np.zeros((2, 2, 2))), "matrix"),
        (lambda: lifter(np.zeros((2, 2), complex)), "real numbers"),
        (lambda: deltas(np.zeros((3, 2)), 0), "width"),
        (lambda: deltas(np.zeros((3, 2)), 1.5), "width"),
        (lambda: lifter(np.zeros((3, 2)), -1), "L"),
        (lambda: lifter(np.zeros((3, 2)), True), "L"),
        (lambda: postprocess(np.zeros((3, 2)), lifter=-22), "lifter"),
        (lambda: postprocess(np.zeros((3, 2)), cmvn="variance"), "cmvn"),
        (lambda: postprocess(np.zeros((3, 2)), deltas=3), "deltas"),
        (lambda: postprocess(np.zeros((3, 2)), deltas=True), "deltas"),
        (lambda: postprocess(np.zeros((3, 2)), dtype="float16"), "dtype"),
        (lambda: postprocess(np.zeros((3, 2)), dtype="double precision"), "dtype"),
    ],
)
def test_refusals_name_the_argument(call, message):
    with pytest.raises((ValueError, TypeError), match=message):
        call()


# postprocess


@pytest.mark.parametrize(
    "lift, mode, order",
    [
        (None, "none", 0),
        (22, "none", 0),
        (None, "mean", 1),
        (22, "meanvar", 2),
        (0, "mean", 2),
    ],
)
def test_postprocess_is_lifter_then_cmvn_then_deltas(lift, mode, order, mfccs):
    c = lifter(mfccs, lift or 0)
    if mode != "none":
        c = cmvn(c, variance=mode == "meanvar")
    columns = [c]
    for _ in range(order):
        columns.append(deltas(columns[-1]))
    expected = np.hstack(columns)
    result = postprocess(mfccs, lifter=lift, cmvn=mode, deltas=order)
    assert result.shape == (30, 13 * (order + 1)) and result.dtype == np.float64
    assert np.array_equal(result, expected)
    single = postprocess(mfccs, lifter=lift, cmvn=mode, deltas=order, dtype="float32")
    assert single.dtype == np.float32 and single.flags.c_contiguous
    assert np.array_equal(single, expected.astype(np.float32))
    assert np.array_equal(
        postprocess(mfccs, lifter=lift, cmvn=mode, deltas=order, dtype=np.float32), single
    )


@pytest.mark.parametrize("frames", [0, 1])
def test_postprocess_of_no_or_one_frame(frames, mfccs):
    result = postprocess(mfccs[:frames], lifter=22, cmvn="meanvar", deltas=2)
    assert result.shape == (frames, 39)
    assert not result.any()


def test_postprocess_delta_width(mfccs):
    result = postprocess(mfccs, deltas=1, delta_width=3)
    assert np.array_equal(result[:, 13:], loop_deltas(mfccs, 3))


def test_the_package_exports_them():
    assert (vired_tools.deltas, vired_tools.cmvn, vired_tools.lifter, vired_tools.postprocess) == (
        deltas,
        cmvn,
        lifter,
        postprocess,
    )


def test_peers_agree():
    """python_speech_features (the bench dependency group) computes the same deltas and
    lifter with other orders of summation and NumPy's own sin: equal to
    within a few ulps."""
    psf = pytest.importorskip("python_speech_features.base")
    c = matrix(40, 13, seed=5)
    for width in (1, 2, 3):
        assert np.allclose(deltas(c, width), psf.delta(c, width), rtol=1e-14, atol=1e-14)
    assert np.allclose(lifter(c, 22), psf.lifter(c, 22), rtol=1e-15, atol=0)
