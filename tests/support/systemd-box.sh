#!/usr/bin/env bash
# systemd-box.sh - a throw-away machine with systemd as its PID 1, for tests of the relay as
# a service: systemd-nspawn boots this machine's own root (/) in a container whose root is an
# overlay with a tmpfs on top, so nothing the tests do there (dpkg -i, users, units, the
# relay's roots) reaches the host, and all of it is gone at the end.
#
#   systemd-box.sh hold NAME [-b SRC:DST]... [-t SECS]
#       Boots the box NAME, prints "booted PID" (the box's PID 1 as this machine sees it)
#       once systemd runs, and keeps the box for as long as its standard input stays open:
#       at end of input (the test closed it, or died), SIGTERM or SIGINT, it halts the box
#       and removes everything it made. Exit 0 after a halt, 125 with one line
#       "systemd-box: cannot boot: WHY" when systemd cannot boot here.
#       -b SRC:DST  binds the folder SRC into the box at DST, read-write (no spaces); the
#                   box's /tmp is its own, so bind what it must see from the host's /tmp
#       -t SECS     how long the boot may take (60)
#   systemd-box.sh run NAME COMMAND [ARG...]
#       Runs COMMAND as root in the box NAME (in all its namespaces, with a clean
#       environment), with this script's standard input and output; exits with its code.
#
# The box boots basic.target: systemd-journald and the units the test starts, nothing of
# the host's own services. Its network is private (only lo), so its ports clash with nothing.
#
# What it needs: root with CAP_SYS_ADMIN in the initial namespaces; overlayfs and tmpfs;
# util-linux unshare and nsenter; systemd-nspawn (Debian's systemd-container); cgroups at
# /sys/fs/cgroup (v2, or v1 with a name=systemd hierarchy), writable. It needs no systemd
# running on this machine: the box is not registered with systemd-machined (--register=no)
# and stays in cgroups this script makes for it (sysd-box-NAME) and removes at the end.
# Nothing is left on the host but, while it runs, ${TMPDIR:-/tmp}/systemd-box/NAME.
{
set -euo pipefail

die() { echo "systemd-box: $*" >&2; exit 2; }
cannot() { echo "systemd-box: cannot boot: $*"; exit 125; }
usage() { sed -n '2,27p' "$0" >&2; exit 2; }

[ $# -ge 2 ] || usage
MODE=$1 NAME=$2
shift 2
[[ $NAME =~ ^[a-zA-Z0-9][a-zA-Z0-9-]{0,40}$ ]] || die "bad name $NAME"
W=${TMPDIR:-/tmp}/systemd-box/$NAME

if [ "$MODE" = run ]; then
  [ $# -gt 0 ] || usage
  LEADER=$(cat "$W/leader" 2>/dev/null) || die "no box $NAME"
  exec nsenter -t "$LEADER" -a -r -w env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb container=systemd-nspawn "$@"
fi
[ "$MODE" = hold ] || usage

TIMEOUT=60 BINDS=()
while getopts "b:t:" o; do
  case $o in
    b) BINDS+=("--bind=$OPTARG") ;;
    t) TIMEOUT=$OPTARG ;;
    *) usage ;;
  esac
done

[ "$(id -u)" -eq 0 ] || cannot "not root"
command -v systemd-nspawn >/dev/null || cannot "no systemd-nspawn (apt-get install systemd-container)"
command -v nsenter >/dev/null && command -v unshare >/dev/null || cannot "no nsenter or unshare (util-linux)"
[ -x /lib/systemd/systemd ] || cannot "no systemd in /"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
grep -qw overlay /proc/filesystems || cannot "no overlay file system in this kernel"
[ ! -e "$W" ] || die "$W exists (another box named $NAME?)"

