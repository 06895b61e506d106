#!/usr/bin/env bash
# Lets the desktop hand zoderidez:// links to the program: writes its .desktop
# file into the user's applications folder, indexes that folder (what GIO and
# GNOME read, update-desktop-database from desktop-file-utils) and makes it the
# scheme's default handler (mimeapps.list, xdg-mime from xdg-utils, what
# xdg-open reads). Without both tools a link opened from the desktop finds no
# handler ("Operation not supported"), so their absence is an error here.
# Usage: register-links.sh <the program's executable>
set -euo pipefail
program="${1:?usage: register-links.sh <the program executable>}"
case "$program" in /*) ;; *) program="$(pwd)/$program" ;; esac
missing=()
command -v update-desktop-database >/dev/null 2>&1 || missing+=("update-desktop-database (desktop-file-utils)")
command -v xdg-mime >/dev/null 2>&1 || missing+=("xdg-mime (xdg-utils)")
if ((${#missing[@]})); then
  echo "[register-links] missing ${missing[*]}: zoderidez:// links will not open from the desktop;" \
       "bash scripts/setup-deps.sh installs them" >&2
  exit 1
fi

# xdg-open on a desktop it does not know (any but GNOME, KDE, Xfce, LXDE,
# ...) runs the Exec line's first word as it stands, quotes and all: a plain
# path goes unquoted. A path with other characters must be quoted (as the
# desktop entry format has it), which only those desktops' own openers read.
if [[ "$program" =~ ^[A-Za-z0-9/._+-]+$ ]]; then
  exec_line="${program} %u"
else
  quoted="${program//\\/\\\\}"
  quoted="${quoted//\"/\\\"}"
  quoted="${quoted//\$/\\\$}"
  quoted="${quoted//\`/\\\`}"
  quoted="${quoted//%/%%}"
  exec_line="\"${quoted}\" %u"
  echo "[register-links] '${program}' holds characters a desktop file must quote: xdg-open on a desktop it" \
       "does not know cannot start it; a build folder with a plain path can" >&2
fi
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
cat > "$apps/floop-grip.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Floop-Grip
Comment=Tray companion for FloopFloop
Exec=${exec_line}
Icon=$(dirname "$program")/resources/images/floopfish.svg
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/zoderidez;
DESKTOP
update-desktop-database "$apps"
xdg-mime default floop-grip.desktop x-scheme-handler/zoderidez
handler="$(xdg-mime query default x-scheme-handler/zoderidez)"
if [ "$handler" != "floop-grip.desktop" ]; then
  echo "[register-links] zoderidez:// links go to '${handler}', not to Floop-Grip" >&2
  exit 1
fi
