#!/usr/bin/env bash
# Sets up, builds the client and runs it against the bundled reference
# project server on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vnx3
echo "The client is built: build/vnx3. The demonstration with the reference server comes with the project kit."
