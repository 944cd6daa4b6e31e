"""The engine's correctly rounded functions as a command, for checking them.

The functions are internal to the engine (nothing of them is exported), so
this builds them from their sources into a small program that reads doubles
on standard input and writes each function's values on standard output.
tests/engine/test_crmath.py and bench/crmath_check.py use it, and mpmath
(tests/crmath_model.py) says what each value must be.
"""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
SOURCES = [
    ROOT / "src" / "vired" / name for name in ("crmath.cpp", "crmath_lanes.cpp", "crmath_mp.cpp")
]
FUNCTIONS = ("log", "log10", "exp10", "sin", "cos", "pow")
# The array functions (several arguments at a time in vector lanes), each
# with the scalar function whose values it must give.
ARRAY_FUNCTIONS = {"log_array": "log", "sin_array": "sin", "cos_array": "cos"}

PROGRAM = r"""
#include "crmath.h"
#include <stdio.h>
#include <string.h>
#include <vector>
// argv[1]: the function; standard input: doubles (pairs for pow).
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    std::vector<double> in;
    double buffer[4096];
    size_t n;
    while ((n = fread(buffer, sizeof(double), 4096, stdin)) > 0) in.insert(in.end(), buffer, buffer + n);
    namespace c = vired_detail::crm;
    const char *f = argv[1];
    std::vector<double> out;
    if (strcmp(f, "pow") == 0) {
        for (size_t i = 0; i + 1 < in.size(); i += 2) out.push_back(c::pow(in[i], in[i + 1]));
    } else if (strstr(f, "_array") != nullptr) {
        out.resize(in.size());
        if (strcmp(f, "log_array") == 0) c::log_array(in.data(), out.data(), in.size());
        else if (strcmp(f, "sin_array") == 0) c::sin_array(in.data(), out.data(), in.size());
        else if (strcmp(f, "cos_array") == 0) c::cos_array(in.data(), out.data(), in.size());
        else return 2;
    } else {
        for (double x : in) {
            double y;
            if (strcmp(f, "log") == 0) y = c::log(x);
            else if (strcmp(f, "log10") == 0) y = c::log10(x);
            else if (strcmp(f, "exp10") == 0) y = c::exp10(x);
            else if (strcmp(f, "sin") == 0) y = c::sin(x);
            else if (strcmp(f, "cos") == 0) y = c::cos(x);
            else return 2;
            out.push_back(y);
        }
    }
    fwrite(out.data(), sizeof(double), out.size(), stdout);
    return 0;
}
"""


def compiler():
    return (
        os.environ.get("CXX")
        or shutil.which("g++")
        or shutil.which("c++")
        or shutil.which("clang++")
    )


def build(folder=None, extra_flags=()):
    """Compile the program (with the engine's arithmetic flags); its path."""
    cxx = compiler()
    if cxx is None:
        raise FileNotFoundError("no C++ compiler")
    folder = Path(folder or tempfile.mkdtemp(prefix="vired-crmath-"))
    source = folder / "crmath_program.cpp"
    source.write_text(PROGRAM)
    exe = folder / "crmath_program"
    subprocess.run(
        [
            cxx,
            "-O2",
            "-std=c++17",
            "-ffp-contract=off",
            "-fno-fast-math",
            *extra_flags,
            "-I",
            str(ROOT / "src" / "vired"),
            str(source),
            *map(str, SOURCES),
            "-o",
            str(exe),
        ],
        check=True,
        capture_output=True,
    )
    return exe


def evaluate(exe, function, x, y=None, env=None):
    """The program's values of function at x (and y, for pow)."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    data = x if y is None else np.column_stack([x, np.broadcast_to(y, x.shape)]).ravel()
    done = subprocess.run(
        [str(exe), function], input=data.tobytes(), capture_output=True, check=True, env=env
    )
    return np.frombuffer(done.stdout, dtype=np.float64)