# The cgroups the box lives in: one per hierarchy that systemd uses.
CGS=()
if [ "$(stat -fc %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ]; then
  CGS+=("/sys/fs/cgroup/sysd-box-$NAME")
else
  for h in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    mountpoint -q "$h" && CGS+=("$h/sysd-box-$NAME")
  done
fi
[ ${#CGS[@]} -gt 0 ] || cannot "no cgroup hierarchy for systemd under /sys/fs/cgroup"

mkdir -p "$W/layer" "$W/root"
NSPID="" LEADER=""
teardown() {
  local rc=$? i d p
  set +e
  rm -f "$W/leader"
  if [ -n "$NSPID" ] && kill -0 "$NSPID" 2>/dev/null; then
    # SIGTERM to systemd-nspawn: it asks the box's systemd for an orderly halt.
    kill -TERM "$NSPID"
    for i in $(seq 1 60); do kill -0 "$NSPID" 2>/dev/null || break; sleep 0.5; done
    if kill -0 "$NSPID" 2>/dev/null; then
      echo "systemd-box: no orderly halt within 30 s; killing the box" >&2
      # SIGKILL to the box's PID 1 ends every process of its PID namespace.
      [ -n "$LEADER" ] && kill -KILL "$LEADER" 2>/dev/null
      sleep 1
      kill -KILL "$NSPID" 2>/dev/null
      [ -s "$W/lockname" ] && rm -f "/run/systemd/nspawn/locks/$(cat "$W/lockname")"
    fi
    for i in $(seq 1 20); do kill -0 "$NSPID" 2>/dev/null || break; sleep 0.5; done
  fi
  # Anything still in the box's cgroups was started by it: end it by its PID.
  for d in "${CGS[@]}"; do
    [ -d "$d" ] || continue
    for p in $(find "$d" -name cgroup.procs -exec cat {} + 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  done
  sleep 0.2
  for d in "${CGS[@]}"; do [ -d "$d" ] && find "$d" -depth -type d -exec rmdir {} + 2>/dev/null; done
  # systemd-nspawn leaves its propagation folder when /run is not a tmpfs.
  rmdir "/run/systemd/nspawn/propagate/$NAME" 2>/dev/null
  # The mounts lived in a mount namespace of their own, gone with its last process.
  rm -rf --one-file-system "$W"
  exit $rc
}
trap teardown EXIT
trap 'exit 0' TERM INT HUP

cat >"$W/inner.sh" <<EOF
set -e
for d in ${CGS[*]}; do mkdir -p "\$d"; echo \$\$ > "\$d/cgroup.procs"; done
mount -t tmpfs -o mode=0755 box-layer "$W/layer"
mkdir "$W/layer/upper" "$W/layer/work"
mount -t overlay box-root -o "lowerdir=/,upperdir=$W/layer/upper,workdir=$W/layer/work" "$W/root"
stat -c 'inode-%d:%i' "$W/root" > "$W/lockname"
# A machine id of its own: its journal is separate from the host's.
systemd-id128 new > "$W/root/etc/machine-id"
echo "$NAME" > "$W/root/etc/hostname"
echo \$\$ > "$W/nspawn.pid"
exec systemd-nspawn --quiet -D "$W/root" -M "$NAME" --boot --register=no --keep-unit \\
  --link-journal=no --console=passive --private-network ${BINDS[*]+"${BINDS[*]}"} -- systemd.unit=basic.target
EOF
setsid unshare --mount --propagation private bash "$W/inner.sh" </dev/null >"$W/console.log" 2>&1 &
for i in $(seq 1 50); do [ -s "$W/nspawn.pid" ] && break; sleep 0.1; done
NSPID=$(cat "$W/nspawn.pid" 2>/dev/null || true)
[ -n "$NSPID" ] || cannot "systemd-nspawn did not start: $(tr '\n' ' ' <"$W/console.log" | cut -c1-300)"

# The box's PID 1: the child of systemd-nspawn whose PID in its own namespace is 1.
state="" deadline=$((SECONDS + TIMEOUT))
while [ $SECONDS -lt $deadline ]; do
  if ! kill -0 "$NSPID" 2>/dev/null; then
    NSPID=""
    cannot "systemd-nspawn ended: $(tr '\n' ' ' <"$W/console.log" | cut -c1-300)"
  fi
  if [ -z "$LEADER" ]; then
    for c in $(cat /proc/$NSPID/task/$NSPID/children 2>/dev/null); do
      grep -qP '^NSpid:\s+\d+\s+1$' /proc/$c/status 2>/dev/null && LEADER=$c
    done
  fi
  if [ -n "$LEADER" ]; then
    state=$(nsenter -t "$LEADER" -a -r -w systemctl is-system-running 2>/dev/null || true)
    case $state in running|degraded) break ;; esac
  fi
  sleep 0.2
done
case $state in
  running|degraded) ;;
  *) cannot "systemd did not finish booting within ${TIMEOUT}s (state '${state}')" ;;
esac
echo "$LEADER" >"$W/leader"
echo "booted $LEADER"
# Until the holder closes our input; in the background, so that SIGTERM ends the wait at once.
cat 0<&0 >/dev/null &
wait $! || true
exit 0
}
