#!/usr/bin/env bash
# Fuzzes the recording's readers of bytes from outside with libFuzzer:
#   scripts/fuzz.sh [target...] [-- libFuzzer options]
# Targets: join (the call film's join in place), recovery (what a cut-off
# call leaves, settled at the next start), page_sound (the sound a page hands
# over). Default: all three, 1,000,000 runs each. Built with clang, address
# and undefined-behaviour checks, in build-fuzz/ (set FG_FUZZ_BUILD to move
# it). Each target starts from its kept inputs in tests/fuzz/corpus/<target>/
# (read only) and grows a working corpus in the build folder; a crash stops
# it and leaves crash-* there: copy the input into tests/fuzz/corpus/<target>/
# so the regression test (tst_fuzz_corpus) feeds it on every run.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${FG_FUZZ_BUILD:-$source_dir/build-fuzz}
targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
options=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(join recovery page_sound)
[ ${#options[@]} -gt 0 ] || options=(-runs=1000000)

command -v clang++ >/dev/null || { echo "[fuzz] clang++ is needed (Debian: clang, libclang-rt-14-dev)" >&2; exit 1; }
mkdir -p "$build/obj"

sources=(
  tests/fuzz/FuzzEntries.cpp
  Floop-Grip/Recording/Mp4Boxes.cpp
  Floop-Grip/Recording/RecordingCommit.cpp
  Floop-Grip/Recording/RecordingOutcome.cpp
  Floop-Grip/Recording/RoomSoundMark.cpp
  Floop-Grip/Recording/WavHeader.cpp
  Floop-Grip/Calls/Recording/FragmentedFilm.cpp
  Floop-Grip/Calls/Recording/RegularFile.cpp
  Floop-Grip/Calls/Recording/PageWav.cpp
  Floop-Grip/Calls/Recording/PageSoundWriter.cpp
  Floop-Grip/Core/AvAudioFifo.cpp
  Floop-Grip/Core/AvCodecContext.cpp
  Floop-Grip/Core/AvFrame.cpp
  Floop-Grip/Core/AvOutput.cpp
  Floop-Grip/Core/AvResampler.cpp
  Platform/Log.cpp
  Floop-Grip/Core/RecordingScanner.cpp
  Floop-Grip/Core/RecordingRecovery.cpp
  Floop-Grip/Core/FolderEntries.cpp
  Floop-Grip/Core/Recording.cpp
  Floop-Grip/Core/AvInput.cpp
  Floop-Grip/Core/AvPacket.cpp
  Floop-Grip/Core/AvError.cpp
  Platform/PositionalIo.cpp
  Platform/PrivateDir.cpp
  Platform/AtomicFile.cpp
  Platform/Text.cpp
)
includes=(-I"$source_dir/tests/fuzz" -I"$source_dir/Floop-Grip/Recording" -I"$source_dir/Floop-Grip/Calls/Recording"
  -I"$source_dir/Floop-Grip/Core" -I"$source_dir/Platform")
packages=(Qt6Core libavformat libavcodec libavutil libswresample)
flags=(-std=c++20 -O1 -g -fPIC -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined $(pkg-config --cflags "${packages[@]}"))

# The sound writer's signals, through Qt's meta-object compiler.
moc=$(pkg-config --variable=libexecdir Qt6Core)/moc
mkdir -p "$build/moc"
if [ ! -e "$build/moc/moc_PageSoundWriter.cpp" ] \
    || [ "$source_dir/Floop-Grip/Calls/Recording/PageSoundWriter.h" -nt "$build/moc/moc_PageSoundWriter.cpp" ]; then
  "$moc" "$source_dir/Floop-Grip/Calls/Recording/PageSoundWriter.h" -o "$build/moc/moc_PageSoundWriter.cpp"
fi
sources+=("$build/moc/moc_PageSoundWriter.cpp")

objects=()
for src in "${sources[@]}"; do
  path=$src
  [[ $path = /* ]] || path=$source_dir/$src
  obj="$build/obj/$(basename "$src").o"
  if [ ! -e "$obj" ] || [ "$path" -nt "$obj" ]; then
    echo "[fuzz] compiling $src"
    clang++ "${flags[@]}" "${includes[@]}" -c "$path" -o "$obj"
  fi
  objects+=("$obj")
done

for target in "${targets[@]}"; do
  exe="$build/fuzz_$target"
  clang++ "${flags[@]}" -fsanitize=fuzzer "${includes[@]}" "$source_dir/tests/fuzz/fuzz_$target.cpp" "${objects[@]}" \
    $(pkg-config --libs "${packages[@]}") -o "$exe"
  work="$build/corpus/$target"
  mkdir -p "$work" "$build/crashes/$target"
  echo "[fuzz] $target: ${options[*]}"
  # Outside its own folder a target writes nothing: QTemporaryDir under TMPDIR.
  tmp=$(mktemp -d)
  TMPDIR=$tmp "$exe" "${options[@]}" -rss_limit_mb=2048 -artifact_prefix="$build/crashes/$target/" \
    "$work" "$source_dir/tests/fuzz/corpus/$target"
  rm -rf "$tmp"
done
