#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; arguments
# go to ctest: `bash scripts/test.sh -L quick` runs the quick gate (no web
# engine, no sound server, no real-time wait), `-L slow` the real-time ones.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup-deps.sh"
build="${FG_BUILD_DIR:-$root/build}"
# FG_JOBS limits build and test jobs (default: every core).
jobs="${FG_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --parallel "$jobs"
cd "$build"
ctest --output-on-failure --parallel "$jobs" "$@"
