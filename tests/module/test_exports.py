"""What the shared library exports, imports and was compiled into."""

import os
import re
import shutil
import subprocess

import capi
import pytest
from support import ROOT

LIBRARY = capi.LIBRARY_PATH


def tool(name, *args):
    if shutil.which(name) is None:
        pytest.skip(f"{name} is not installed")
    return subprocess.run([name, *args, LIBRARY], check=True, capture_output=True, text=True).stdout


def dynamic_symbols(*options):
    return [line.split() for line in tool("nm", "-D", *options).splitlines() if line.strip()]


def test_exactly_the_documented_names_are_exported():
    symbols = {fields[-1]: fields[-2] for fields in dynamic_symbols("--defined-only")}
    # the engine (17 entries), the WAVE reader (3) and the byte-order helpers (24)
    assert len(capi.EXPORTED_NAMES) == 17 + 3 + 24
    assert sorted(symbols) == sorted(["PyInit_vired", *capi.EXPORTED_NAMES])
    assert set(symbols.values()) == {"T"}, "every export is a function in the text section"


def test_no_elementary_function_comes_from_the_c_library():
    # The engine's log, log10, 10^x, sin, cos and pow are its own correctly
    # rounded ones: nothing that rounds by the C library's choice is imported.
    imported = {fields[-1].split("@")[0] for fields in dynamic_symbols("--undefined-only")}
    elementary = {"sin", "cos", "tan", "log", "log10", "log2", "log1p", "pow", "exp", "exp2"}
    elementary |= {"exp10", "__exp10", "sincos", "expm1", "fma", "__pow_finite", "__log_finite"}
    elementary |= {"__log10_finite", "__exp_finite"}
    assert not imported & elementary


def test_fused_multiply_add_only_in_the_exact_products():
    # The engine's arithmetic is never contracted. The one place with fused
    # instructions is the correctly rounded functions' build for processors
    # that have them, where each forms an exact product (a * b - p), the same
    # value Dekker's products give in the other build.
    if not tool("nm", "--defined-only").strip():
        pytest.skip("the library has no symbol table to place the instructions by")
    disassembly = tool("objdump", "-d", "-C", "--no-show-raw-insn")
    owners = set()
    function = None
    for line in disassembly.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if header:
            function = header.group(1)
        elif re.match(r"^\s*[0-9a-f]+:\s+v?fn?m(?:add|sub)\w*\s", line):
            owners.add(function)
    assert all(re.search(r"vired_detail::crm::.*_fma\(", f or "") for f in owners), sorted(owners)


def test_loading_the_library_keeps_subnormals():
    # A fast-math link adds a constructor that flushes subnormals to zero for
    # the whole process.
    tiny = 1e-310
    assert tiny * 1.0 == tiny and tiny / 2 > 0.0


# ---- libvired, the standalone C library -------------------------------------------------
# Checked against an installed libvired (cmake -DVIRED_BUILD_PYTHON=OFF, then
# cmake --install), named by VIRED_LIBVIRED_PREFIX; .ci/clib.sh sets it.

LIBVIRED_PREFIX = os.environ.get("VIRED_LIBVIRED_PREFIX")
HEADER = os.path.join(ROOT, "include", "vired", "vired.h")
ENTRIES = ["compute_mfcc_from_data", "compute_mfcc_from_file"]
# The engine's own C names: the module's exports less the two entries.
INTERNAL = sorted(set(capi.EXPORTED_NAMES) - set(ENTRIES))


def libvired(name):
    if not LIBVIRED_PREFIX:
        pytest.skip("VIRED_LIBVIRED_PREFIX names no installed libvired")
    return os.path.join(LIBVIRED_PREFIX, "lib", name)


def nm(*args):
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    return subprocess.run(["nm", *args], check=True, capture_output=True, text=True).stdout


def plan_api():
    if not os.path.exists(HEADER):
        pytest.skip("the C headers are not beside the tests (as in a wheel's test run)")
    with open(HEADER) as header:
        return sorted(re.findall(r"^VIRED_API [^(]*?\b(vired_\w+)\(", header.read(), re.M))


def kaldi_api():
    """The functions of the Kaldi-compatible features, which libvired exports too."""
    with open(os.path.join(os.path.dirname(HEADER), "vired_kaldi.h")) as header:
        return sorted(
            re.findall(r"^VIRED_KALDI_API [^(]*?\b(vired_kaldi_\w+)\(", header.read(), re.M)
        )


def c_names(listing, kinds):
    """C names (not C++'s _Z...) of the given nm kind letters in an nm listing."""
    names = set()
    for line in listing.splitlines():
        fields = line.split()
        if (
            len(fields) >= 2
            and fields[-2] in kinds
            and not fields[-1].startswith(("_Z", "DW.ref."))
        ):
            # nm -D shows a symbol's version after the name (vired_plan_create@@VIRED_0).
            names.add(fields[-1].split("@")[0])
    return names


def test_plan_api_is_read_from_the_header():
    names = plan_api()
    assert {"vired_plan_create", "vired_strerror", "vired_version", "vired_stream_push"} <= set(
        names
    )
    assert len(names) == len(set(names))


@pytest.mark.parametrize("library, options", [("libvired.so", ("-D",)), ("libvired.a", ())])
def test_libvired_defines_the_plan_api_and_the_two_entries(library, options):
    listing = nm(*options, "--defined-only", "--extern-only", libvired(library))
    defined = c_names(listing, "TDBRWVi")
    exports = set(plan_api()) | set(kaldi_api()) | set(ENTRIES)
    if library == "libvired.so":
        assert sorted(defined) == sorted(exports)
    else:
        # The archive's two members share a few of the engine's names, renamed.
        assert exports <= defined
        assert all(name[len("vired__") :] in INTERNAL for name in defined - exports)


# The functions 0.3 adds, under a version node of their own.
ADDED_IN_0_3 = (
    "vired_plan_compute_threads",
    "vired_plan_compute_file_threads",
    "vired_threads_for",
    "vired_kaldi_plan_compute_threads",
)


def test_libvired_exports_carry_the_version_of_its_soname():
    library = libvired("libvired.so")
    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed")
    dynamic = subprocess.run(
        ["readelf", "-d", "--dyn-syms", "-W", library], check=True, capture_output=True, text=True
    ).stdout
    soname = re.search(r"\(SONAME\).*\[libvired\.so\.(\d+)\]", dynamic).group(1)
    versions = {
        name: version
        for name, _, version in (
            fields[7].partition("@@")
            for fields in (line.split() for line in dynamic.splitlines())
            if len(fields) >= 8 and fields[4] == "GLOBAL" and fields[6] not in ("UND", "ABS")
        )
    }
    # The soname's node, or a later release's (VIRED_0.3, which inherits it)
    # for the functions that release added.
    assert set(versions.values()) <= {f"VIRED_{soname}", f"VIRED_{soname}.3"}
    assert versions["vired_plan_create"] == f"VIRED_{soname}"
    for name in ADDED_IN_0_3:
        assert versions[name] == "VIRED_0.3", name


def test_libvired_a_holds_no_internal_name_under_its_own_name():
    # Neither defined nor called: a program's own fft or wave_open cannot clash.
    listing = nm(libvired("libvired.a"))
    assert not c_names(listing, "TDBRWViU") & set(INTERNAL)


def test_the_engine_module_exports_its_initializer_alone():
    # vired_tools._engine carries a copy of the engine: none of its names may
    # stand in for the vired module's (or libvired's) in the same process.
    from vired_tools import _engine

    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", _engine.__file__], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit__engine"]
