"""The engine's elementary functions against mathematics, bit for bit.

The functions are built from their sources into a small program
(tools/crmath_harness.py); mpmath at 200 bits, rounded once, says what each
value must be (tests/crmath_model.py). Three builds: the engine's as is (with
fused multiply-add where the processor has it), with VIRED_KERNELS=sse2
(Dekker's products), and one that sends every argument to the accurate path.
bench/crmath_check.py runs the same comparison over 10^7 arguments per
function.
"""

import math
import struct
import sys
from pathlib import Path

import crmath_model as cr
import numpy as np
import pytest
from support import ROOT

sys.path.insert(0, str(ROOT / "tools"))
import crmath_harness  # noqa: E402

HARD_CASES = Path(__file__).resolve().parent.parent / "data" / "crmath_hard_cases.tsv"

MODEL = {
    "log": cr.log,
    "log10": cr.log10,
    "exp10": cr.exp10,
    "sin": cr.sin,
    "cos": cr.cos,
    "pow": cr.power,
}


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def value(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    if crmath_harness.compiler() is None:
        pytest.skip("no C++ compiler to build the functions on their own")
    fast = crmath_harness.build(tmp_path_factory.mktemp("fast"))
    accurate = crmath_harness.build(
        tmp_path_factory.mktemp("accurate"), ["-DVIRED_CRMATH_TEST_ACCURATE"]
    )
    return {
        "as built": (fast, None),
        "sse2": (fast, {"VIRED_KERNELS": "sse2"}),
        "accurate path": (accurate, None),
    }


def assert_correctly_rounded(programs, build, function, xs, ys=None):
    exe, env = programs[build]
    got = crmath_harness.evaluate(exe, function, xs, ys, env=env)
    if ys is None:
        want = [MODEL[function](float(x)) for x in xs]
    else:
        want = [
            MODEL[function](float(x), float(y)) for x, y in zip(xs, np.broadcast_to(ys, len(xs)))
        ]
    bad = [
        (float(x).hex(), g.hex(), w.hex())
        for x, g, w in zip(xs, got.tolist(), want)
        if bits(g) != bits(w) and not (math.isnan(g) and math.isnan(w))
    ]
    assert bad == [], f"{function} ({build}): {len(bad)} of {len(xs)} wrong, first {bad[:5]}"


def random_arguments(function, n, seed):
    rng = np.random.default_rng(seed)
    if function == "log":
        return np.concatenate(
            [
                rng.uniform(1e-6, 1e5, n),
                rng.uniform(0.99, 1.01, n),  # near 1, where no table entry is added
                np.ldexp(rng.uniform(1, 2, n), rng.integers(-1074, 1024, n)),
            ]
        )
    if function == "log10":
        return np.concatenate(
            [rng.uniform(1, 31, n), np.ldexp(rng.uniform(1, 2, n), rng.integers(-1000, 1000, n))]
        )
    if function == "exp10":
        return np.concatenate([rng.uniform(-1, 3, n), rng.uniform(-330, 310, n)])
    if function == "pow":
        return np.concatenate(
            [rng.uniform(0, 1, n), np.ldexp(rng.uniform(1, 2, n), rng.integers(-1000, 0, n))]
        )
    # Near multiples of pi/2 below 2^20 the reduced argument is small while
    # the reduction's low part is not (a fault found so, now mended).
    k = rng.integers(1, 600000, n).astype(np.float64)
    return np.concatenate(
        [
            rng.uniform(-7, 7, n),
            k * (np.pi / 2) + rng.uniform(-0.05, 0.05, n),
            rng.uniform(-5000, 5000, n),  # the engine's largest table arguments
            np.ldexp(rng.uniform(1, 2, n), rng.integers(-40, 1024, n)) * rng.choice([-1, 1], n),
        ]
    )


def special_arguments(function):
    common = [
        0.0,
        -0.0,
        math.inf,
        -math.inf,
        math.nan,
        5e-324,
        -5e-324,
        2.2250738585072014e-308,
        1.0,
        -1.0,
        1.7976931348623157e308,
        0.5,
        2.0,
        1e-300,
    ]
    if function in ("log", "log10"):
        return common + [10.0**n for n in range(0, 23)] + [1e23, 1 + 2**-52, 1 - 2**-53, 0.99609375]
    if function == "exp10":
        return (
            common
            + [float(n) for n in range(-30, 40)]
            + [
                308.0,
                308.25,
                308.2547155599167,
                309.0,
                -307.5,
                -323.3,
                -323.6,
                -324.0,
                2**-57,
                -(2**-57),
            ]
        )
    if function == "pow":
        return [0.0, 1.0, 0.5, 5e-324, 1e-300, 0.9999999999999999, 2**-20, 0.25]
    pis = [k * math.pi / 2 for k in range(1, 64)]
    return common + pis + [-p for p in pis] + [2**-26, 2**-27, 1e22, 2.0**1023, 1e300]


@pytest.mark.parametrize("build", ["as built", "sse2", "accurate path"])
@pytest.mark.parametrize("function", crmath_harness.FUNCTIONS)
def test_random_and_special_arguments(programs, build, function):
    n = 2000 if build == "accurate path" else 20000
    xs = np.concatenate([random_arguments(function, n, 26), special_arguments(function)])
    if build == "accurate path":
        xs = xs[: 3 * n // 2]
    assert_correctly_rounded(programs, build, function, xs, 0.85 if function == "pow" else None)


@pytest.mark.parametrize("build", ["as built", "sse2", "accurate path"])
def test_hard_cases_where_c_libraries_round_wrongly(programs, build):
    # Found by tools/find_crmath_hard_cases.py: arguments that glibc rounds
    # wrongly with or without its FMA build, and those whose value lies
    # nearest a midpoint between doubles; each with its correctly rounded value.
    rows = [
        line.split("\t") for line in HARD_CASES.read_text().splitlines() if not line.startswith("#")
    ]
    assert len(rows) > 300
    by_function = {}
    for function, x, y, want, _ in rows:
        by_function.setdefault(function, []).append(
            (value(int(x, 16)), value(int(y, 16)), int(want, 16))
        )
    assert set(by_function) == set(crmath_harness.FUNCTIONS)
    exe, env = programs[build]
    for function, cases in by_function.items():
        xs = np.array([c[0] for c in cases])
        ys = np.array([c[1] for c in cases]) if function == "pow" else None
        got = crmath_harness.evaluate(exe, function, xs, ys, env=env)
        wrong = [(x.hex(), g.hex()) for (x, _, w), g in zip(cases, got.tolist()) if bits(g) != w]
        assert wrong == [], f"{function}: {wrong[:5]}"


# ---- the array functions (vector lanes) ---------------------------------------------
# log_array, sin_array and cos_array run the scalar fast path's operations in
# vector lanes, with a rounding test per lane and the scalar function for the
# lanes that fail it or lie off the fast path: their values must be the scalar
# function's, bit for bit, whatever the length (the tail runs scalar) and
# whatever lies in the other lanes. bench/crmath_lanes.py checks 10^8
# arguments per function.


def assert_array_equals_scalar(programs, build, array_function, xs):
    exe, env = programs[build]
    scalar = crmath_harness.ARRAY_FUNCTIONS[array_function]
    got = crmath_harness.evaluate(exe, array_function, xs, env=env)
    want = crmath_harness.evaluate(exe, scalar, xs, env=env)
    bad = [
        (float(x).hex(), g.hex(), w.hex())
        for x, g, w in zip(xs, got.tolist(), want.tolist())
        if bits(g) != bits(w)
    ]
    assert bad == [], f"{array_function} ({build}): {len(bad)} of {len(xs)} differ, first {bad[:5]}"


@pytest.mark.parametrize("build", ["as built", "sse2", "accurate path"])
@pytest.mark.parametrize("array_function", sorted(crmath_harness.ARRAY_FUNCTIONS))
def test_array_functions_are_the_scalar_functions(programs, build, array_function):
    function = crmath_harness.ARRAY_FUNCTIONS[array_function]
    n = 2000 if build == "accurate path" else 20000
    xs = random_arguments(function, n, 28)
    if build == "accurate path":
        xs = xs[: 3 * n // 2]
    # Special arguments scattered among ordinary ones, so that a lane off the
    # fast path sits beside lanes on it in every position, and a length that
    # leaves a tail.
    special = np.array(special_arguments(function))
    mixed = np.repeat(xs[: 4 * len(special)], 1).copy()
    mixed[np.arange(len(special)) * 4 + np.arange(len(special)) % 4] = special
    xs = np.concatenate([mixed, xs, special[:3]])
    assert_array_equals_scalar(programs, build, array_function, xs)
    assert_correctly_rounded(programs, build, array_function.replace("_array", ""), xs[:3000])


@pytest.mark.parametrize("build", ["as built", "sse2"])
def test_array_functions_on_the_hard_cases(programs, build):
    rows = [
        line.split("\t") for line in HARD_CASES.read_text().splitlines() if not line.startswith("#")
    ]
    exe, env = programs[build]
    for array_function, function in crmath_harness.ARRAY_FUNCTIONS.items():
        cases = [(value(int(x, 16)), int(w, 16)) for f, x, _, w, _ in rows if f == function]
        assert cases
        xs = np.array([c[0] for c in cases])
        got = crmath_harness.evaluate(exe, array_function, xs, env=env)
        wrong = [(x, g.hex()) for (x, w), g in zip(cases, got.tolist()) if bits(g) != w]
        assert wrong == [], f"{array_function}: {wrong[:5]}"
        assert_array_equals_scalar(programs, build, array_function, xs)


@pytest.fixture(scope="module")
def corpus_log_arguments():
    # Every argument the engine's per-frame log takes over a small corpus
    # (speech-like noise, a tone, a quiet signal that reaches the floor,
    # 8 kHz noise), as the independent model computes them: the filter
    # energies, floored.
    import model

    rng = np.random.default_rng(2028)
    t = np.arange(4000) / 16000.0
    signals = [
        (np.cumsum(rng.standard_normal(4000)) * 300.0, (16000, 40, 13, 512, 0.0, 8000.0)),
        # The tone's samples as exact multiples of 2^-10, independent of
        # NumPy's sin.
        (
            np.round(np.cos(2 * np.pi * 440.0 * t) * 2**20) / 2**10,
            (16000, 26, 13, 512, 0.0, 8000.0),
        ),
        (rng.standard_normal(4000) * 1e-6, (16000, 40, 13, 512, 0.0, 8000.0)),
        (rng.standard_normal(2000) * 1000.0, (8000, 23, 13, 256, 20.0, 3800.0)),
    ]
    seen = []
    real_log = model._log
    model._log = lambda v: seen.append(v) or real_log(v)
    try:
        for samples, (rate, filters, coefficients, order, low, high) in signals:
            model.compute_mfcc(
                samples.tolist(), rate, filters, coefficients, order, low, high, 0.97, 0.025, 0.010
            )
    finally:
        model._log = real_log
    return np.array(seen)


@pytest.mark.parametrize("build", ["as built", "sse2"])
def test_log_array_on_every_log_argument_of_a_corpus(programs, build, corpus_log_arguments):
    assert len(corpus_log_arguments) > 3000
    assert np.count_nonzero(corpus_log_arguments == 1e-5) > 0, "some energy reaches the floor"
    assert_array_equals_scalar(programs, build, "log_array", corpus_log_arguments)
    assert_correctly_rounded(programs, build, "log", corpus_log_arguments)
