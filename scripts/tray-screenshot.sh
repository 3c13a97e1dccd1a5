#!/usr/bin/env bash
# Pictures of the desktop relay as a user sees it: the real program under a virtual X
# server with a system tray (Debian's trayer), its tray icon right-clicked so the menu is
# open, and then the status window opened from that menu.
#
#   scripts/tray-screenshot.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds the karvent binary (default: build); the pictures tray-menu.png and
# tray-status-window.png go to OUT_DIR (default: BUILD_DIR). Installs what it needs with
# apt-get when it is missing (as root, or through sudo).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
out=${2:-$build}
mkdir -p "$out"
bin=$build/karvent
[[ -x $bin ]] || { echo "no $bin: build it first" >&2; exit 1; }

packages=(xvfb trayer xdotool imagemagick x11-apps x11-utils fonts-nanum fonts-nanum-coding)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) == 0 ]] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  if ((status)); then
    for log in "$work"/*.log; do [[ -s $log ]] && { echo "--- $log" >&2; cat "$log" >&2; }; done
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local secs=$1; shift
  for ((i = 0; i < secs * 10; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "timed out waiting for: $*" >&2
  return 1
}

# A working root with valid settings; ports well away from common services.
root=$work/root
mkdir -p "$root"
base=$((20000 + RANDOM % 20000))
"$bin" config --app-dir "$root" --send-port "$base" --recv-port $((base + 1)) >/dev/null

# A free display number, chosen by the server itself.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/display"
export DISPLAY=:$(head -1 "$work/display")
wait_for 10 xdpyinfo

trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
  --transparent false --tint 0xd0d0d0 >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for 10 xdotool search --classname trayer

QT_QPA_PLATFORM=xcb "$bin" --app-dir "$root" >"$work/karvent.log" 2>&1 &
relay=$!
pids+=($relay)
wait_for 20 grep -q "Server IP Address" "$root/ZezOraded.log"

# The icon is the relay's only mapped window while the status window is hidden (trayer
# embeds it in its panel). Right-click its middle.
wait_for 20 xdotool search --onlyvisible --classname karvent
icon=$(xdotool search --onlyvisible --classname karvent | head -1)
sleep 1
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
sleep 1
import -window root "$out/tray-menu.png"

# "상태보기", the first item: the window opens and the icon loses its menu.
xdotool key Down Return
sleep 1.5
import -window root "$out/tray-status-window.png"

kill -TERM "$relay"
wait "$relay" || true
echo "wrote $out/tray-menu.png and $out/tray-status-window.png"
