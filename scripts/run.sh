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

# Links of the app's own scheme open in the running app (or start it).
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
exec_path="${app}/Floop-Grip"
cat > "$apps/floop-grip.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Floop-Grip
Comment=Tray companion for FloopFloop
Exec="${exec_path}" %u
Icon=${app}/resources/images/floopfish.svg
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/zoderidez;
DESKTOP
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default floop-grip.desktop x-scheme-handler/zoderidez >/dev/null 2>&1 || true
fi

exec "$app/Floop-Grip" "$@"
