#!/usr/bin/env bash
# Builds everything and runs every benchmark in bench/ (they are not tests).
# Each runs on the same two cores, FG_BENCH_CPUS ("0,1" by default): the
# GUI-stall and library benchmarks under taskset, the others told the cores
# as their usage takes them. The machine's load is printed before each. Exits
# non-zero when a benchmark failed or missed a goal.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FG_BUILD_DIR:-$root/build}"
# A test build leaves the benchmarks out: this one turns them on.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFG_BENCHMARKS=ON
cmake --build "$build" --parallel "${FG_JOBS:-$(nproc)}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
cpus="${FG_BENCH_CPUS:-0,1}"
export FG_BENCH_CPUS="$cpus"
status=0
while IFS= read -r bench; do
  name="$(basename "$bench")"
  echo "== $name (load: $(cat /proc/loadavg))"
  case "$name" in
    bench_call_link_panel|bench_app_call_link|bench_call_recording_start|bench_call_record_press|bench_quickfloop_post|bench_recording_handover|\
    bench_library|bench_library_view|bench_debug_export)
      taskset -c "$cpus" "$bench" || status=1 ;;
    bench_startup|bench_video_assembly)
      "$bench" "$cpus" || status=1 ;;
    bench_speech)
      "$bench" 10,30,60 "$cpus" || status=1 ;;
    bench_call_recorder)
      "$bench" 60 --cores "$cpus" || status=1 ;;
    *)
      "$bench" || status=1 ;;
  esac
done < <(find "$build/bench" -type f -name 'bench_*' -perm -u+x | sort)
exit $status
