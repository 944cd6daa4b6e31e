#!/usr/bin/env bash
# libvired, the engine as a C library of its own, in a build folder under
# build/ci-clib:
#   1. built standalone (-DVIRED_BUILD_PYTHON=OFF) and installed into a
#      temporary prefix: vired.h and vired_func.h, nothing else of the engine's
#      headers, compiled as C99 and C++11. libvired.so exports the plan API
#      (every vired_* function of vired.h) and the design's two entries, no
#      more; libvired.a defines the same names, and every internal C name of
#      the engine only as vired__NAME. The module still exports exactly
#      src/vired/vired.map.
#   2. the C example (the plan API) built with pkg-config (its rpath: run
#      without LD_LIBRARY_PATH) and from a C-only CMake project against
#      vired::vired and vired::vired_static, and run: its matrix equals the
#      module's bit for bit. Its static link leaves the design's entries out.
#      The complete program of docs/c-api.md builds and runs as it stands.
#   3. tests/clib/own_names.c, with its own fft, _round, wave_open and
#      le_u16_to_cpu, links libvired.a and libvired.so (and fails to link an
#      archive of the objects as compiled) and gives the module's bits.
#   4. tests/clib/clib_check.c, with the reader and the byte-order helpers
#      compiled in from their sources, linked with libvired.so and with
#      libvired.a: byte-order helpers, the reader's doubles for 8- to 32-bit
#      files and the MFCCs of three setups, compared with the module built from
#      the same sources (tests/clib/compare_dump.py), bit for bit; and
#      tests/clib/plan_check.c: the plan API against the design's entries
#      (arrays, refusals and their reasons, sample formats, streams, files,
#      threads, version), shared and static.
#   5. the same for a big-endian host: cross-built for s390x with Debian's
#      compilers and run under qemu-user. The WAVE files it writes must equal
#      the x86-64 ones byte for byte, its reader's doubles the module's bit for
#      bit, and its MFCCs the module's within VIRED_S390X_MAX_ULPS (default 0);
#      plan_check passes there too.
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
# fused_outside_exact_products OBJDUMP LIBRARY OPCODE-REGEX: the functions that
# hold a fused multiply-add and are not the correctly rounded functions'
# builds for it (vired_detail::crm::..._fma), with the opcode.
fused_outside_exact_products() {
  "$1" -d -C --no-show-raw-insn "$2" | awk -F'\t' -v ops="^$3\$" '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; next }
    NF >= 2 { split($2, op, " "); if (op[1] ~ ops && fn !~ /vired_detail::crm::.*_fma\(/) print fn " " op[1] }' \
    | sort -u | tr '\n' ' ' || true
}

# ---- tools ---------------------------------------------------------------------------
step "tools"
need_apt=()
command -v s390x-linux-gnu-g++ >/dev/null || need_apt+=(g++-s390x-linux-gnu)
command -v aarch64-linux-gnu-g++ >/dev/null || need_apt+=(g++-aarch64-linux-gnu)
command -v qemu-s390x >/dev/null && command -v qemu-aarch64 >/dev/null || need_apt+=(qemu-user)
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
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))  # a shared machine gets six at most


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
for f in include/vired/vired.h include/vired/vired_func.h include/vired/vired_kaldi.h \
         lib/libvired.a lib/pkgconfig/vired.pc lib/cmake/vired/viredConfig.cmake; do
  [[ -e $prefix/$f ]] || fail "not installed: $f"
done
installed_headers="$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')"
[[ $installed_headers == "./vired/vired.h ./vired/vired_func.h ./vired/vired_kaldi.h " ]] \
  || fail "installed headers: $installed_headers (only vired/vired.h, vired/vired_func.h and vired/vired_kaldi.h)"
soname="$(readelf -d "$prefix/lib/libvired.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ $soname =~ ^libvired\.so\.[0-9]+$ && -e $prefix/lib/$soname ]] || fail "SONAME '$soname'"
if readelf -d "$prefix/lib/libvired.so" | grep -i python; then fail "libvired needs Python"; fi
echo "installed into $prefix: $soname, libvired.a, vired.h, vired_func.h, vired_kaldi.h, vired.pc, viredConfig.cmake"

