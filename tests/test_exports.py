"""What the shared library exports, imports and was compiled into."""

import re
import shutil
import subprocess

import pytest

import capi

LIBRARY = capi.LIBRARY_PATH


def tool(name, *args):
    if shutil.which(name) is None:
        pytest.skip(f"{name} is not installed")
    return subprocess.run([name, *args, LIBRARY], check=True, capture_output=True,
                          text=True).stdout


def dynamic_symbols(*options):
    return [line.split() for line in tool("nm", "-D", *options).splitlines() if line.strip()]


def test_exactly_the_documented_names_are_exported():
    symbols = {fields[-1]: fields[-2] for fields in dynamic_symbols("--defined-only")}
    # the engine (17 entries), the WAVE reader (3) and the byte-order helpers (24)
    assert len(capi.EXPORTED_NAMES) == 17 + 3 + 24
    assert sorted(symbols) == sorted(["PyInit_vired", *capi.EXPORTED_NAMES])
    assert set(symbols.values()) == {"T"}, "every export is a function in the text section"


def test_the_c_library_does_the_transcendental_arithmetic():
    # Our sin, cos, log, log10 and pow must be the C library's, called at run
    # time: not folded into sincos, exp10 or "finite" variants of fast-math.
    imported = {fields[-1].split("@")[0] for fields in dynamic_symbols("--undefined-only")}
    assert {"sin", "cos", "log", "log10", "pow"} <= imported
    assert not imported & {"sincos", "exp10", "__exp10", "__pow_finite", "__log_finite",
                           "__log10_finite"}


def test_no_fused_multiply_add_anywhere():
    disassembly = tool("objdump", "-d", "--no-show-raw-insn")
    fused = re.findall(r"^\s*[0-9a-f]+:\s+(v?fn?m(?:add|sub)\w*)\s", disassembly, re.M)
    assert fused == [], f"fused multiply-add instructions: {sorted(set(fused))}"


def test_loading_the_library_keeps_subnormals():
    # A fast-math link adds a constructor that flushes subnormals to zero for
    # the whole process.
    tiny = 1e-310
    assert tiny * 1.0 == tiny and tiny / 2 > 0.0
