#!/usr/bin/env bash
# The reference server on each store at several numbers of simulated
# clients: SQLite, PostgreSQL with one server and with two servers on one
# database (fsync on, as the database has it by default). Each
# repetition runs every store once, in turn, so that the figures of one
# line come from the same stretch of time; the machine's load is printed
# before and after each line. Prints one Markdown table: median and range
# of the units returned per second over the repetitions.
#
#   bash bench/server_stores.sh [build dir, default build] [clients...]
#   VNX_BENCH_REPS=5 (at least 5)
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
STORES=(sqlite postgres postgres2)
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

units_for() {  # enough units that a run lasts a while at that many clients
  if [ "$1" -le 1 ]; then echo 1000; elif [ "$1" -le 10 ]; then echo 3000; elif [ "$1" -le 200 ]; then echo 6000
  else echo 10000; fi
}

echo "| clients | SQLite units/s | PostgreSQL, 1 server | PostgreSQL, 2 servers | 2 servers / SQLite | load before / after |"
echo "|---|---|---|---|---|---|"
for n in "${COUNTS[@]}"; do
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  for ((i = 0; i < REPS; i++)); do
    for s in "${STORES[@]}"; do
      "$BENCH" "$n" "$(units_for "$n")" 16 4 "$s" >"$OUT/$s.$n.$i.txt" 2>>"$OUT/err.txt" || echo "run failed: $s $n $i" >&2
    done
  done
  after=$(cut -d' ' -f1-3 /proc/loadavg)
  python3 - "$OUT" "$n" "$REPS" "$before" "$after" <<'PY'
import statistics, sys
out, n, reps, before, after = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
def rates(store):
    values = []
    for i in range(reps):
        try:
            text = open(f"{out}/{store}.{n}.{i}.txt").read()
        except OSError:
            continue
        ok = "server_errors 0 " in text and "server_duplicates 0 " in text
        for line in text.splitlines():
            if line.startswith("server_units_per_second ") and ok:
                values.append(float(line.split()[1]))
    return values
cells, med = [], {}
for store in ("sqlite", "postgres", "postgres2"):
    v = rates(store)
    if not v:
        cells.append("failed")
        continue
    med[store] = statistics.median(v)
    cells.append(f"{med[store]:,.0f} ({min(v):,.0f}..{max(v):,.0f}, {len(v)} runs)")
ratio = f"{med['postgres2'] / med['sqlite']:.2f}" if "sqlite" in med and "postgres2" in med else "-"
print(f"| {int(n):,} | " + " | ".join(cells) + f" | {ratio} | {before} / {after} |")
PY
done
if [ -s "$OUT/err.txt" ]; then echo; echo "stderr of the runs:"; sort "$OUT/err.txt" | uniq -c | head -20; fi
