"""Searches for hard arguments of the engine's elementary functions.

For each function, random arguments in the ranges the engine passes (and the
general range) are rounded by the C library as this process finds it, by the
C library with glibc's FMA build hidden (GLIBC_TUNABLES, in a child process),
and correctly (mpmath at 200 bits). It keeps the arguments where either C
library variant rounds wrongly, and those whose exact value lies nearest to a
midpoint between two doubles (the ones a fast path must hand to its accurate
path), and writes them with the correctly rounded value as
tests/data/crmath_hard_cases.tsv.

    python3 tools/find_crmath_hard_cases.py [arguments per function]
"""

import json
import math
import os
import random
import struct
import subprocess
import sys
from multiprocessing import Pool
from pathlib import Path

import mpmath

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from crmath_model import _double  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "tests" / "data" / "crmath_hard_cases.tsv"
KEEP_NEAREST = 12
# Arguments that a fast path of the engine once rounded wrongly (each found
# by bench/crmath_check.py): kept, whatever the search finds.
FOUND = [("sin", float.fromhex("0x1.eca415c0299d6p+16"))]
SEEDS = {"log": 1, "log10": 2, "exp10": 3, "sin": 4, "cos": 5, "pow": 6}
KEEP_WRONG = 150  # per function (glibc's log10 rounds about 9% wrongly)

CTX = mpmath.MPContext()
CTX.prec = 200


def exact(function, x, y):
    X = CTX.mpf(x)
    if function == "log":
        return CTX.log(X)
    if function == "log10":
        return CTX.log10(X)
    if function == "exp10":
        return CTX.power(10, X)
    if function == "sin":
        return CTX.sin(X)
    if function == "cos":
        return CTX.cos(X)
    return CTX.power(X, CTX.mpf(y))


def libm(function, x, y):
    if function == "exp10":
        return math.pow(10.0, x)
    if function == "pow":
        return math.pow(x, y)
    return getattr(math, function)(x)


def arguments(function, n, seed):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        if function == "log":
            x = rng.choice(
                [
                    rng.uniform(1e-5, 1e6),
                    rng.uniform(0.5, 2.0),
                    rng.uniform(1, 2) * 2.0 ** rng.randint(-1000, 1000),
                ]
            )
        elif function == "log10":
            x = rng.uniform(1.0, 31.0)
        elif function == "exp10":
            x = rng.choice([rng.uniform(-1.0, 2.0), rng.uniform(-300.0, 300.0)])
        elif function in ("sin", "cos"):
            x = rng.choice(
                [
                    rng.uniform(-7.0, 7.0),
                    rng.uniform(-2000.0, 2000.0),
                    rng.uniform(1, 2) * 2.0 ** rng.randint(-30, 60),
                ]
            )
        else:
            x = rng.uniform(0.0, 1.0)
        out.append((function, x, 0.85))
    return out


def midpoint_distance(value):
    """How close the exact value is to a rounding boundary, in ulps (0 to 0.5)."""
    d = _double(value)
    if d == 0.0 or not math.isfinite(d):
        return 0.5
    ulp = math.ulp(d)
    frac = (value - CTX.mpf(d)) / CTX.mpf(ulp)  # in (-1/2, 1/2)
    return float(0.5 - abs(frac))


def judge(case):
    function, x, y = case
    v = exact(function, x, y)
    return _double(v), midpoint_distance(v)


def child_libm(cases):
    """The C library's values with its FMA build hidden."""
    env = dict(os.environ, GLIBC_TUNABLES="glibc.cpu.hwcaps=-FMA,-AVX2")
    code = (
        "import json, math, sys\n"
        "cases = json.load(sys.stdin)\n"
        "def f(fn, x, y):\n"
        "    if fn == 'exp10': return math.pow(10.0, x)\n"
        "    if fn == 'pow': return math.pow(x, y)\n"
        "    return getattr(math, fn)(x)\n"
        "print(json.dumps([f(*c).hex() for c in cases]))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code],
        input=json.dumps(cases),
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    return [float.fromhex(h) for h in json.loads(done.stdout)]


def hexd(v):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rows = []
    with Pool() as pool:
        for function in ("log", "log10", "exp10", "sin", "cos", "pow"):
            cases = arguments(function, n, SEEDS[function])
            judged = pool.map(judge, cases, chunksize=500)
            other = child_libm(cases)
            near = sorted(range(len(cases)), key=lambda i: judged[i][1])[:KEEP_NEAREST]
            wrong = kept = 0
            for i, (case, (cr, dist)) in enumerate(zip(cases, judged)):
                here = libm(*case)
                why = []
                if kept < KEEP_WRONG:
                    if here != cr:
                        why.append("glibc here rounds wrongly")
                    if other[i] != cr:
                        why.append("glibc without FMA rounds wrongly")
                    kept += bool(why)
                if i in near:
                    why.append(f"{dist:.2e} ulp from a midpoint")
                wrong += here != cr or other[i] != cr
                if why:
                    rows.append(
                        (
                            function,
                            hexd(case[1]),
                            hexd(case[2] if function == "pow" else 0.0),
                            hexd(cr),
                            "; ".join(why),
                        )
                    )
            print(
                f"{function}: {n} arguments, {wrong} rounded wrongly by a glibc variant",
                file=sys.stderr,
            )
    for function, x in FOUND:
        value = exact(function, x, 0.85)
        why = "a fast path once rounded it wrongly (found by bench/crmath_check.py)"
        rows.append((function, hexd(x), hexd(0.0), hexd(_double(value)), why))
    OUT.parent.mkdir(parents=True, exist_ok=True)
    with OUT.open("w") as f:
        f.write("# function\tx (bits)\ty (bits, pow)\tcorrectly rounded (bits)\twhy it is here\n")
        for row in rows:
            f.write("\t".join(row) + "\n")
    print(f"{len(rows)} cases -> {OUT.relative_to(ROOT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
