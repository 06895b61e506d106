#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs them once with LeakSanitizer, then prints per test the memory
# errors, "runtime error" lines and leak reports it found. Too slow for CI.
# Leaks are judged with scripts/lsan.supp; tst_camera runs on its own with
# scripts/lsan-camera.supp added, whose suppression would hide leaks of the
# program's own code in other tests.
# FG_SANITIZE_DIR: the build folder (default: build-sanitize beside build).
# FG_SANITIZE_TESTS: a regular expression of test names to build and run in
# place of the unit tests, of any label (for example '^tst_(call|page)').
# FG_JOBS: build and test jobs (default 3). Arguments go to ctest.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FG_SANITIZE_DIR:-$root/build-sanitize}"
jobs="${FG_JOBS:-3}"
sanitizers="-fsanitize=address,undefined"
# Frame pointers give the allocation stacks of leak reports their callers.
flags="$sanitizers -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="${CXXFLAGS:-} $flags" -DCMAKE_C_FLAGS="${CFLAGS:-} $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" \
    -DCMAKE_MODULE_LINKER_FLAGS="$sanitizers" >/dev/null || exit 1
# Which tests: the unit tests, or those FG_SANITIZE_TESTS names.
if [ -n "${FG_SANITIZE_TESTS:-}" ]; then
    select=(-R "$FG_SANITIZE_TESTS")
else
    select=(-L unit)
fi
targets=$(cd "$build" && ctest -N "${select[@]}" | awk '/Test +#/ {print $3}')
[ -n "$targets" ] || { echo "no test matches ${select[*]}" >&2; exit 1; }
# Tests that are scripts rather than programs of their own have no target.
buildable=$(cmake --build "$build" --target help | awk -F: '{print $1}')
wanted=$(comm -12 <(tr ' ' '\n' <<<"$targets" | sort) <(sort <<<"$buildable"))
cmake --build "$build" --parallel "$jobs" --target $wanted || exit 1

log="$build/sanitize-log"
rm -rf "$log"
mkdir -p "$log"
cat "$root/scripts/lsan.supp" "$root/scripts/lsan-camera.supp" >"$log/camera.supp" || exit 1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1"
cd "$build"

# Runs the selected tests whose names match the regular expression $1 with the
# suppression file $2; ctest's output goes to $log/ctest-$3.out.
run() {
    LSAN_OPTIONS="suppressions=$2:print_suppressions=0" \
        ctest "${select[@]}" --parallel "$jobs" --test-output-size-passed 50000000 --test-output-size-failed 50000000 \
        "${args[@]}" -R "$1" >"$log/ctest-$3.out" 2>&1
    local status=$?
    # ctest's own log holds every test's whole output after a line naming it.
    awk -v dir="$log" '
        /^[0-9]+\/[0-9]+ Testing: / { name = $3; next }
        name != "" { print > (dir "/" name ".txt") }
    ' "$build/Testing/Temporary/LastTest.log"
    return $status
}
args=("$@")
# The arguments' own selection, split by name; the -R given last wins.
selected=$(ctest -N "${select[@]}" "${args[@]}" | awk '/Test +#/ {print $3}')
others=$(grep -vx tst_camera <<<"$selected" | paste -sd '|')
rc=0
if [ -n "$others" ]; then
    run "^($others)\$" "$root/scripts/lsan.supp" all || rc=$?
fi
if grep -qx tst_camera <<<"$selected"; then
    run '^tst_camera$' "$log/camera.supp" camera || rc=$?
fi
printf '%-34s %8s %14s %6s\n' test memory "runtime error" leaks
bad=0
for f in "$log"/*.txt; do
    [ -e "$f" ] || continue
    t=$(basename "$f" .txt)
    m=$(grep -c 'ERROR: AddressSanitizer' "$f")
    u=$(grep -c 'runtime error:' "$f")
    l=$(grep -c 'leak of' "$f")
    printf '%-34s %8s %14s %6s\n' "$t" "$m" "$u" "$l"
    [ "$m$u$l" = 000 ] || bad=1
done
for out in "$log"/ctest-*.out; do
    [ -e "$out" ] && sed -n '/% tests passed/,$p' "$out"
done
echo "Each test's output: $log"
[ "$bad" = 0 ] && exit $rc
exit 1
