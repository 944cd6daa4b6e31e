#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time.
#   bash fuzz/run.sh [SECONDS_PER_TARGET]      (default 60)
# Each target starts from the committed seeds (fuzz/corpus/NAME) and keeps
# what it finds in fuzz/corpus-run-NAME (ignored by git); a crashing input is
# written to build/fuzz/artifacts/. Prints one line per target:
#   fuzz NAME: EXECUTIONS executions, CRASHES crashes, SECONDS s
# and exits non-zero when any target found a crash.
set -euo pipefail
seconds=${1:-60}
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build/fuzz"
cmake -S "$repo/fuzz" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" >/dev/null
mkdir -p "$build/artifacts"

# Largest input per target: a WAVE file of up to 64 KiB; parameters and up to
# 8 K samples for the array entry. With the budget in fuzz_common.h this keeps
# one run within a few hundred MiB and a fraction of a second.
declare -A max_len=([wave]=65536 [data]=16445 [plan]=16445 [kaldi]=16480)
# The plan target starts from the array entry's seeds: the same layout.
declare -A seeds=([wave]=wave [data]=data [plan]=data [kaldi]=kaldi)
status=0
for name in wave data plan kaldi; do
  corpus="$repo/fuzz/corpus-run-$name"
  mkdir -p "$corpus"
  log="$build/$name.log"
  set +e
  "$build/fuzz_$name" -max_total_time="$seconds" -max_len="${max_len[$name]}" -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$corpus" "$repo/fuzz/corpus/${seeds[$name]}" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # A slow input (over 10 s, which a loaded machine can make of a long
  # plan) is written too, as slow-unit-*: a hang is the -timeout's to find.
  crashes=$(grep 'Test unit written to' "$log" | grep -vc -- '-slow-unit-' || true)
  echo "fuzz $name: ${runs:-0} executions, $crashes crashes, ${seconds} s (log: $log)"
  if [[ $rc -ne 0 || $crashes -ne 0 ]]; then
    status=1
    grep -m 20 -E 'ERROR|SUMMARY|Test unit written' "$log" || true
  fi
done
exit $status
