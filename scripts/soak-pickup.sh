#!/bin/bash
# Soak test of the request-file pick-up (not part of CI). Three writer processes keep
# appending whole records to request files in Send while the relay scans and sends them to
# the bank simulator; at the end every record written is looked for at the simulator.
#
#   scripts/soak-pickup.sh [--build DIR] [--seconds N] [--mode lease|fallback]
#
#   writer 1: slow: a new file now and then, its records one by one with pauses
#   writer 2: one file name appended to again and again, each record in several write()s
#   writer 3: another user (nobody): appends records to its own file name
# lease:    the relay runs as root (CAP_LEASE): every file is taken under a lease.
# fallback: the relay runs as root without CAP_LEASE and all writers as other users, so no
#           lease can be taken on any file.
# Needs root (setpriv), python3 and a build with karvent and karvent-banksim.
# Prints: records written, at the simulator, lost, doubled, half-sent (goal: 0, 0, 0).
set -euo pipefail

BUILD=build
SECONDS_RUN=120
MODE=lease
while [ $# -gt 0 ]; do
    case "$1" in
        --build) BUILD=$2; shift 2 ;;
        --seconds) SECONDS_RUN=$2; shift 2 ;;
        --mode) MODE=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" = 0 ] || { echo "run as root (writers of another user need setpriv)" >&2; exit 2; }
KARVENT=$(realpath "$BUILD/karvent")
BANKSIM=$(realpath "$BUILD/karvent-banksim")

WORK=$(mktemp -d /tmp/karvent-soak.XXXXXX)
ROOT=$WORK/root
chmod 755 "$WORK"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
BANK_PORT=$(free_port)
RECV_PORT=$(free_port)
"$KARVENT" config --app-dir "$ROOT" --send-port "$BANK_PORT" --recv-port "$RECV_PORT" --pacing 100 > /dev/null
chmod 755 "$ROOT"
chmod 777 "$ROOT/Send"

PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
    wait 2> /dev/null || true
}
trap cleanup EXIT

"$BANKSIM" serve --port "$BANK_PORT" --store "$WORK/bank" > "$WORK/bank.log" 2>&1 &
PIDS+=($!)
if [ "$MODE" = fallback ]; then
    setpriv --bounding-set=-lease --inh-caps=-lease "$KARVENT" --headless --app-dir "$ROOT" > "$WORK/relay.out" 2>&1 &
else
    "$KARVENT" --headless --app-dir "$ROOT" > "$WORK/relay.out" 2>&1 &
fi
RELAY=$!
PIDS+=($RELAY)
sleep 1

cat > "$WORK/writer.py" <<'PY'
import os, sys, time, random, datetime
kind, send, log, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
today = datetime.date.today().strftime("%Y%m%d")

def record(token):
    # A 350-byte message (header blanks, type, the token in the body) and CR LF.
    m = bytearray(b" " * 350)
    m[0:3] = b"DY2"
    m[120:120 + len(token)] = token
    for i in range(120 + len(token), 350):
        m[i] = 0x41 + (sum(token) + i) % 26
    return bytes(m) + b"\r\n"

out = open(log, "a", buffering=1)
end = time.time() + seconds
n = 0
random.seed(kind)
while time.time() < end:
    if kind == "slow":
        path = os.path.join(send, "KE%s_slow_%05d.dat" % (today, n))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        for _ in range(3):
            token = b"slow-%06d" % n
            os.write(fd, record(token))
            out.write(token.decode() + "\n")
            n += 1
            time.sleep(0.3)
        os.close(fd)
        time.sleep(random.uniform(0.2, 1.0))
    elif kind == "pieces":
        path = os.path.join(send, "KE%s_pieces.dat" % today)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        for _ in range(random.randint(1, 3)):
            token = b"pieces-%06d" % n
            r = record(token)
            # One record in three writes: a reader in between sees part of it.
            for a, b in ((0, 100), (100, 250), (250, 352)):
                os.write(fd, r[a:b])
                time.sleep(random.uniform(0, 0.02))
            out.write(token.decode() + "\n")
            n += 1
        os.close(fd)
        time.sleep(random.uniform(0.05, 0.4))
    else:
        path = os.path.join(send, "KE%s_other.dat" % today)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        token = b"other-%06d" % n
        os.write(fd, record(token))
        os.close(fd)
        out.write(token.decode() + "\n")
        n += 1
        time.sleep(random.uniform(0.05, 0.5))
