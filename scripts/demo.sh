#!/usr/bin/env bash
# Runs the whole project on this machine: builds the client and the project
# kit, creates a fresh project with the reference server on loopback, signs
# the sample core into a core bundle, adds a few work units, and runs the
# client against it until every unit has come back. Everything lives in a
# temporary directory that is removed at the end (kept with KEEP=1).
#
# It installs only what the demo needs (scripts/setup.sh demo: the compiler,
# CMake, the libraries the programs link, sqlite3 and python3) and builds
# without the tests, in a tree of its own.
#
# Usage: scripts/demo.sh [units]     (default 3 units)
# Environment: BUILD_DIR (default build-demo/), JOBS (build jobs, default all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
units=${1:-3}
case $units in ''|*[!0-9]*) echo "usage: scripts/demo.sh [number of units]" >&2; exit 2;; esac
build=${BUILD_DIR:-$root/build-demo}
jobs=${JOBS:-$(nproc)}

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Installing what the demo needs (nothing when it is all there)"
bash scripts/setup.sh demo

say "Configuring and building in $build"
# No tests and no benchmarks: their libraries are not installed for the demo.
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNX_TESTS=OFF -DVNX_BENCHMARKS=OFF)
cmake -S . -B "$build" "${options[@]}" >/dev/null
# A build embeds the public half of its core signing key. Without a key of
# its own, the build generates a development pair in $build/corekey/. A build
# that was given a key (VNX_CORE_KEY) without its private half here is left
# as it is: the demo then uses a tree of its own, with a pair made by the
# signing tool and the client built to trust its public half.
if [ ! -s "$build/corekey/private.pem" ]; then
  echo "$build embeds a supplied core key without its private half; the demo builds in $build-own-key."
  cmake --build "$build" -j "$jobs" --target vnxsign >/dev/null
  sign=$build/tools/vnxsign
  build=$build-own-key
  if [ ! -s "$build/corekey/demo.pem" ]; then
    mkdir -p "$build/corekey"
    rm -f "$build/corekey/demo.key"
    "$sign" keygen "$build/corekey/demo.pem" "$build/corekey/demo.key" --name demokey
  fi
  cmake -S . -B "$build" "${options[@]}" -DVNX_CORE_KEY="$build/corekey/demo.key" >/dev/null
  private_key=$build/corekey/demo.pem
  public_key=$build/corekey/demo.key
else
  private_key=$build/corekey/private.pem
  public_key=$build/corekey/public.key
fi
cmake --build "$build" -j "$jobs" --target vnx3 vnxserver vnxsign samplecore

work=$(mktemp -d "${TMPDIR:-/tmp}/vnxdemo.XXXXXX")
server_pid=""
client_pid=""
tail_pid=""
cleanup() {
  # Stop what this script started, by process id, on every way out.
  [ -n "$tail_pid" ] && kill -TERM "$tail_pid" 2>/dev/null && wait "$tail_pid" 2>/dev/null || true
  [ -n "$client_pid" ] && kill -TERM "$client_pid" 2>/dev/null && wait "$client_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "Kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# An interrupt (Ctrl-C) or a stop ends the script through cleanup: the
# background jobs of a script ignore SIGINT, so none would end by itself.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

say "Signing the sample core into a core bundle"
core=1
"$build/tools/vnxsign" bundle "$private_key" "$public_key" \
  "$build/tools/samplecore" "$work/Core_$core.vnx"

say "Creating a project with $units work units"
"$build/tools/vnxserver" init "$work/project"
"$build/tools/vnxserver" add-core "$work/project" "$core" "$work/Core_$core.vnx"
"$build/tools/vnxserver" add-units "$work/project" "$units" --bodies 96 --steps 3000 --frames 10

ports=$(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks: s.close()')
read -r assign_port assign2_port work_port <<<"$ports"

say "Starting the reference server on 127.0.0.1 (ports $assign_port, $assign2_port, $work_port)"
"$build/tools/vnxserver" run "$work/project" --listen 127.0.0.1 --assign-port "$assign_port" \
  --assign2-port "$assign2_port" --work-port "$work_port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'vnxserver: ready' "$work/server.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; echo "The server did not start." >&2; exit 1; }
  sleep 0.1
done
cat "$work/server.log"

say "Preparing a client directory with client.cfg pointing at the server"
mkdir -p "$work/client"
cat >"$work/client/client.cfg" <<EOF
[settings]
username=demo
team=0
asknet=no
machineid=1
[http]
active=no
[clienttype]
type=0
[servers]
assign1host=127.0.0.1
assign1port=$assign_port
assign2host=127.0.0.1
assign2port=$assign2_port
EOF
cat "$work/client/client.cfg"

say "Running the client until all $units units are back (its log follows)"
(cd "$work/client" && exec "$build/vnx3" -verbosity 3 </dev/null >"$work/client/console.txt" 2>&1) &
client_pid=$!
tail -n +1 -F "$work/client/console.txt" 2>/dev/null &
tail_pid=$!
returned=0
deadline=$((SECONDS + 600))
while [ "$SECONDS" -lt "$deadline" ]; do
  returned=$(sqlite3 "$work/project/project.db" "SELECT COUNT(*) FROM results" 2>/dev/null || echo 0)
  [ "$returned" -ge "$units" ] && break
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 1
done
sleep 1
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
tail_pid=""

if [ "$returned" -ge "$units" ]; then
  echo "All $units units are back. The client now asks for more work, which this project no longer has,"
  echo "and waits to retry (the \"Getwork\" lines above); that is where the demo stops it."
fi
say "Stopping the client with SIGTERM"
kill -TERM "$client_pid" 2>/dev/null || true
wait "$client_pid" 2>/dev/null && status=0 || status=$?
client_pid=""
echo "The client ended with status $status."

say "What the server received"
"$build/tools/vnxserver" report "$work/project"

kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""

if [ "$returned" -ge "$units" ]; then
  say "Done: $returned of $units units were computed by the sample core and returned."
else
  say "Only $returned of $units units came back; see the log above."
  exit 1
fi
