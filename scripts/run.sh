#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the program and starts it.
# Usage: scripts/run.sh [quorvel arguments]. Without a board: QUORVEL_VIRTUAL_DLPC900=1 scripts/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/bootstrap.sh

build=${QUORVEL_BUILD_DIR:-build}
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target quorvel
exec "$build/quorvel" "$@"
