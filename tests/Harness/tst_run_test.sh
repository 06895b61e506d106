#!/usr/bin/env bash
# cmake/run-test.sh leaves nothing of a test running, however the test or the
# script ends: a fake test starts a child that ignores SIGTERM and writes its
# pid here; after the script has returned (or been killed) that child is gone.
set -u
wrapper="${FG_SOURCE_DIR:?}/cmake/run-test.sh"
dir="$(mktemp -d "${TMPDIR:-/tmp}/run-test.XXXXXX")"
failures=0
started=()

cat > "$dir/fake-test.sh" <<'FAKE'
#!/usr/bin/env bash
# $1: what the test does once its child runs: "exit N" or "hang".
( trap '' TERM; exec sleep 600 ) &
echo "$!" > "$FAKE_DIR/child.pid"
echo "$TMPDIR" > "$FAKE_DIR/tmpdir"
case "$1" in
  exit) exit "$2" ;;
  hang) while :; do sleep 1; done ;;
esac
FAKE

# Whether process $1 has ended (a zombie waiting for its reaper counts).
gone() {
  [ -r "/proc/$1/stat" ] || return 0
  local rest
  rest="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null)" || return 0
  [ "${rest%% *}" = Z ]
}

# Waits up to $2 seconds for condition command $1.
within() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  eval "$1"
}

fail() { echo "FAIL: $case_name: $*"; failures=$((failures + 1)); }

# Runs the fake test through the wrapper in the background; sets $wrapper_pid.
start() {
  rm -f "$dir/child.pid" "$dir/tmpdir" "$dir/out"
  # TMPDIR: the wrapper makes the test's folder in ours, which goes at the end.
  FAKE_DIR="$dir" TMPDIR="$dir" bash "$wrapper" unit bash "$dir/fake-test.sh" "$@" > "$dir/out" 2>&1 &
  wrapper_pid=$!
  started+=("$wrapper_pid")
  within '[ -s "$dir/child.pid" ]' 30 || { fail "the fake test never started its child"; return 1; }
  child="$(cat "$dir/child.pid")"
  started+=("$child")
}

# case name | how the test ends | the exit status the wrapper must give
cases=(
  "the test exits, leaving its child|exit|3"
  "the wrapper is sent SIGTERM|term|143"
  "the wrapper is killed outright|kill|"
  "the wrapper's time-out fires|timeout|124"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case_name how want <<< "$row"
  before=$failures
  unset FG_TEST_TIMEOUT
  case "$how" in
    exit) start exit 3 || continue ;;
    timeout) export FG_TEST_TIMEOUT=2; start hang || continue ;;
    *) start hang || continue ;;
  esac
  gone "$child" && { fail "the child was not running"; continue; }
  case "$how" in
    term) [ "$wrapper_pid" -gt 1 ] && kill -TERM "$wrapper_pid" ;;
    kill) [ "$wrapper_pid" -gt 1 ] && kill -KILL "$wrapper_pid" ;;
  esac
  # Bounds for a loaded machine; the grace between SIGTERM and SIGKILL is 5 s.
  if ! within 'gone "$wrapper_pid"' 60; then
    fail "the wrapper did not return"
    kill -KILL "$wrapper_pid" 2>/dev/null
  fi
  wait "$wrapper_pid"
  rc=$?
  [ -z "$want" ] || [ "$rc" = "$want" ] || fail "the wrapper's exit status was $rc, not $want"
  within 'gone "$child"' 30 || fail "the test's child $child still runs"
  # Killed outright, the wrapper cannot remove the test's folder (under ours).
  if [ "$how" != kill ]; then
    tmp="$(cat "$dir/tmpdir" 2>/dev/null)"
    [ -n "$tmp" ] && [ ! -e "$tmp" ] || fail "the test's folder $tmp was left"
  fi
  if [ "$how" = timeout ]; then
    grep -q "ran past 2 s" "$dir/out" || fail "the time-out was not reported: $(cat "$dir/out")"
  fi
  [ "$failures" = "$before" ] && echo "ok: $case_name (status $rc)"
done

# Nothing of this test's own is left running, even when a case failed.
for p in "${started[@]}"; do
  [ "$p" -gt 1 ] && ! gone "$p" && kill -KILL "$p" 2>/dev/null
done
rm -rf "$dir"
[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all passed"
