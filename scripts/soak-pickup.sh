#!/bin/bash
# Soak test of the request-file pick-up (not part of CI). Writer processes keep putting
# whole records into request files in Send, each in its own way, while the relay takes them
# and sends them to the bank simulator; at the end every record written is looked for at the
# simulator, and Sent must hold whole records only.
#
#   scripts/soak-pickup.sh [--build DIR] [--seconds N] [--mode lease|fallback]
#
#   slow:   a new file now and then, kept open while its records come one by one with pauses
#   pieces: one file name opened, appended to and closed again and again, each record in
#           several write()s, pauses shorter and longer than the settle time
#   other:  another user (nobody): appends records to its own file name
#   rename: writes a temporary name in Send, then renames it to a request name
#   cp, rsync: copies a finished file into Send with cp, and with rsync (temporary, rename)
#   early:  starts before the relay and keeps appending to one file for a few seconds after
# lease:    the relay runs as root (CAP_LEASE): every file is taken under a lease.
# fallback: the relay runs as root without CAP_LEASE and all writers as other users, so no
#           lease can be taken on any file.
# Needs root (setpriv), python3, rsync and a build with karvent and karvent-banksim.
# Prints: records written, at the simulator, lost, doubled, half-sent (goal: 0, 0, 0), and
# the records in Sent that are not whole or not written once (goal: 0).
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

cat > "$WORK/writer.py" <<'PY'
import os, sys, time, random, datetime
import subprocess
kind, send, log, seconds, spare = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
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
        time.sleep(random.uniform(0.1, 0.8))  # shorter and longer than the settle time
    elif kind in ("rename", "cp", "rsync"):
        name = "KE%s_%s_%05d.dat" % (today, kind, n)
        tmp = os.path.join(send if kind == "rename" else spare, "." + name + ".part")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        tokens = [b"%s-%06d" % (kind.encode(), n + i) for i in range(random.randint(1, 3))]
        os.write(fd, b"".join(record(t) for t in tokens))
        os.close(fd)
        if kind == "rename":
            os.rename(tmp, os.path.join(send, name))
        else:
            subprocess.run([kind, tmp, os.path.join(send, name)], check=True)
            os.unlink(tmp)
        for t in tokens:
            out.write(t.decode() + "\n")
        n += len(tokens)
        time.sleep(random.uniform(0.5, 2.0))
    elif kind == "early":
        # One file, a record every 50 ms, from before the relay's start to after it.
        fd = os.open(os.path.join(send, "KE%s_early.dat" % today), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        while time.time() < end:
            token = b"early-%06d" % n
            os.write(fd, record(token))
            out.write(token.decode() + "\n")
            n += 1
            time.sleep(0.05)
        os.close(fd)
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
KINDS="slow pieces other rename cp rsync early"
for k in $KINDS; do touch "$WORK/$k.log"; done
chmod 666 "$WORK"/*.log
mkdir -p "$WORK/spare" && chmod 777 "$WORK/spare"
as_user() { setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"; }
writer() {  # kind [seconds]: in the fallback every writer is another user than the relay's
    local user=0
    if [ "$MODE" = fallback ] || [ "$1" = other ]; then user=65533; fi
    if [ "$1" = other ]; then user=65534; fi
    as_user "$user" /usr/bin/python3 "$WORK/writer.py" "$1" "$ROOT/Send" "$WORK/$1.log" "${2:-$SECONDS_RUN}" "$WORK/spare" &
    WRITERS+=($!)
}
WRITERS=()

"$BANKSIM" serve --port "$BANK_PORT" --store "$WORK/bank" > "$WORK/bank.log" 2>&1 &
PIDS+=($!)
writer early 6      # already writing when the relay starts
sleep 1
if [ "$MODE" = fallback ]; then
    setpriv --bounding-set=-lease --inh-caps=-lease "$KARVENT" --headless --app-dir "$ROOT" > "$WORK/relay.out" 2>&1 &
else
    "$KARVENT" --headless --app-dir "$ROOT" > "$WORK/relay.out" 2>&1 &
fi
RELAY=$!
PIDS+=($RELAY)
for k in slow pieces other rename cp rsync; do writer $k; done
wait "${WRITERS[@]}"

# Let the relay take what is left and send its queue (one message per 100 ms at best); what
# was written into a file in Sent after it was taken is read at the sweeps after (every 4 s).
written=$(cat "$WORK"/*.log | grep -c . || true)
deadline=$((SECONDS + 60 + written / 5))
last=-1
stable=0
while [ $SECONDS -lt $deadline ]; do
    now=$(find "$WORK/bank" -name '*.msg' 2> /dev/null | wc -l)
    left=$(find "$ROOT/Send" -maxdepth 1 -type f -name 'KE*' | wc -l)
    if [ "$now" = "$last" ] && [ "$left" = 0 ]; then
        stable=$((stable + 1))
        [ $stable -ge 2 ] && break
    else
        stable=0
    fi
    last=$now
    sleep 8
done

python3 - "$WORK" "$ROOT/Sent" $KINDS <<'PY'
import os, sys, glob, collections
work, sent = sys.argv[1], sys.argv[2]
written = []
for name in sys.argv[3:]:
    written += [l.strip() for l in open(os.path.join(work, name + ".log")) if l.strip()]
def record(token):
    m = bytearray(b" " * 350)
    m[0:3] = b"DY2"
    m[120:120 + len(token)] = token
    for i in range(120 + len(token), 350):
        m[i] = 0x41 + (sum(token) + i) % 26
    return bytes(m)
def token_of(m):
    # The token is followed by letters; cut it at its own length.
    for n in range(8, 16):
        t = m[120:120 + n]
        if record(t) == m:
            return t.decode()
    return None
seen = collections.Counter()
half = 0
for path in glob.glob(os.path.join(work, "bank", "*.msg")):
    t = token_of(open(path, "rb").read())
    if t is None:
        half += 1
    else:
        seen[t] += 1
in_sent = collections.Counter()
torn = 0
for path in glob.glob(os.path.join(sent, "*")):
    data = open(path, "rb").read()
    torn += len(data) % 352 != 0
    for at in range(0, len(data) - 351, 352):
        t = token_of(data[at:at + 350])
        if t is None or data[at + 350:at + 352] != b"\r\n":
            torn += 1
        else:
            in_sent[t] += 1
ws = set(written)
lost = len([t for t in ws if seen[t] == 0])
doubled = sum(c - 1 for t, c in seen.items() if c > 1)
print("records written %d, at the simulator %d, lost %d, doubled %d, half-sent %d" %
      (len(written), sum(seen.values()) + half, lost, doubled, half))
sent_wrong = len([t for t in ws if in_sent[t] != 1]) + sum(c for t, c in in_sent.items() if t not in ws)
print("Sent: %d files, records not there once %d, torn %d" % (len(glob.glob(os.path.join(sent, "*"))), sent_wrong, torn))
by_kind = collections.Counter(t.split("-")[0] for t in written)
print("written by kind: " + ", ".join("%s %d" % kv for kv in sorted(by_kind.items())))
PY
grep -c "No Lease" "$ROOT/ZezOraded.log" | sed 's/^/main-log "No Lease" lines: /' || true
grep -c "Given Back" "$ROOT/ZezOraded.log" | sed 's/^/main-log "Given Back" lines: /' || true
grep -c "Late Write :" "$ROOT/ZezOraded.log" | sed 's/^/main-log "Late Write" lines: /' || true
echo "work folder: $WORK"