# What libvired must export: every function vired.h and vired_kaldi.h declare,
# and the design's two entries. What the module exports: vired.map's names. The engine's other
# C names (vired.map less the module's initializer and the entries) are
# internal: libvired.a holds them only as vired__NAME.
want_exports="$(
  { grep -oE 'VIRED_API [^(]*[ *](vired_[a-z0-9_]+)\(' include/vired/vired.h | sed -E 's/.*[ *](vired_[a-z0-9_]+)\($/\1/'
    grep -oE 'VIRED_KALDI_API [^(]*[ *](vired_kaldi_[a-z0-9_]+)\(' include/vired/vired_kaldi.h | sed -E 's/.*[ *](vired_kaldi_[a-z0-9_]+)\($/\1/'
    printf 'compute_mfcc_from_data\ncompute_mfcc_from_file\n'; } | sort)"
map_names="$(sed -n '/global:/,/local:/p' src/vired/vired.map | grep -oE '[A-Za-z_][A-Za-z0-9_]*;' | tr -d ';' | sort)"
internal_names="$(grep -vxE 'PyInit_vired|compute_mfcc_from_(data|file)' <<<"$map_names")"
[[ "$(wc -l <<<"$want_exports")" -ge 30 && "$(wc -l <<<"$internal_names")" -ge 40 ]] \
  || fail "could not read the export lists from vired.h and vired.map"

# A library's dynamic symbols, from readelf, which reads either architecture:
# the names it defines, and those it takes from elsewhere (version dropped).
# A symbol version's own definition (VIRED_0, an absolute symbol) is no name
# of the library's.
defined() { readelf --dyn-syms -W "$1" | awk '$7 != "UND" && $7 != "ABS" && $5 == "GLOBAL" { sub(/@.*/, "", $8); print $8 }' | sort; }
# The exports that do not carry the symbol version of the soname's number
# (or a later release's, VIRED_0.3, which inherits it).
unversioned() {  # unversioned LIBRARY SONAME
  local node="VIRED_${2##*.}"
  readelf --dyn-syms -W "$1" | awk -v node="$node" '$7 != "UND" && $7 != "ABS" && $5 == "GLOBAL" && $8 !~ ("@@" node "(\\.[0-9]+)?$") { print $8 }'
}
undefined() { readelf --dyn-syms -W "$1" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort; }
# The C names (not C++'s _Z..., nor the compiler's DW.ref.*) an archive
# defines globally, and those it calls.
archive_defined() {
  readelf -sW "$1" | awk '($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" && NF >= 8 { print $8 }' \
    | grep -vE '^(_Z|DW\.ref\.)' | sort -u
}
archive_undefined() { readelf -sW "$1" | awk '$7 == "UND" && NF >= 8 { print $8 }' | sort -u; }
# The module exports what it always did.
diff <(echo "$map_names") <(defined "$module") || fail "the module exports other names than vired.map's"
# libvired.so exports exactly the plan API and the two entries; its calls to
# them are bound inside it (no relocation names any), and it takes no
# elementary function from the C library (its own are correctly rounded).
check_library() {  # check_library LIBRARY
  diff <(echo "$want_exports") <(defined "$1") || fail "$1 exports other names than vired.h's and the two entries"
  local loose
  loose="$(unversioned "$1" "$soname")"
  [[ -z $loose ]] || fail "$1: exports without the symbol version VIRED_${soname##*.}: $loose"
  local own
  own="$(comm -12 <(defined "$1") <(readelf -rW "$1" | awk '{ sub(/@.*/, "", $5); print $5 }' | sort -u))"
  [[ -z $own ]] || fail "$1 leaves its own calls to the dynamic linker: $own"
  local libm
  libm="$(undefined "$1" | grep -Ex 'sin|cos|tan|log|log10|log2|pow|exp|exp2|exp10|sincos|fma|__.*_finite' || true)"
  [[ -z $libm ]] || fail "$1 takes elementary functions from the C library: $libm"
  if undefined "$1" | grep -E 'sincos|exp10|_finite'; then fail "$1 calls fast-math variants"; fi
  echo "$(basename "$1"): $(defined "$1" | wc -l) exports (vired.h's $(grep -c '^vired_' <<<"$want_exports") and the design's two entries); own calls bound locally; libm called"
}
# libvired.a defines globally the same C names, and of the engine's own C
# names only the vired__* forms its two members share; of its C++ names only
# the one entries.o calls (weak definitions aside); no member calls an
# internal name under its old one.
check_archive() {  # check_archive ARCHIVE
  local names extra stray cxx
  names="$(archive_defined "$1")"
  [[ -z "$(comm -23 <(echo "$want_exports") <(echo "$names"))" ]] || fail "$1 lacks exports"
  extra="$(comm -13 <(echo "$want_exports") <(echo "$names"))"
  stray="$(comm -13 <(sed 's/^/vired__/' <<<"$internal_names" | sort) <(echo "$extra"))"
  [[ -z $stray ]] || fail "$1 defines C names besides its exports: $stray"
  stray="$(comm -12 <(echo "$internal_names" | sort) <(sort -u <(echo "$names") <(archive_undefined "$1")))"
  [[ -z $stray ]] || fail "$1 defines or calls internal names that were not renamed: $stray"
  cxx="$(readelf -sW "$1" | awk '$5 == "GLOBAL" && $7 != "UND" && $8 ~ /^_Z/ { print $8 }' | sort -u)"
  stray="$(grep -v '^_ZN12vired_detail14design_compute' <<<"$cxx" || true)"
  [[ -z $stray ]] || fail "$1 defines C++ names globally: $stray"
  echo "$(basename "$1"): defines globally vired.h's names, the two entries, and of its own only"        "$(echo $extra) and vired_detail::design_compute, which entries.o calls (no fft, _round, wave_*, le_*/be_*/cpu_to_*)"
}
check_library "$prefix/lib/libvired.so"
check_archive "$prefix/lib/libvired.a"
# (grep -c reads to the end: grep -q would stop nm with SIGPIPE, a failure under pipefail.)
[[ "$(nm "$prefix/lib/libvired.so" | grep -c '\.avx2$')" -gt 0 ]] || fail "libvired.so has no AVX2 kernels"
# The same from pytest (tests/module/test_exports.py), which skips these without a prefix.
VIRED_LIBVIRED_PREFIX="$prefix" PYTHONPATH="$work/module:$repo/python" "$python" -m pytest -q -p no:cacheprovider \
  tests/module/test_exports.py -k libvired -rs | tail -1

