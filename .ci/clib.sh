#!/usr/bin/env bash
# libvired, the engine as a C library of its own, in a build folder under
# build/ci-clib:
#   1. built standalone (-DVIRED_BUILD_PYTHON=OFF) and installed into a
#      temporary prefix; its headers compiled as C and C++; its exports the
#      module's less PyInit_vired;
#   2. the C example built against the installed library with pkg-config and
#      with find_package(vired), linked without Python (ldd), and run: its
#      matrix equals the module's bit for bit;
#   3. tests/clib/clib_check.c linked with libvired.so and with libvired.a:
#      byte-order helpers, the reader's doubles for 8- to 32-bit files and the
#      MFCCs of three setups, compared with the module built from the same
#      sources (tests/clib/compare_dump.py), bit for bit;
#   4. the same for a big-endian host: cross-built for s390x with Debian's
#      compilers and run under qemu-user. The WAVE files it writes must equal
#      the x86-64 ones byte for byte, its reader's doubles the module's bit for
#      bit, and its MFCCs the module's within VIRED_S390X_MAX_ULPS (default 0).
# Installs what it needs when run as root on a fresh Debian machine.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
work="$repo/build/ci-clib"
rm -rf "$work"
mkdir -p "$work"
python="$(python3 -c 'import sys; print(sys.executable)')"  # the interpreter itself, not a shim
s390x_max_ulps=${VIRED_S390X_MAX_ULPS:-0}
start=$SECONDS
step() { printf '\n== %s (%ds)\n' "$1" "$((SECONDS - start))"; }
fail() { echo "clib.sh: $*" >&2; exit 1; }

