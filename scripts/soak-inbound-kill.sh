#!/usr/bin/env bash
# Kills the relay with SIGKILL at random moments while it files large pushes, restarts it,
# and checks that every acknowledged message is in its receive file exactly once, whole.
#
#   scripts/soak-inbound-kill.sh [BUILD_DIR] [ROUNDS] [COUNT]
#
# BUILD_DIR holds karvent and karvent-banksim (default: build). Each round pushes COUNT
# messages (default 3000) and kills the relay 0-59 ms after the last "1111", which lands
# inside the flush most of the time. Exit status 0 when nothing was lost, doubled or cut.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${2:-10}
count=${3:-3000}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
send_port=$(port)
recv_port=$(port)
"$build/karvent" config --app-dir "$root" --send-port "$send_port" --recv-port "$recv_port" >/dev/null

start() {
  KARVENT_JOURNAL_SYNC=on "$build/karvent" --headless --app-dir "$root" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$recv_port") 2>/dev/null && return
    sleep 0.05
  done
  echo "the relay did not listen" >&2
  exit 2
}

pushed=0
for _ in $(seq "$rounds"); do
  start
  # Sequence numbers go on from round to round, so every message is unique.
  out=$("$build/karvent-banksim" push --port "$recv_port" --type 0810100 --seq $((pushed + 1)) --count "$count" --quiet)
  acked=$(sed -n 's/.*: \([0-9]*\) acknowledged.*/\1/p' <<<"$out")
  pushed=$((pushed + acked))
  sleep "$(printf '0.%03d' $((RANDOM % 60)))"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
done
# The last start files whatever the kills left.
start
sleep 4
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true

restored=$(grep -ac "Recv Journal Restore" "$root/ZezOraded.log" || true)
completed=$(grep -ac "Recv File Record Completed" "$root/ZezOraded.log" || true)
python3 - "$pushed" "$restored" "$completed" "$root"/Recv/KER*.dat <<'PY'
import collections, sys
pushed, restored, completed = (int(x) for x in sys.argv[1:4])
data = b"".join(open(p, "rb").read() for p in sys.argv[4:])
records = [data[i:i + 352] for i in range(0, len(data), 352)]
counts = collections.Counter(records)
doubled = sum(n - 1 for n in counts.values() if n > 1)
cut = sum(1 for r in records if len(r) != 352 or not r.endswith(b"\r\n"))
print(f"acknowledged {pushed}, filed {len(records)}, doubled {doubled}, cut {cut}; "
      f"restarts with messages left {restored}, records completed after a kill {completed}")
sys.exit(0 if len(records) == pushed and doubled == 0 and cut == 0 else 1)
PY