PY
chmod 644 "$WORK/writer.py"
touch "$WORK/slow.log" "$WORK/pieces.log" "$WORK/other.log"
chmod 666 "$WORK"/*.log
as_user() { setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"; }
if [ "$MODE" = fallback ]; then
    as_user 65533 /usr/bin/python3 "$WORK/writer.py" slow "$ROOT/Send" "$WORK/slow.log" "$SECONDS_RUN" &
    W1=$!
    as_user 65533 /usr/bin/python3 "$WORK/writer.py" pieces "$ROOT/Send" "$WORK/pieces.log" "$SECONDS_RUN" &
    W2=$!
else
    /usr/bin/python3 "$WORK/writer.py" slow "$ROOT/Send" "$WORK/slow.log" "$SECONDS_RUN" &
    W1=$!
    /usr/bin/python3 "$WORK/writer.py" pieces "$ROOT/Send" "$WORK/pieces.log" "$SECONDS_RUN" &
    W2=$!
fi
as_user 65534 /usr/bin/python3 "$WORK/writer.py" other "$ROOT/Send" "$WORK/other.log" "$SECONDS_RUN" &
W3=$!
wait $W1 $W2 $W3

# Let the relay take what is left and send its queue (one message per 100 ms at best).
written=$(cat "$WORK"/slow.log "$WORK"/pieces.log "$WORK"/other.log | wc -l)
deadline=$((SECONDS + 60 + written / 5))
last=-1
while [ $SECONDS -lt $deadline ]; do
    now=$(find "$WORK/bank" -name '*.msg' 2> /dev/null | wc -l)
    left=$(find "$ROOT/Send" -maxdepth 1 -type f | wc -l)
    if [ "$now" = "$last" ] && [ "$left" = 0 ]; then break; fi
    last=$now
    sleep 8
done

python3 - "$WORK" <<'PY'
import os, sys, glob, collections
work = sys.argv[1]
written = []
for name in ("slow", "pieces", "other"):
    written += [l.strip() for l in open(os.path.join(work, name + ".log")) if l.strip()]
def record(token):
    m = bytearray(b" " * 350)
    m[0:3] = b"DY2"
    m[120:120 + len(token)] = token
    for i in range(120 + len(token), 350):
        m[i] = 0x41 + (sum(token) + i) % 26
    return bytes(m)
seen = collections.Counter()
half = 0
for path in glob.glob(os.path.join(work, "bank", "*.msg")):
    m = open(path, "rb").read()
    token = m[120:140].split(b" ")[0].rstrip(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ")
    # The token is followed by letters; cut it at its own length.
    for n in (10, 11, 12, 13):
        t = m[120:120 + n]
        if record(t) == m:
            seen[t.decode()] += 1
            break
    else:
        half += 1
ws = set(written)
lost = len([t for t in ws if seen[t] == 0])
doubled = sum(c - 1 for t, c in seen.items() if c > 1)
print("records written %d, at the simulator %d, lost %d, doubled %d, half-sent %d" %
      (len(written), sum(seen.values()) + half, lost, doubled, half))
PY
grep -c "No Lease" "$ROOT/ZezOraded.log" | sed 's/^/main-log "No Lease" lines: /' || true
grep -c "Given Back" "$ROOT/ZezOraded.log" | sed 's/^/main-log "Given Back" lines: /' || true
echo "work folder: $WORK"