# ---- tools ---------------------------------------------------------------------------
step "tools"
need_apt=()
command -v s390x-linux-gnu-g++ >/dev/null || need_apt+=(g++-s390x-linux-gnu)
command -v qemu-s390x >/dev/null || need_apt+=(qemu-user)
command -v pkg-config >/dev/null || need_apt+=(pkg-config)
command -v make >/dev/null || need_apt+=(make)
command -v readelf >/dev/null && command -v nm >/dev/null || need_apt+=(binutils)
if ((${#need_apt[@]})); then
  command -v apt-get >/dev/null || fail "missing ${need_apt[*]}, and no apt-get to install them"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi
"$python" -c 'import numpy' 2>/dev/null || "$python" -m pip install -q numpy
command -v cmake >/dev/null || "$python" -m pip install -q cmake
jobs=$(nproc)

# ---- 1. the library, installed ------------------------------------------------------
step "the module and the standalone library, from the same sources"
cmake -S . -B "$work/module" -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$work/module" -j "$jobs" >/dev/null
module="$(ls "$work"/module/vired*.so)"
cmake -S . -B "$work/lib" -DVIRED_BUILD_PYTHON=OFF >/dev/null
cmake --build "$work/lib" -j "$jobs" >/dev/null
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$work/lib" --prefix "$prefix" >/dev/null
for f in include/vired/vired_func.h include/vired/cwave_func.h include/vired/cint.h include/vired/vired_kaldi.h \
         lib/libvired.a lib/pkgconfig/vired.pc lib/cmake/vired/viredConfig.cmake; do
  [[ -e $prefix/$f ]] || fail "not installed: $f"
done
soname="$(readelf -d "$prefix/lib/libvired.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ $soname =~ ^libvired\.so\.[0-9]+$ && -e $prefix/lib/$soname ]] || fail "SONAME '$soname'"
if readelf -d "$prefix/lib/libvired.so" | grep -i python; then fail "libvired needs Python"; fi
echo "installed into $prefix: $soname, libvired.a, headers, vired.pc, viredConfig.cmake"

# A library's dynamic symbols, from readelf, which reads either architecture:
# the names it defines, and those it takes from elsewhere (version dropped).
defined() { readelf --dyn-syms -W "$1" | awk '$7 != "UND" && $5 == "GLOBAL" { sub(/@.*/, "", $8); print $8 }' | sort; }
undefined() { readelf --dyn-syms -W "$1" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort; }
# It exports the module's names less the module's initializer; its calls to
# them are bound inside it (no relocation names any), and sin, cos, log, log10
# and pow are the C library's, called at run time.
check_library() {  # check_library LIBRARY
  diff <(defined "$module" | grep -vx PyInit_vired) <(defined "$1" | grep -v '^vired_kaldi_') \
    || fail "$1 exports other names than the module's"
  # and the Kaldi-compatible features of vired_kaldi.h, which are the library's alone
  diff <(sed -n 's/^VIRED_KALDI_API [^(]*[ *]\(vired_kaldi_[a-z_]*\)(.*/\1/p' include/vired/vired_kaldi.h | sort) \
       <(defined "$1" | grep '^vired_kaldi_') || fail "$1 does not export vired_kaldi.h's functions"
  local own
  own="$(comm -12 <(defined "$1") <(readelf -rW "$1" | awk '{ sub(/@.*/, "", $5); print $5 }' | sort -u))"
  [[ -z $own ]] || fail "$1 leaves its own calls to the dynamic linker: $own"
  [[ "$(undefined "$1" | grep -Ex 'sin|cos|log|log10|pow' | wc -l)" == 5 ]] \
    || fail "$1 does not call the C library's sin, cos, log, log10 and pow"
  if undefined "$1" | grep -E 'sincos|exp10|_finite'; then fail "$1 calls fast-math variants"; fi
  echo "$(basename "$1"): $(defined "$1" | wc -l) exports, the module's less PyInit_vired; own calls bound locally; libm called"
}
check_library "$prefix/lib/libvired.so"
# (grep -c reads to the end: grep -q would stop nm with SIGPIPE, a failure under pipefail.)
[[ "$(nm "$prefix/lib/libvired.so" | grep -c '\.avx2$')" -gt 0 ]] || fail "libvired.so has no AVX2 kernels"

# The headers as a caller includes them, from C and from C++.
printf '#include <vired/vired_func.h>\n#include <vired/cwave_func.h>\n#include <vired/cint.h>\n#include <vired/vired_kaldi.h>\nint main(void) { return 0; }\n' \
  > "$work/headers.c"
cp "$work/headers.c" "$work/headers.cpp"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046  # pkg-config's output is a list of words
cc -std=c99 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags vired) -c "$work/headers.c" -o /dev/null
# shellcheck disable=SC2046
c++ -std=c++11 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags vired) -c "$work/headers.cpp" -o /dev/null
echo "headers: compiled as C99 and C++11"

# ---- 2. the example ------------------------------------------------------------------
step "the C example, with pkg-config and with find_package(vired)"
mkdir -p "$work/example-pc"
make -s -C "$work/example-pc" -f "$repo/examples/c/Makefile" VPATH="$repo/examples/c" >/dev/null
cmake -S examples/c -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example-cmake" >/dev/null
for exe in "$work/example-pc/print_mfcc" "$work/example-cmake/print_mfcc"; do
  linked="$(ldd "$exe")"
  found="$(awk '$1 ~ /^libvired\.so/ { print $3 }' <<<"$linked")"
  [[ -n $found && "$(realpath "$found")" == "$(realpath "$prefix/lib/$soname")" ]] \
    || { echo "$linked"; fail "$exe is not linked with the installed libvired"; }
  if grep -i python <<<"$linked"; then fail "$exe links Python"; fi
  "$exe" examples/speech.wav > "$exe.txt"