# The headers as a caller includes them, from C and from C++ (where a
# const char * path must be accepted).
cat > "$work/headers.c" <<'C'
#include <vired/vired.h>
#include <vired/vired_func.h>
#include <vired/vired_kaldi.h>
int main(void) { return 0; }
C
cat > "$work/headers.cpp" <<'C'
#include <vired/vired.h>
#include <vired/vired_func.h>
#include <vired/vired_kaldi.h>
int call(const char *path, double **m, uint32_t *n, uint32_t *length, uint32_t *rate)
{
    return compute_mfcc_from_file(path, 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010, length, rate, m, n);
}
int main() { return 0; }
C
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046  # pkg-config's output is a list of words
cc -std=c99 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags vired) -c "$work/headers.c" -o /dev/null
# shellcheck disable=SC2046
c++ -std=c++11 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags vired) -c "$work/headers.cpp" -o /dev/null
echo "headers: compiled as C99 and C++11 (-Wall -Wextra -pedantic -Werror)"

# ---- 2. the example ------------------------------------------------------------------
step "the C example, with pkg-config and from a C-only CMake project (vired::vired, vired::vired_static)"
mkdir -p "$work/example-pc"
# The README's line, nothing added: the rpath comes from vired.pc.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror examples/c/print_mfcc.c $(pkg-config --cflags --libs vired) \
   -o "$work/example-pc/print_mfcc"
mkdir -p "$work/example-make"
make -s -C "$work/example-make" -f "$repo/examples/c/Makefile" VPATH="$repo/examples/c" >/dev/null
cmake -S examples/c -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example-cmake" >/dev/null
# Linked statically by hand, with a map of what the archive gave.
# shellcheck disable=SC2046
cc -std=c99 examples/c/print_mfcc.c $(pkg-config --cflags vired) "$prefix/lib/libvired.a" -lstdc++ -lm \
   -Wl,-Map="$work/example-pc/static.map" -o "$work/example-pc/print_mfcc_static"
