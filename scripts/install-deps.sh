#!/usr/bin/env bash
# Installs the Debian 12 packages the relay needs to build, run and test (systemd-container,
# the node exporter, logrotate and the OpenMetrics parser for the tests of the service).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins libsqlite3-dev libbenchmark-dev
  libsystemd-dev systemd dpkg-dev man-db rsync
  systemd-container prometheus-node-exporter logrotate python3-prometheus-client
  fonts-nanum fonts-nanum-coding
  python3-fusepy strace
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