done
cmp "$work/example-pc/print_mfcc.txt" "$work/example-cmake/print_mfcc.txt"
PYTHONPATH="$work/module" "$python" - "$work/example-pc/print_mfcc.txt" <<'PY'
import sys
import numpy as np
import vired
lines = open(sys.argv[1]).read().splitlines()
got = np.array([[float(v) for v in line.split()] for line in lines[1:]])
want = vired.compute_from_file("examples/speech.wav", 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)[0]
assert lines[0] == f"{want.shape[0]} frames x 13 coefficients, 89000 samples at 16000 Hz", lines[0]
assert got.shape == want.shape and np.array_equal(got.view(np.uint64), want.view(np.uint64)), \
    "the example's matrix differs from the module's"
print(f"print_mfcc examples/speech.wav: {lines[0]}, every value equal to the module's")
PY

# ---- 3. x86-64: the C check against the module -----------------------------------------
step "clib_check on x86-64, shared and static, against the module"
# shellcheck disable=SC2046
cc -std=c99 -O2 -Wall -Wextra tests/clib/clib_check.c $(pkg-config --cflags --libs vired) \
   -Wl,-rpath,"$prefix/lib" -o "$work/clib_check"
# shellcheck disable=SC2046
cc -std=c99 -O2 -Wall -Wextra tests/clib/clib_check.c $(pkg-config --cflags vired) \
   "$prefix/lib/libvired.a" -lstdc++ -lm -o "$work/clib_check_static"
mkdir -p "$work/x86_64" "$work/x86_64-static"
"$work/clib_check" "$work/x86_64" examples/speech.wav > "$work/x86_64/dump.txt"
"$work/clib_check_static" "$work/x86_64-static" examples/speech.wav > "$work/x86_64-static/dump.txt"
compare() { PYTHONPATH="$work/module" "$python" tests/clib/compare_dump.py "$@"; }
echo "libvired.so:"; compare "$work/x86_64/dump.txt"
echo "libvired.a:";  compare "$work/x86_64-static/dump.txt"

# ---- 4. s390x, big-endian, under qemu --------------------------------------------------
step "s390x: cross build, qemu run, against the module"
cmake -S . -B "$work/s390x" -DVIRED_BUILD_PYTHON=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/s390x-linux-gnu.cmake" >/dev/null
cmake --build "$work/s390x" -j "$jobs" >/dev/null
prefix390="$prefix/s390x"
cmake --install "$work/s390x" --prefix "$prefix390" >/dev/null
lib390="$prefix390/lib/libvired.so"
elf_header="$(readelf -h "$lib390")"
grep -q 'big endian' <<<"$elf_header" && grep -q 'S/390' <<<"$elf_header" \
  || fail "$lib390 is not a big-endian s390x library"
# The cross compiler contracts a * b + c into one rounding unless told not to.
fused="$(s390x-linux-gnu-objdump -d --no-show-raw-insn "$lib390" \
         | awk -F'\t' 'NF >= 2 { split($2, op, " "); print op[1] }' \
         | grep -Ex '(m[as][de]br?|[vw]fn?m[as][ds]b)' | sort -u | tr '\n' ' ' || true)"
[[ -z $fused ]] || fail "fused multiply-add in the s390x build: $fused"
check_library "$lib390"
# shellcheck disable=SC2046
s390x-linux-gnu-gcc -std=c99 -O2 -Wall -Wextra tests/clib/clib_check.c \
   $(PKG_CONFIG_PATH="" PKG_CONFIG_LIBDIR="$prefix390/lib/pkgconfig" pkg-config --cflags --libs vired) \
   -Wl,-rpath,"$prefix390/lib" -o "$work/clib_check_s390x"
mkdir -p "$work/s390x-run"
qemu-s390x -L /usr/s390x-linux-gnu "$work/clib_check_s390x" "$work/s390x-run" examples/speech.wav \
  > "$work/s390x-run/dump.txt"
for f in "$work"/x86_64/*.wav; do
  cmp "$f" "$work/s390x-run/$(basename "$f")" || fail "s390x wrote $(basename "$f") differently"
done
echo "WAVE files written on s390x: the same bytes as on x86-64"
compare "$work/s390x-run/dump.txt" --max-ulps "$s390x_max_ulps"

step "done"
