#!/usr/bin/env bash
# Installs what is missing, builds the app folder (build/Floop-Grip.app), lets the
# desktop hand zoderidez:// links to it, and starts it. Needs a desktop session.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup-deps.sh"
build="${FG_BUILD_DIR:-$root/build}"
# Configure only a new build folder: once configured, the build below reruns
# CMake by itself whenever a CMakeLists.txt changes.
if [ ! -f "$build/CMakeCache.txt" ] || [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
# FG_JOBS limits build jobs (default: every core).
cmake --build "$build" --parallel "${FG_JOBS:-$(nproc)}" --target app_folder
app="$build/Floop-Grip.app"

# Links of the app's own scheme open in the running app (or start it). A
# desktop that cannot be told so still gets the program.
bash "$root/scripts/register-links.sh" "$app/Floop-Grip" || true

exec "$app/Floop-Grip" "$@"
