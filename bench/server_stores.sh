#!/usr/bin/env bash
# The reference server on each store at several numbers of simulated
# clients: SQLite, PostgreSQL with one server and with two servers on one
# database (fsync on, as the database has it by default). Each
# repetition runs every store once, in turn, so that the figures of one
# line come from the same stretch of time; the machine's load is printed
# before and after each line. Prints one Markdown table: median and range
# of the units returned per second over the repetitions, and the CPU time
# the servers and the database took per unit. With a reference
# build (VNX_BENCH_REFERENCE: the build directory of an earlier server and
# its bench_server), each run of a store is followed by the same run on the
# reference, and a second table gives the reference's figures and the
# ratio of the two, run by run.
#
#   bash bench/server_stores.sh [build dir, default build] [clients...]
#   VNX_BENCH_REPS=5 (at least 5)   VNX_BENCH_REFERENCE=<build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(1 10 50 200 1000)
REPS=${VNX_BENCH_REPS:-5}
[ "$REPS" -ge 5 ] || REPS=5
BENCH=$BUILD/bench/bench_server
[ -x "$BENCH" ] || { echo "no $BENCH: build the bench_server target" >&2; exit 1; }
REFERENCE=${VNX_BENCH_REFERENCE:-}
BUILDS=(new)
if [ -n "$REFERENCE" ]; then
  [ -x "$REFERENCE/bench/bench_server" ] || { echo "no $REFERENCE/bench/bench_server" >&2; exit 1; }
  BUILDS=(new ref)
fi
STORES=(sqlite postgres postgres2)
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

units_for() {  # enough units that a run lasts a while at that many clients
  if [ "$1" -le 1 ]; then echo 1000; elif [ "$1" -le 10 ]; then echo 3000; elif [ "$1" -le 200 ]; then echo 6000
  else echo 10000; fi
}

for n in "${COUNTS[@]}"; do
  echo "$(cut -d' ' -f1-3 /proc/loadavg)" >"$OUT/load.before.$n"
  for ((i = 0; i < REPS; i++)); do
    for s in "${STORES[@]}"; do
      for b in "${BUILDS[@]}"; do
        program=$BENCH
        [ "$b" = ref ] && program=$REFERENCE/bench/bench_server
        "$program" "$n" "$(units_for "$n")" 16 4 "$s" >"$OUT/$b.$s.$n.$i.txt" 2>"$OUT/$b.$s.$n.$i.err" ||
          { echo "run failed: $b $s $n $i: $(head -c 300 "$OUT/$b.$s.$n.$i.err" | tr '\n' ' ')" >&2; }
        cat "$OUT/$b.$s.$n.$i.err" >>"$OUT/err.txt"
      done
    done
  done
  echo "$(cut -d' ' -f1-3 /proc/loadavg)" >"$OUT/load.after.$n"
done

python3 - "$OUT" "$REPS" "${BUILDS[*]}" "${COUNTS[@]}" <<'PY'
import statistics, sys
out, reps, builds, counts = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), sys.argv[4:]
STORES = ("sqlite", "postgres", "postgres2")

def rate(build, store, n, i):
    """Units per second of one clean run, None for a run that failed."""
    try:
        text = open(f"{out}/{build}.{store}.{n}.{i}.txt").read()
    except OSError:
        return None
    if "server_errors 0 " not in text or "server_duplicates 0 " not in text:
        return None
    for line in text.splitlines():
        if line.startswith("server_units_per_second "):
            return float(line.split()[1])
    return None

def figure(build, store, n, i, name):
    """A figure of one clean run's output ("server_cpu_per_unit" ...), None when absent."""
    if rate(build, store, n, i) is None:
        return None
    for line in open(f"{out}/{build}.{store}.{n}.{i}.txt").read().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None

def cell(values):
    return f"{statistics.median(values):,.0f} ({min(values):,.0f}..{max(values):,.0f}, {len(values)} runs)"

def load(n):
    return open(f"{out}/load.before.{n}").read().strip() + " / " + open(f"{out}/load.after.{n}").read().strip()

for build in builds:
    if len(builds) > 1:
        print("\nThis build:\n" if build == "new" else "\nThe reference, each run just after this build's:\n")
    print("| clients | SQLite units/s | PostgreSQL, 1 server | PostgreSQL, 2 servers | 2 servers / SQLite "
          "| 2 servers / 1 server | load before / after |")
    print("|---|---|---|---|---|---|---|")
    for n in counts:
        cells, med = [], {}
        for store in STORES:
            v = [r for r in (rate(build, store, n, i) for i in range(reps)) if r is not None]
            if v:
                med[store] = statistics.median(v)
            cells.append(cell(v) if v else "failed")
        ratio = lambda a, b: f"{med[a] / med[b]:.2f}" if a in med and b in med else "-"
        print(f"| {int(n):,} | " + " | ".join(cells) +
              f" | {ratio('postgres2', 'sqlite')} | {ratio('postgres2', 'postgres')} | {load(n)} |")
print("\nCPU time per unit returned, server processes / database processes, in microseconds (median of the runs):\n")
print("| clients | build | SQLite | PostgreSQL, 1 server | PostgreSQL, 2 servers |")
print("|---|---|---|---|---|")
for n in counts:
    for build in builds:
        cells = []
        for store in STORES:
            parts = []
            for name in ("server_cpu_per_unit", "server_database_cpu_per_unit"):
                v = [f for f in (figure(build, store, n, i, name) for i in range(reps)) if f is not None]
                if v:
                    parts.append(f"{statistics.median(v):,.0f}")
            cells.append(" / ".join(parts) if parts else "-")
        print(f"| {int(n):,} | {'this' if build == 'new' else 'reference'} | " + " | ".join(cells) + " |")
if len(builds) > 1:
    print("\nThis build against the reference, run by run (median and range of the ratios):\n")
    print("| clients | SQLite | PostgreSQL, 1 server | PostgreSQL, 2 servers |")
    print("|---|---|---|---|")
    for n in counts:
        cells = []
        for store in STORES:
            pairs = [(rate("new", store, n, i), rate("ref", store, n, i)) for i in range(reps)]
            r = [a / b for a, b in pairs if a is not None and b is not None]
            cells.append(f"{statistics.median(r):.2f}x ({min(r):.2f}..{max(r):.2f})" if r else "-")
        print(f"| {int(n):,} | " + " | ".join(cells) + " |")
PY
if [ -s "$OUT/err.txt" ]; then echo; echo "stderr of the runs:"; sort "$OUT/err.txt" | uniq -c | head -20; fi
