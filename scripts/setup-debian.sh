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
  fonts-arphic-uming fonts-noto-cjk
  clang-14 libclang-rt-14-dev
  libavahi-client-dev avahi-daemon avahi-utils dbus iproute2
  xvfb trayer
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
trap '[ "$own_policy" = 1 ] && rm -f "$policy"' EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