for exe in "$work/example-pc/print_mfcc" "$work/example-make/print_mfcc" "$work/example-cmake/print_mfcc"; do
  linked="$(env -u LD_LIBRARY_PATH ldd "$exe")"
  found="$(awk '$1 ~ /^libvired\.so/ { print $3 }' <<<"$linked")"
  [[ -n $found && "$(realpath "$found")" == "$(realpath "$prefix/lib/$soname")" ]] \
    || { echo "$linked"; fail "$exe does not find the installed libvired by itself"; }
done
for exe in "$work/example-pc/print_mfcc_static" "$work/example-cmake/print_mfcc_static"; do
  if ldd "$exe" | grep -E 'libvired|libpython'; then fail "$exe is not linked with libvired.a"; fi
  # The design's entries are in a unit of their own, which a program calling
  # only the plan API does not pull in.
  if nm "$exe" | grep -wE 'compute_mfcc_from_(data|file)'; then fail "$exe holds the design's entries"; fi
done
members="$(grep -oE 'libvired\.a\([a-z_.]+\)' "$work/example-pc/static.map" | sort -u | tr '\n' ' ')"
grep -q 'engine\.o' <<<"$members" || fail "the link map names no engine.o of libvired.a: $members"
if grep -q 'entries\.o' <<<"$members"; then fail "a plan-only program pulled in entries.o"; fi
echo "print_mfcc linked statically takes $members- not libvired.a(entries.o)"
for exe in "$work/example-pc/print_mfcc" "$work/example-make/print_mfcc" "$work/example-cmake/print_mfcc" \
           "$work/example-pc/print_mfcc_static" "$work/example-cmake/print_mfcc_static"; do
  if ldd "$exe" | grep -i python; then fail "$exe links Python"; fi
  env -u LD_LIBRARY_PATH "$exe" examples/speech.wav > "$exe.txt"
  cmp "$work/example-pc/print_mfcc.txt" "$exe.txt"
done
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
print(f"print_mfcc examples/speech.wav (pkg-config, make, CMake; shared and static): {lines[0]}, "
      "every value equal to the module's")
PY

# The complete program of docs/c-api.md, as it stands there.
awk '/^### A complete program/ { f = 1 } f && /^```c$/ { g = 1; next } g && /^```$/ { exit } g' docs/c-api.md \
  > "$work/example-pc/doc_program.c"
[[ -s $work/example-pc/doc_program.c ]] || fail "no program under 'A complete program' in docs/c-api.md"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$work/example-pc/doc_program.c" $(pkg-config --cflags --libs vired) -lm \
   -o "$work/example-pc/doc_program"
doc_output="$(env -u LD_LIBRARY_PATH "$work/example-pc/doc_program")"
[[ $doc_output == *"stream identical" ]] || fail "docs/c-api.md's program: $doc_output"
echo "docs/c-api.md's program: $doc_output"
# and its pkg-config link line, as it stands there, links it (the program's
# own sin needs -lm).
link_line="$(grep -m1 -E '^cc prog\.c \$\(pkg-config --cflags --libs vired\)' docs/c-api.md | sed 's/ *#.*//')"
[[ -n $link_line ]] || fail "no 'cc prog.c \$(pkg-config --cflags --libs vired) ...' line in docs/c-api.md"
doc_linked="$(cd "$work/example-pc" && cp doc_program.c prog.c && eval "$link_line" && env -u LD_LIBRARY_PATH ./prog)" \
  || fail "docs/c-api.md's link line fails: $link_line"
[[ $doc_linked == *"stream identical" ]] || fail "docs/c-api.md's link line: $doc_linked"

# ---- 3. a program with names of its own -------------------------------------------------
step "own_names: its own fft, _round, wave_open and le_u16_to_cpu, with libvired.a and libvired.so"
compare() { PYTHONPATH="$work/module" "$python" tests/clib/compare_dump.py "$@"; }
mkdir -p "$work/own"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror tests/clib/own_names.c $(pkg-config --cflags vired) \
   "$prefix/lib/libvired.a" -lstdc++ -lm -Wl,-Map="$work/own/own_names.map" -o "$work/own/own_names"
grep -q 'libvired\.a(entries\.o)' "$work/own/own_names.map" || fail "own_names calls an entry but did not take entries.o"
"$work/own/own_names" "$work/own" > "$work/own/dump.txt"
compare "$work/own/dump.txt"
# And with libvired.so, which exports none of those names.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror tests/clib/own_names.c $(pkg-config --cflags --libs vired) \
   -o "$work/own/own_names_shared"
