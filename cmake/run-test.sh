#!/usr/bin/env bash
# Runs one test executable with a fresh temporary HOME and XDG folders.
# Usage: run-test.sh <label> <executable> [args...]
# The whole script sits in one block that bash reads before it runs any of it:
# a checkout that changes this file while tests run cannot change their wrappers.
{
set -u
label="$1"; shift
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
    xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; rc=$? ;;
  *)
    "$@"; rc=$? ;;
esac
rm -rf "$root" 2>/dev/null
exit $rc
}
