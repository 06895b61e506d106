#!/usr/bin/env bash
# Shows that tst_placing_logic (or tst_page_placing, the same faults through
# the real call page) catches the placing faults the pages once had: each is
# put back into a copy of resources/page-recording.js (or an old one is taken
# whole), the test runs on it and must fail. Run from anywhere:
#   bash tests/Calls/Web/PageSound/placing-faults.sh build/tests/Calls/Web/PageSound/tst_placing_logic
#   bash tests/Calls/Web/PageSound/placing-faults.sh build/tests/Calls/Web/PageSound/tst_page_placing
# Says each fault and the test's verdict on it; fails where a fault passes.
set -u
test_binary=$(realpath "${1:?the tst_placing_logic or tst_page_placing binary}")
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
page="$source_dir/resources/page-recording.js"
on_page=false
[ "$(basename "$test_binary")" = tst_page_placing ] && on_page=true

# An older page has take() only: its pieces give their floats, not PCM text.
# The real page takes it as it was.
with_floats() {
  if $on_page; then
    cat
  else
    sed -e 's/data: pcmBase64(parts, frames)/parts: parts, frames: frames/' \
        -e 's/take: take,/take: take, takeSound: take,/'
  fi
}

# Replaces the text of $2 (exact, once) by $3 in the file $1; fails where it
# is not there (the page changed: the fault needs saying anew).
swap() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
path, old, new = sys.argv[1:]
text = open(path).read()
if text.count(old) != 1:
    sys.exit("not found once: " + old)
open(path, "w").write(text.replace(old, new))
PY
}

declare -A said
faults=()
add() { faults+=("$1"); }

# A late delivery taken for a hole: the page as it was before it watched the
# large buffers' arrival over seconds.
git -C "$source_dir" show e283020:resources/page-recording.js | with_floats > "$work/late-as-hole.js" && add late-as-hole

# Silence laid before the sound the engine still held from before a hole.
# Only the logic test sees it: the real page's test lets each hole of the
# small buffers move their two late ones (20 ms), which is all this moves.
if ! $on_page; then
  cp "$page" "$work/silence-first.js"
  swap "$work/silence-first.js" "      rec.owed = jump;" "      rec.owed = jump;
      layOwed(rec);" && add silence-first
fi

# A hole found after its sound was handed over goes in after that sound, not
# where it was.
cp "$page" "$work/hole-moved.js"
swap "$work/hole-moved.js" "    if (at < rec.at) {
      rec.holes.push([at, frames]);
      rec.at += frames;
      return;
    }" "    if (at < rec.at) at = rec.at;" && add hole-moved

# The page whose microphone's silence right before the stop was never laid,
# whose holes of a second or more moved the sound before them in their
# buffer, and whose first quiet moment of a buffer put a hole before a beep.
# Only the logic test sees it: the real page's timeline has no hole in its
# last 25 s, and its sound is no beeps a hole could be put before.
if ! $on_page; then
  git -C "$source_dir" show c6093ba:resources/page-recording.js | with_floats > "$work/stop-hole-dropped.js" && add stop-hole-dropped
fi

status=0
run() {
  if $on_page; then
    # The page reads its script from the resources folder it is given.
    mkdir "$work/resources-$1"
    cp -r "$source_dir/resources/." "$work/resources-$1/"
    cp "$work/$1.js" "$work/resources-$1/page-recording.js"
    FG_SOURCE_DIR="$source_dir" FG_RESOURCES_DIR="$work/resources-$1" \
      bash "$source_dir/cmake/run-test.sh" webengine "$test_binary" 2>&1
  else
    FG_SOURCE_DIR="$source_dir" FG_PAGE_RECORDING="$work/$1.js" "$test_binary" 2>&1
  fi
}

for fault in "${faults[@]}"; do
  out=$(run "$fault")
  rc=$?
  verdict=$(printf '%s\n' "$out" | grep -E '^(PASS|FAIL!)' | grep -v -E 'initTestCase|cleanupTestCase' |
            sed -E 's/^(PASS|FAIL!) *: TestP[A-Za-z]*::/\1 /; s/ *'"'"'failed.isEmpty\(\)'"'"' returned FALSE. \(/: /; s/; the first are said above\)\)$/)/' |
            { if $on_page; then cut -c1-300; else cat; fi; })
  if [ "$rc" -eq 0 ]; then
    echo "$fault: NOT CAUGHT"
    status=1
  else
    echo "$fault: caught"
  fi
  printf '%s\n' "$verdict" | sed 's/^/  /'
done
exit "$status"
