#!/usr/bin/env bash
# Builds the benchmark programs and runs them all, each next to its
# reference (libcrypto, the bzip2 tool, curl, python3's pow, a bare socket
# client) in the same run, then prints one table of figures and ratios.
#
#   bash bench/run.sh            # full run (the idle-CPU row lasts 60 s)
#   VNX_BENCH_CORE_SECONDS=10 VNX_BENCH_REPS=3 bash bench/run.sh   # shorter
#
# Figures are medians of VNX_BENCH_REPS repetitions (default 5, at least
# 5) with their range, each program's runs alternating with its reference
# in the same run; the machine's load is recorded before and after every
# part. Timings are never asserted, only printed. Raw outputs stay in
# build-bench/results. The run ends with a check that nothing it started is
# still running.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${VNX_BENCH_BUILD:-$ROOT/build-bench}
REPS=${VNX_BENCH_REPS:-5}
[ "$REPS" -ge 5 ] || REPS=5
CORE_SECONDS=${VNX_BENCH_CORE_SECONDS:-60}
OUT=$BUILD/results

# Tools the comparisons need.
need=()
for pair in curl:curl bzip2:bzip2 valgrind:valgrind nginx:nginx openssl:openssl python3:python3 strace:strace; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || [ -x "/usr/sbin/${pair%%:*}" ] || need+=("${pair#*:}")
done
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNX_TESTS=ON -DVNX_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" -j"${VNX_BENCH_JOBS:-4}" --target bench_digest bench_digest_count bench_signature \
  bench_unpack bench_unpack_memory bench_startup_value bench_delete bench_confine bench_net bench_client bench_server bench_server_raw vnx3 vnxserver \
  vnxsign samplecore >/dev/null
mkdir -p "$OUT"
rm -f "$OUT"/client.*.txt "$OUT"/client.*.err
B=$BUILD/bench

# Every process this run starts inherits this marker, so that the final
# check finds whatever is left, however it was started (tracers, cores).
export VNX_BENCH_RUN="run-$$-$(date +%s%N)"
: >"$OUT/load.txt"
load() { echo "$1: $(cat /proc/loadavg)" >>"$OUT/load.txt"; }

# The processes carrying this run's marker, other than this shell and the
# command substitution that lists them.
leftovers() {
  local self=$BASHPID p
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = "$$" ] || [ "$p" = "$self" ] && continue
    { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qx "VNX_BENCH_RUN=$VNX_BENCH_RUN" && echo "$p"
  done
  return 0
}
finish() {
  local rc=$? left
  left=$(leftovers)
  if [ -n "$left" ]; then
    echo "left running by this run (now stopped):" >&2
    for p in $left; do echo "  $p $({ tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null)" >&2; kill -TERM "$p" 2>/dev/null; done
    sleep 2
    for p in $left; do kill -KILL "$p" 2>/dev/null; done
    rc=1
  else
    echo "nothing this run started is still running" >&2
  fi
  exit "$rc"
}
trap finish EXIT
load "start"

# The whole-client runs are mostly a sleeping core: they run one after
# another beside the rest.
(for i in $(seq 1 "$REPS"); do
  "$B/bench_client" "$CORE_SECONDS" >"$OUT/client.$i.txt" 2>"$OUT/client.$i.err" || exit 1
done) &
client_pid=$!


gb() {  # gb <program> <name>: every repetition and the medians into $OUT/<name>.json
  load "$2 before"
  "$B/$1" --benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$OUT/$2.json" --benchmark_out_format=json >/dev/null 2>"$OUT/$2.err"
  load "$2 after"
}
echo "running digests..." >&2;    gb bench_digest digest
echo "running signatures..." >&2; gb bench_signature signature
echo "running unpacking..." >&2;  gb bench_unpack unpack
echo "running transfers..." >&2;  gb bench_net net
echo "running core starts..." >&2; gb bench_confine confine

