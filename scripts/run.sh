#!/usr/bin/env bash
# Installs what is missing, builds the relay, prepares a working root and starts it.
# Until a bank address is set in Data/Server.dat, the bundled bank simulator stands in
# for the bank on loopback, so a request file dropped into Send can be seen travelling.
#
#   KARVENT_ROOT   working root (default: ./work in this checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=${KARVENT_ROOT:-$PWD/work}

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)"

mkdir -p "$ROOT"/Send "$ROOT"/Sent "$ROOT"/Recv "$ROOT"/Response "$ROOT"/Data
if [ ! -f "$ROOT/Data/Config.dat" ]; then
  # Loopback ports: the relay sends to 19105 and listens for the bank on 19106.
  build/karvent config --app-dir "$ROOT" --send-port 19105 --recv-port 19106 --pacing 400 >/dev/null
fi
send_port=$(od -An -t d4 -N 4 "$ROOT/Data/Config.dat" | tr -d ' ')

sim_pid=""
first=""
if [ -s "$ROOT/Data/Server.dat" ]; then
  first=$(head -c 1 "$ROOT/Data/Server.dat" | od -An -t u1 | tr -d ' ')
fi
if [ -z "$first" ] || [ "$first" -le 32 ]; then
  echo "No bank address in $ROOT/Data/Server.dat: the bank simulator listens on 127.0.0.1:$send_port"
  echo "(messages it receives are kept in $ROOT/banksim)."
  mkdir -p "$ROOT/banksim"
  build/karvent-banksim serve --port "$send_port" --store "$ROOT/banksim" &
  sim_pid=$!
  trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true' EXIT
fi

echo "Working root: $ROOT  (drop request files into $ROOT/Send)"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  build/karvent --app-dir "$ROOT"
else
  echo "No display: running headless; Ctrl+C ends the relay."
  build/karvent --headless --app-dir "$ROOT"
fi