mkdir -p "$work/own-shared"
env -u LD_LIBRARY_PATH "$work/own/own_names_shared" "$work/own-shared" > "$work/own-shared/dump.txt"
compare "$work/own-shared/dump.txt"
# The same objects archived as compiled, without that remaking, do not link
# with it: the test above would catch a leak.
ar rcs "$work/own/unrenamed.a" $(find "$work/lib/CMakeFiles/vired_static.dir" -name '*.o' | sort)
# shellcheck disable=SC2046
if cc -std=c99 tests/clib/own_names.c $(pkg-config --cflags vired) "$work/own/unrenamed.a" -lstdc++ -lm \
      -o "$work/own/unrenamed" 2> "$work/own/unrenamed.log"; then
  fail "own_names links an archive of the objects as compiled"
fi
grep -q "multiple definition of \`fft'" "$work/own/unrenamed.log" || { cat "$work/own/unrenamed.log"; fail "unexpected link failure"; }
echo "the objects as compiled, archived: $(grep -oE "multiple definition of \`[A-Za-z_0-9]+'" "$work/own/unrenamed.log" | sort -u | sed -E "s/.*\`(.*)'/\1/" | tr '\n' ' ')clash"

# ---- 4. x86-64: the C checks ---------------------------------------------------------
step "clib_check and plan_check on x86-64, shared and static"
# The reader and the byte-order helpers are not libvired's interface: the
# check compiles them in, with the engine's arithmetic settings.
exact=(-O2 -ffp-contract=off -fno-fast-math -Isrc/cint -Isrc/cwave)
build_check() {  # build_check CC CXX OUT LIBRARY-ARGUMENTS...
  local cc_=$1 cxx=$2 out=$3
  shift 3
  "$cxx" -std=c++17 "${exact[@]}" -c src/cint/cint.cpp -o "$out.cint.o"
  "$cxx" -std=c++17 "${exact[@]}" -c src/cwave/cwave_func.cpp -o "$out.cwave.o"
  "$cc_" -std=c99 -Wall -Wextra "${exact[@]}" tests/clib/clib_check.c "$out.cint.o" "$out.cwave.o" "$@" \
         -lstdc++ -lm -o "$out"
}
# shellcheck disable=SC2046
build_check cc c++ "$work/clib_check" $(pkg-config --cflags --libs vired)
# shellcheck disable=SC2046
build_check cc c++ "$work/clib_check_static" $(pkg-config --cflags vired) "$prefix/lib/libvired.a"
# shellcheck disable=SC2046
cc -std=c99 -O2 -Wall -Wextra -pedantic -Werror tests/clib/plan_check.c $(pkg-config --cflags --libs vired) \
   -lm -pthread -o "$work/plan_check"
# shellcheck disable=SC2046
cc -std=c99 -O2 -Wall -Wextra -pedantic -Werror tests/clib/plan_check.c $(pkg-config --cflags vired) \
   "$prefix/lib/libvired.a" -lstdc++ -lm -pthread -o "$work/plan_check_static"
mkdir -p "$work/x86_64" "$work/x86_64-static"
"$work/clib_check" "$work/x86_64" examples/speech.wav > "$work/x86_64/dump.txt"
"$work/clib_check_static" "$work/x86_64-static" examples/speech.wav > "$work/x86_64-static/dump.txt"
echo "clib_check, libvired.so:"; compare "$work/x86_64/dump.txt"
echo "clib_check, libvired.a:";  compare "$work/x86_64-static/dump.txt"
echo "plan_check, libvired.so:"; "$work/plan_check" "$work/x86_64" examples/speech.wav
echo "plan_check, libvired.a:";  "$work/plan_check_static" "$work/x86_64-static" examples/speech.wav

# ---- 5. s390x, big-endian, under qemu --------------------------------------------------
step "s390x: cross build, qemu run, against the module"
cmake -S . -B "$work/s390x" -DVIRED_BUILD_PYTHON=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/s390x-linux-gnu.cmake" >/dev/null
# libvired.a is remade with the target's binutils, which CMake finds by the
# compilers' prefix.
for tool in OBJCOPY NM LINKER AR RANLIB; do
  grep -qE "^CMAKE_$tool:FILEPATH=.*/s390x-linux-gnu-[a-z]+$" "$work/s390x/CMakeCache.txt" \
    || fail "the s390x build does not use the cross CMAKE_$tool"
done
cmake --build "$work/s390x" -j "$jobs" >/dev/null
prefix390="$prefix/s390x"
cmake --install "$work/s390x" --prefix "$prefix390" >/dev/null
lib390="$prefix390/lib/libvired.so"
elf_header="$(readelf -h "$lib390")"
grep -q 'big endian' <<<"$elf_header" && grep -q 'S/390' <<<"$elf_header" \
  || fail "$lib390 is not a big-endian s390x library"
# The cross compiler contracts a * b + c into one rounding unless told not to;
# the one place with fused instructions is the correctly rounded functions'
# exact products (their *_fma functions).
fused="$(fused_outside_exact_products s390x-linux-gnu-objdump "$lib390" '(m[as][de]br?|[vw]fn?m[as][ds]b)')"
[[ -z $fused ]] || fail "fused multiply-add in the s390x build outside the exact products: $fused"
check_library "$lib390"
check_archive "$prefix390/lib/libvired.a"
pc390=(env PKG_CONFIG_PATH="" PKG_CONFIG_LIBDIR="$prefix390/lib/pkgconfig" pkg-config)
# shellcheck disable=SC2046
build_check s390x-linux-gnu-gcc s390x-linux-gnu-g++ "$work/clib_check_s390x" $("${pc390[@]}" --cflags --libs vired)
# shellcheck disable=SC2046
s390x-linux-gnu-gcc -std=c99 -O2 -Wall -Wextra -pedantic -Werror tests/clib/plan_check.c \
   $("${pc390[@]}" --cflags --libs vired) -lm -pthread -o "$work/plan_check_s390x"
# shellcheck disable=SC2046
s390x-linux-gnu-gcc -std=c99 -O2 -Wall -Wextra -pedantic -Werror tests/clib/own_names.c \
   $("${pc390[@]}" --cflags vired) "$prefix390/lib/libvired.a" -lstdc++ -lm -o "$work/own_names_s390x"
qemu=(qemu-s390x -L /usr/s390x-linux-gnu)
mkdir -p "$work/s390x-run"
"${qemu[@]}" "$work/clib_check_s390x" "$work/s390x-run" examples/speech.wav > "$work/s390x-run/dump.txt"
for f in "$work"/x86_64/pcm*.wav "$work"/x86_64/tones44k.wav; do
  cmp "$f" "$work/s390x-run/$(basename "$f")" || fail "s390x wrote $(basename "$f") differently"
done
echo "WAVE files written on s390x: the same bytes as on x86-64"
compare "$work/s390x-run/dump.txt" --max-ulps "$s390x_max_ulps"
echo "plan_check, s390x libvired.so:"; "${qemu[@]}" "$work/plan_check_s390x" "$work/s390x-run" examples/speech.wav
mkdir -p "$work/s390x-own"
"${qemu[@]}" "$work/own_names_s390x" "$work/s390x-own" > "$work/s390x-own/dump.txt"
cmp "$work/own/own_names.wav" "$work/s390x-own/own_names.wav" || fail "s390x wrote own_names.wav differently"
echo "own_names, s390x libvired.a:"; compare "$work/s390x-own/dump.txt" --max-ulps "$s390x_max_ulps"

# ---- 6. the same bits on every machine ------------------------------------------------
# MFCC, fbank and both Kaldi kinds of seven signals (speech, a tone, a chirp,
# noise, quiet noise, 8 kHz noise, 44.1 kHz tones) under seven setups, hashed:
# x86-64 as is, with glibc's FMA and AVX2 builds hidden (what a processor
# without them gets), with the baseline kernels and functions
# (VIRED_KERNELS=sse2), on aarch64 and on s390x must all give the same lines.
step "the same bits: x86-64 variants, aarch64 and s390x"
cmake -S . -B "$work/aarch64" -DVIRED_BUILD_PYTHON=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" >/dev/null
cmake --build "$work/aarch64" -j "$jobs" >/dev/null
prefix_arm="$prefix/aarch64"
cmake --install "$work/aarch64" --prefix "$prefix_arm" >/dev/null
grep -q 'AArch64' <<<"$(readelf -h "$prefix_arm/lib/libvired.so")" || fail "not an aarch64 library"
fused="$(fused_outside_exact_products aarch64-linux-gnu-objdump "$prefix_arm/lib/libvired.so" '(fn?m(add|sub)|fml[as])')"
[[ -z $fused ]] || fail "fused multiply-add in the aarch64 build outside the exact products: $fused"
signals="$work/same-bits"
mkdir -p "$signals"
"$python" - "$signals" examples/speech.wav <<'PY'
import sys
import numpy as np
import wave
out, speech = sys.argv[1], sys.argv[2]
with wave.open(speech) as w:
    pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
rng = np.random.default_rng(26)
t16 = np.arange(48000) / 16000
t44 = np.arange(88200) / 44100
signals = {
    "speech": (pcm / 32768.0, 16000),
    "tone": (0.5 * np.sin(2 * np.pi * 440 * t16), 16000),
    "chirp": (0.5 * np.sin(2 * np.pi * (100 + 2000 * t16) * t16), 16000),
    "noise": (0.1 * rng.standard_normal(48000), 16000),
    "quiet": (1e-4 * rng.standard_normal(48000), 16000),
    "noise8k": (0.3 * rng.standard_normal(24000), 8000),
    "tones44k": (0.3 * np.sin(2 * np.pi * 1000 * t44) + 0.2 * np.sin(2 * np.pi * 3150 * t44), 44100),
}
with open(f"{out}/list", "w") as f:
    for name, (x, rate) in signals.items():
        np.asarray(x, dtype="<f8").tofile(f"{out}/{name}.f64")
        f.write(f"{out}/{name}.f64 {rate}\n")
PY
read -r -a same_args <<<"$(tr '\n' ' ' <"$signals/list")"
# shellcheck disable=SC2046
cc -std=c99 -O2 -Wall -Wextra -pedantic -Werror tests/clib/same_bits.c $(pkg-config --cflags --libs vired) -lm \
   -o "$work/same_bits"
# shellcheck disable=SC2046
aarch64-linux-gnu-gcc -std=c99 -O2 -Wall -Wextra -pedantic -Werror tests/clib/same_bits.c -I"$prefix_arm/include" \
   -L"$prefix_arm/lib" -lvired -lm -o "$work/same_bits_aarch64"
# shellcheck disable=SC2046
s390x-linux-gnu-gcc -std=c99 -O2 -Wall -Wextra -pedantic -Werror tests/clib/same_bits.c \
   $("${pc390[@]}" --cflags --libs vired) -lm -o "$work/same_bits_s390x"
"$work/same_bits" "${same_args[@]}" > "$signals/x86_64.txt"
[[ $(wc -l <"$signals/x86_64.txt") -eq 49 ]] || fail "same_bits gave $(wc -l <"$signals/x86_64.txt") lines, not 49"
# glibc's names for the features it dispatches on: *_Usable before 2.33.
glibc="$(ldd --version | head -1 | grep -oE '[0-9]+\.[0-9]+$' || echo 0.0)"
if [[ $(printf '%s\n' "$glibc" 2.33 | sort -V | head -1) == 2.33 ]]; then fma=FMA avx2=AVX2; else fma=FMA_Usable avx2=AVX2_Usable; fi
variants=(
  "x86-64, glibc without FMA|env GLIBC_TUNABLES=glibc.cpu.hwcaps=-$fma $work/same_bits"
  "x86-64, glibc without AVX2 and FMA|env GLIBC_TUNABLES=glibc.cpu.hwcaps=-$avx2,-$fma $work/same_bits"
  "x86-64, VIRED_KERNELS=sse2|env VIRED_KERNELS=sse2 $work/same_bits"
  "aarch64 under qemu|qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=$prefix_arm/lib $work/same_bits_aarch64"
  "s390x under qemu|qemu-s390x -L /usr/s390x-linux-gnu $work/same_bits_s390x"
)
for v in "${variants[@]}"; do
  name=${v%%|*}
  read -r -a run <<<"${v#*|}"
  "${run[@]}" "${same_args[@]}" > "$signals/variant.txt" || fail "same_bits failed: $name"
  diff -u "$signals/x86_64.txt" "$signals/variant.txt" >&2 || fail "$name gives other bits than x86-64"
  echo "$name: the same 49 hashes as x86-64"
done

step "done"