echo "running unpacking memory..." >&2
load "unpack memory before"
"$B/bench_unpack_memory" "$REPS" >"$OUT/unpack_memory.txt" 2>"$OUT/unpack_memory.err" || true
load "unpack memory after"
echo "running the start-up benchmark 15 times..." >&2
load "start-up benchmark before"
"$B/bench_startup_value" 15 >"$OUT/startup_value.txt" 2>"$OUT/startup_value.err" || true
load "start-up benchmark after"

# Deletion: flush calls per deleted file counted under strace, and its time
# against a plain unlink in the same run.
echo "running deletion..." >&2
load "deletion before"
(cd "$OUT" && "$B/bench_delete" "$REPS") >"$OUT/deletion.txt" 2>"$OUT/deletion.err" || true
load "deletion after"

echo "running python3 pow..." >&2
python3 - >"$OUT/pow.txt" <<'PY'
import random, statistics, timeit
random.seed(1)
for bits in (1024, 2048):
    n = random.getrandbits(bits) | (1 << (bits - 1)) | 1
    s = random.randrange(n)
    runs = [min(timeit.repeat(lambda: pow(s, 65537, n), number=200, repeat=3)) / 200 for _ in range(5)]
    print(bits, statistics.median(runs) * 1e6)
PY

echo "counting instructions under callgrind..." >&2
for impl in vnx openssl; do
  valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.$impl" "$B/bench_digest_count" "$impl" 16 \
    >/dev/null 2>&1
done
callgrind_annotate --inclusive=yes "$OUT/callgrind.vnx" 2>/dev/null |
  awk '/v3HashUpdate\(HashContext\*, void const\*, unsigned long\) \[/ {gsub(",","",$1); if (!done) print $1; done=1}' >"$OUT/ir.vnx"
callgrind_annotate --inclusive=yes "$OUT/callgrind.openssl" 2>/dev/null |
  awk '/EVP_DigestUpdate \[/ {gsub(",","",$1); if (!done) print $1; done=1}' >"$OUT/ir.openssl"

if [ -x "$B/bench_server" ]; then
  echo "running the reference server..." >&2
  load "server before"
  # 1, 10, 50 and 200 simulated clients, each count run REPS times.
  rm -f "$OUT"/server.*.txt
  for pair in 1:1500 10:4000 50:8000 200:12000; do
    for i in $(seq 1 "$REPS"); do
      "$B/bench_server" "${pair%%:*}" "${pair#*:}" >"$OUT/server.${pair%%:*}.$i.txt" 2>>"$OUT/server.err" || true
    done
  done
  load "server after"
fi
if [ -x "$B/bench_server_raw" ]; then
  # The server alone under bare HTTP clients, 200 of them.
  echo "running the reference server under bare HTTP clients..." >&2
  load "server raw before"
  rm -f "$OUT"/server_raw.*.txt
  for i in $(seq 1 "$REPS"); do
    "$B/bench_server_raw" 200 4000 >"$OUT/server_raw.$i.txt" 2>>"$OUT/server_raw.err" || true
  done
  load "server raw after"
fi

# The real client against the reference server: its dead time between two
# units (untraced, then taken apart under strace), and its start-up.
if command -v strace >/dev/null 2>&1; then
  echo "running the dead time against the reference server..." >&2
  load "dead time before"
  python3 "$ROOT/bench/deadtime.py" "$BUILD" 8 >"$OUT/deadtime.txt" 2>"$OUT/deadtime.err" || true
  load "dead time after"
  echo "running start-up..." >&2
  python3 "$ROOT/bench/startup.py" "$BUILD" 15 >"$OUT/startup.txt" 2>"$OUT/startup.err" || true
  load "start-up after"
fi

echo "waiting for the whole-client run..." >&2
wait "$client_pid" || echo "a whole-client run failed: $(cat "$OUT"/client.*.err)" >&2

load "end"
python3 "$ROOT/bench/table.py" "$OUT"
