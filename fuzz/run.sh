#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, the libraries instrumented for coverage) in a
# build tree of their own, and runs each for a bounded time on its seed
# corpus. Not part of the regular test run.
#
#   fuzz/run.sh [seconds per target] [target ...]
#
# Defaults: 60 seconds, every target (http packet queue config bundle
# signature base64 parseint httphead proxyheader). VNX_FUZZ_BUILD names the build tree
# (default build-fuzz). The growing corpora live in <build>/corpus/<target>, seeded
# from fuzz/corpus/<target>; crashes land in <build>/crashes/<target>.
# Prints one line per target (executions, crashes) and exits non-zero when
# any target crashed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VNX_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(http packet queue config bundle signature base64 parseint httphead proxyheader)

# Longest input per target: enough for every layout, small enough to stay fast.
declare -A maxlen=([http]=32768 [packet]=8192 [queue]=16384 [config]=8192 [bundle]=16384
                   [signature]=2048 [base64]=4096 [parseint]=128 [httphead]=20480 [proxyheader]=2048)

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNX_SANITIZE=ON -DVNX_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DVNX_FUZZ=ON >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
build_targets=(fuzz_seeds)
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j6 --target "${build_targets[@]}"

# The targets write files on every input; memory-backed storage keeps the
# flushes to disk from dominating.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm

status=0
summary=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  crashes=$build/crashes/$t
  mkdir -p "$corpus" "$crashes"
  cp -n "$root/fuzz/corpus/$t/"* "$corpus/" 2>/dev/null || true
  [ "$t" = bundle ] && "$build/fuzz/fuzz_seeds" "$corpus"
  log=$build/fuzz-$t.log
  set +e
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="${maxlen[$t]}" -timeout=20 \
    -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1)
  found=$(find "$crashes" -type f | wc -l)
  [ $rc -eq 0 ] || status=1
  summary+=("$(printf '%-10s executions %10s  exit %d  crash files %d' "$t" "${runs:-?}" "$rc" "$found")")
done
printf '%s\n' "${summary[@]}"
exit $status
