#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building, running and testing the chat room needs on Debian 12,
# and the packages named as arguments (what packaging needs on top). Runs
# apt-get only when a package is missing; needs root for that.
#
#   setup-debian.sh [PACKAGE...]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev qt6-l10n-tools qt6-translations-l10n
  libqt6svg6
  libgtest-dev libc-l10n
  fonts-arphic-uming fonts-noto-cjk fonts-noto-color-emoji
  clang-14 libclang-rt-14-dev clang-format-14
  libavahi-client-dev avahi-daemon avahi-utils dbus iproute2
  groff-base libsqlite3-dev
  libxcb1-dev xvfb openbox trayer
  at-spi2-core python3-pyatspi
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run as root (or sudo) to install them" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Daemons in these packages (avahi-daemon, dbus) are for the tests, which start
# private ones of their own: an install must not start the machine's copies
# (on a machine without systemd that would fail the install). Debian's
# policy-rc.d hook says so for the length of the install only.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod +x "$policy"
  own_policy=1
fi
# Another apt or dpkg may be running (an unattended upgrade, a second setup):
# wait for its locks instead of failing at once. Ten minutes covers a large
# upgrade; past that something is stuck and an error says so.
# apt-get install waits by itself (DPkg::Lock::Timeout); apt-get update does
# not wait for the lists' lock, so it is tried again every few seconds.
readonly lock_wait_seconds=600 lock_retry_seconds=5
update_log=$(mktemp)
trap '[ "$own_policy" = 1 ] && rm -f "$policy"; rm -f "$update_log"' EXIT
waited=0
until apt-get update -qq 2>"$update_log"; do
  if ! grep -q 'Could not get lock' "$update_log" || [ "$waited" -ge "$lock_wait_seconds" ]; then
    cat "$update_log" >&2
    echo "setup: apt-get update failed" >&2
    exit 1
  fi
  [ "$waited" -gt 0 ] || echo "setup: waiting for another apt to finish (up to $lock_wait_seconds s)"
  sleep "$lock_retry_seconds"
  waited=$((waited + lock_retry_seconds))
done
cat "$update_log" >&2
apt-get -o DPkg::Lock::Timeout="$lock_wait_seconds" install -y -qq --no-install-recommends "${missing[@]}"
