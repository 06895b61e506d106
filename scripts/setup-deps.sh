#!/usr/bin/env bash
# Installs every Debian 12 package the build, the program and the tests need.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # Qt 6 and coroutines
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-httpserver-dev
  qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev qt6-multimedia-dev qt6-svg-dev
  qt6-image-formats-plugins qt6-wayland libqt6svg6 qt6-declarative-dev
  qcoro-qt6-dev libgl-dev libxkbcommon-dev
  # native libraries
  libssl-dev libqrencode-dev
  # the font configuration, read early at start beside the application's own set-up
  libfontconfig-dev
  # HTTP transport (at-most-once sends, total deadlines, fast streamed uploads)
  libcurl4-openssl-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  # pocketsphinx_continuous: the reference the speech benchmark measures against
  pocketsphinx
  libx11-dev libxi-dev libxtst-dev libevdev-dev
  # the web engine's idle start reads the X server's idle time (MIT-SCREEN-SAVER)
  libxss-dev
  # the window recorder reads pictures through memory shared with the X server
  libxcb-shm0-dev
  # ... and from the window's own pixmap (Composite), not the screen, where other windows may lie over it
  libxcb-composite0-dev
  # before the web engine starts, the call pages ask the sound server (libpulse) about its microphone
  libpulse-dev
  # runtime helpers and the tools tests drive
  ffmpeg
  xvfb xauth dbus dbus-x11 fonts-noto-color-emoji fonts-dejavu-core
  pulseaudio pulseaudio-utils espeak-ng sox
  # the headless GNOME compositor (with its rootless Xwayland) the wayland tests run the windows in
  mutter xwayland
  # a window manager on the X server, under which the tests stack the program's alerts and panels
  openbox
  # the PipeWire daemon GNOME runs beside the program, and the GStreamer plugin that finds it
  pipewire gstreamer1.0-pipewire
  # zoderidez:// links opened from the desktop: scripts/register-links.sh makes the program the scheme's
  # handler (xdg-mime, read by xdg-open) and indexes its desktop file (update-desktop-database, read by gio)
  xdg-utils desktop-file-utils
  # update archives (unzip extracts .zip updates; zip builds them in tests)
  unzip zip
  # agent tool downloads: the FFmpeg static build is a .tar.xz
  xz-utils
)

missing=()
# Node.js may come from another packaging with its own npm; only add Debian's when none is present.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "[setup-deps] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "[setup-deps] all packages present"
fi
