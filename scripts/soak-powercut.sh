#!/usr/bin/env bash
# Power cuts against the relay: its whole working root on a FUSE file system that keeps only
# what was made durable (tests/powercut/powercut_fs.py), mixed traffic from the back office
# and the bank, and cuts aimed at start-up, the scan, just after a move to Sent, mid-send,
# mid-receive and during a receive-file write, with a plain SIGKILL now and then, in both
# entry models ("fsync of a file keeps its name", "only a folder fsync keeps a name").
#
#   scripts/soak-powercut.sh [BUILD_DIR] [CUTS] [campaign options]
#
# BUILD_DIR holds karvent and karvent-banksim (default: build); CUTS per model (default 100).
# Prints, per model: request records lost, extra copies sent, acknowledged messages lost,
# torn records, request files in neither Send nor Sent, unclean restarts. Exit status 0 when
# both models meet the goal. Needs root, /dev/fuse and python3-fusepy (install-deps.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
cuts=${2:-100}
shift $(( $# > 2 ? 2 : $# ))
exec /usr/bin/python3 "$here/tests/powercut/campaign.py" --build "$build" --cuts "$cuts" "$@"
