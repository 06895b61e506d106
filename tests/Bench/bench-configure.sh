#!/usr/bin/env bash
# Configures the tree with its benchmarks in a folder of its own and asks the
# build tool what building them would run (nothing is built).
# Usage: bench-configure.sh <source folder> <cmake> <ninja>
set -euo pipefail
source_dir="$1"
cmake="$2"
ninja="$3"
build="$(mktemp -d "${TMPDIR:-/tmp}/bench-configure.XXXXXX")"
trap 'rm -rf -- "$build"' EXIT
if ! "$cmake" -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFG_BENCHMARKS=ON \
     > "$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  echo "[BenchConfigure] the benchmarks do not configure"
  exit 1
fi
# What building them would run: the link of each benchmark program.
programs=$("$ninja" -C "$build" -t commands benchmarks | grep -cE -- '-o bench/[^ ]*bench_[a-z_]+ ' || true)
if [ "$programs" -eq 0 ]; then
  echo "[BenchConfigure] the benchmarks target builds no benchmark"
  exit 1
fi
echo "[BenchConfigure] $programs benchmarks configure"
