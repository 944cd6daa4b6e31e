#!/usr/bin/env bash
# Hardening checks, each in a build folder of its own under build/hardening:
#   1. the fault-injection build: every allocation of each entry failed in turn
#      (tests/hardening/test_alloc_failures.py);
#   2. the sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer with
#      float-cast-overflow, every report fatal): the whole test suite, then
#      the reports counted;
#   3. each libFuzzer target for VIRED_FUZZ_SECONDS (default 60).
# Prints the figures at the end and exits non-zero if any step failed.
# Installs what it needs when run as root on a fresh Debian machine; run it
# after the project's test dependencies are installed (.ci/run does that).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
work="$repo/build/hardening"
mkdir -p "$work"
fuzz_seconds=${VIRED_FUZZ_SECONDS:-60}
python="$(python3 -c 'import sys; print(sys.executable)')"  # the interpreter itself, not a shim

# ---- tools ---------------------------------------------------------------------------
need_apt=()
command -v clang++ >/dev/null || need_apt+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null \
  || need_apt+=(libclang-rt-14-dev)
command -v addr2line >/dev/null || need_apt+=(binutils)
[[ -e "$(gcc -print-file-name=libasan.so)" ]] || need_apt+=(libgcc-12-dev)
if ((${#need_apt[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi
"$python" -c 'import numpy, pytest' 2>/dev/null || "$python" -m pip install -q numpy pytest
command -v cmake >/dev/null && command -v ninja >/dev/null || "$python" -m pip install -q cmake ninja

configure() {  # configure BUILD_DIR CMAKE_OPTIONS...
  local dir=$1; shift
  cmake -S "$repo" -B "$dir" -G Ninja -DPython_EXECUTABLE="$python" "$@" >/dev/null
  cmake --build "$dir" >/dev/null
}
module_in() { ls "$1"/vired*.so; }

status=0
summary=()

# ---- 1. allocation failures ------------------------------------------------------------
echo "== 1. fault injection: every allocation failed in turn"
fault="$work/fault"
configure "$fault" -DVIRED_FAULT_INJECTION=ON
report="$work/alloc-sites.json"
rm -f "$report"
if VIRED_HARDENING_REPORT="$report" PYTHONPATH="$fault:$repo/python" \
   "$python" -m pytest -q -p no:cacheprovider -rs tests/hardening/test_alloc_failures.py; then
  [[ -s $report ]] || { echo "the fault build was not loaded: no sites reported"; status=1; }
else
  status=1
fi
if [[ -s $report ]]; then
  summary+=("$("$python" - "$report" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
kinds = {}
for site in d["by_site"].values():
    for kind in site["kinds"]:
        kinds[kind] = kinds.get(kind, 0) + 1
print(f"allocation sites reached: {d['sites']} ("
      + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items()))
      + f"), {d['call_paths']} call paths, {d['failed_runs']} failed runs")
EOF
)")
  "$python" -c 'import json,sys; [print("  ", k, v["kinds"][0], v["where"]) for k, v in json.load(open(sys.argv[1]))["by_site"].items()]' "$report"
fi

# ---- 2. sanitizers -------------------------------------------------------------------
echo "== 2. AddressSanitizer + UndefinedBehaviorSanitizer: the tests that call the module in-process"
asan="$work/asan"
configure "$asan" -DVIRED_SANITIZE=address,undefined,float-cast-overflow
logs="$work/asan-logs"
rm -rf "$logs"
mkdir -p "$logs"
# The interpreter is not instrumented: the ASan runtime is preloaded ahead of
# everything (and the C++ runtime with it, so that ASan finds __cxa_throw for
# the C++ extensions the tests import). PYTHONMALLOC=malloc hands every
# Python object to ASan's allocator. Each report goes to a file of its own;
# LeakSanitizer reports at every exit without changing the exit code, and
# sanitizer_reports.py counts only leaks allocated by the module's own code
# (the interpreter keeps objects until exit by design).
sanitized_env=(
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
  PYTHONMALLOC=malloc
  ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:log_path=$logs/asan"
  LSAN_OPTIONS=exitcode=0
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
  PYTHONPATH="$asan:$repo/python"
)
# Every test that calls the module in this process. The command line's tests
# (a sanitized interpreter started for every call, minutes of it) reach the
# module only through the same calls as the library's tests, and the training
# features and writers are NumPy alone, and so are the picture and the
# documentation's checks.
unsanitized=(--ignore=tests/cli/test_cli.py --ignore=tests/cli/test_batch.py --ignore=tests/cli/test_cli_features.py
             --ignore=tests/tools/test_features.py --ignore=tests/tools/test_writers.py
             --ignore=tests/cli/test_plot.py --ignore=tests/tools/test_docs.py)
suite_status=0
env "${sanitized_env[@]}" "$python" -m pytest -q -p no:cacheprovider "${unsanitized[@]}" tests \
  || suite_status=$?
[[ $suite_status -eq 0 ]] || status=1
sanitizer_figures="$("$python" .ci/sanitizer_reports.py "$logs" "$(module_in "$asan")")" || status=1
echo "$sanitizer_figures"
summary+=("sanitizers: test suite exit $suite_status; $(echo "$sanitizer_figures" | head -2 | tr '\n' ';' | sed 's/;$//')")

# The leak count is scoped, not blind: a matrix deliberately never freed must
# be found.
probe="$work/asan-probe"
rm -rf "$probe"
mkdir -p "$probe"
(cd tests && env "${sanitized_env[@]}" ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:log_path=$probe/asan" \
  "$python" -c '
import ctypes, numpy as np, capi
out, rows = capi.DP(), ctypes.c_uint32()
assert capi.compute_mfcc_from_data(capi.ptr(np.zeros(1600)), 1600, 16000, 40, 13, 512, 0.0, 8000.0,
                                   0.97, 0.025, 0.01, ctypes.byref(out), ctypes.byref(rows)) == 0
')
if "$python" .ci/sanitizer_reports.py "$probe" "$(module_in "$asan")" >/dev/null; then
  echo "the leak check missed a matrix leaked on purpose"
  status=1
else
  echo "leak check self-test: the matrix leaked on purpose was found"
fi

# ---- 3. fuzzing ------------------------------------------------------------------------
echo "== 3. libFuzzer, ${fuzz_seconds} s per target"
fuzz_out="$(bash fuzz/run.sh "$fuzz_seconds")" || status=1
echo "$fuzz_out"
while read -r line; do summary+=("$line"); done < <(grep '^fuzz ' <<<"$fuzz_out")

echo "== hardening figures"
printf '%s\n' "${summary[@]}"
exit $status
