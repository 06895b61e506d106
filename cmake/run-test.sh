#!/usr/bin/env bash
# Runs one test executable with a fresh temporary HOME and XDG folders.
# Usage: run-test.sh <label> <executable> [args...]
# FG_TEST_TIMEOUT (seconds, optional): past it the test and everything it
# started are ended here, with the grace below, before ctest's own time-out
# kills whatever still hangs below this script.
# The whole script sits in one block that bash reads before it runs any of it:
# a checkout that changes this file while tests run cannot change their wrappers.
{
set -u
label="$1"; shift
# What the test left running gets SIGTERM, and SIGKILL this many seconds later.
grace=5
root="$(mktemp -d "${TMPDIR:-/tmp}/fg-test.XXXXXX")"
chmod 700 "$root"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
       XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" TMPDIR="$root/tmp"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
case "$label" in
  x11|webengine)
    unset QT_QPA_PLATFORM
    export QT_QPA_PLATFORM=xcb
    set -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@" ;;
esac

# Whether process group $1 still has a member that runs. Members that have
# ended but wait for their reaper (init, once their parent went) do not count.
group_runs() {
  kill -0 -- "-$1" 2>/dev/null || return 1
  command -v ps >/dev/null || return 0
  ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

# Ends the test's process group: whatever is still in it (the test, or what it
# left behind: renderers, private X and sound servers, helpers, possibly
# reparented to init once their parent went) gets SIGTERM, then SIGKILL.
end_group() {
  local group="$1"
  [ "$group" -gt 1 ] 2>/dev/null || return 0
  group_runs "$group" || return 0
  if command -v ps >/dev/null; then
    ps -e -o pid=,pgid=,stat=,args= |
      awk -v g="$group" '$2 == g && $3 !~ /^Z/ { $2 = $3 = ""; print "run-test.sh: ending", $0 }' >&2
  fi
  kill -TERM -- "-$group" 2>/dev/null
  # By the clock: on a loaded machine each short sleep takes far longer.
  local until=$((SECONDS + grace)) checked=$SECONDS
  while ((SECONDS < until)); do
    kill -0 -- "-$group" 2>/dev/null || return 0
    # Once a second, whether only members waiting for their reaper are left.
    if ((SECONDS != checked)); then
      checked=$SECONDS
      group_runs "$group" || return 0
    fi
    sleep 0.1
  done
  kill -KILL -- "-$group" 2>/dev/null
  return 0
}

# The test leads a session, and so a process group, of its own: what it starts
# stays in that group even once the test has gone. A background job of this
# non-interactive shell never leads a group, so setsid makes the session in
# place and the job's pid is the group's id.
setsid "$@" &
group=$!

# A watcher, reading a pipe whose only writer is this script, ends the group
# when the test runs past FG_TEST_TIMEOUT (leaving a mark for this script) and
# when the pipe ends without "done": this script went, even killed outright,
# without ending the group itself.
watch_group() {
  trap '' INT TERM HUP
  local line="" status
  if [ -n "${FG_TEST_TIMEOUT:-}" ]; then
    read -r -t "$FG_TEST_TIMEOUT" line
  else
    read -r line
  fi
  status=$?
  if [ "$status" -gt 128 ]; then
    echo "run-test.sh: the test ran past ${FG_TEST_TIMEOUT} s; it and what it started are ended" >&2
    : > "$root/timed-out"
    end_group "$1"
  elif [ "$line" != done ]; then
    end_group "$1"
  fi
}
exec {guard}> >(watch_group "$group")

finish() {
  local rc="$1"
  end_group "$group"
  [ -e "$root/timed-out" ] && rc=124
  rm -rf "$root" 2>/dev/null
  # A watcher already gone must not end this script before its exit status.
  trap '' PIPE
  echo done 2>/dev/null >&"$guard"
  exec {guard}>&-
  exit "$rc"
}
trap 'finish 143' TERM
trap 'finish 130' INT
trap 'finish 129' HUP

wait "$group"
finish "$?"
}
