#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs on Debian 12 what the chat room needs for one purpose, and the
# packages named after it (what packaging or a container needs on top):
#
#   run    building and running the program (scripts/run.sh)
#   test   that, and building and running every test (scripts/test.sh)
#
# Only what is missing is installed. Run by a user, it asks sudo for the
# install alone; on a machine without sudo it says which command to run as
# root. apt's output goes to a log file, named when the install fails.
#
#   setup-debian.sh run|test [PACKAGE...]
#   setup-debian.sh --list run|test     prints the purpose's packages
set -euo pipefail
self=$(realpath "$0")

# Building the program and running it on a desktop. debian/control's
# Build-Depends and the packages' Depends agree with these (a test holds them
# to it).
readonly run_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev libxcb1-dev qt6-l10n-tools
  libavahi-client-dev libsqlite3-dev
  libqt6svg6 qt6-translations-l10n fonts-noto-cjk
)
# On top, for the tests: GoogleTest, the sanitizers and clang-format, the
# Chinese locale data and fonts the window tests render with, private D-Bus
# and Avahi daemons in network namespaces, the manual pages' checks, and an X
# server with a window manager and a tray for the tests of real screens.
readonly test_packages=(
  libgtest-dev libc-l10n fonts-arphic-uming fonts-noto-color-emoji
  clang-14 libclang-rt-14-dev clang-format-14
  avahi-daemon avahi-utils dbus iproute2
  groff-base man-db sqlite3
  xvfb openbox trayer
  at-spi2-core python3-pyatspi
)

fail() {
  echo "setup: $*" >&2
  exit 1
}

purpose_packages() {  # PURPOSE: its packages, one a line
  case $1 in
    run) printf '%s\n' "${run_packages[@]}" ;;
    test) printf '%s\n' "${run_packages[@]}" "${test_packages[@]}" ;;
    *) fail "unknown purpose '$1' (want run or test)" ;;
  esac
}

# As root, with apt's output on stdout and stderr (the caller's log): the
# packages named. Daemons in them (avahi-daemon, dbus) are for the tests,
# which start private ones of their own: an install must not start the
# machine's copies (on a machine without systemd that would fail the
# install). Debian's policy-rc.d hook says so for the length of the install.
install_as_root() {
  [ "$(id -u)" -eq 0 ] || fail "--install needs root"
  export DEBIAN_FRONTEND=noninteractive
  local policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    own_policy=1
  fi
  # Another apt or dpkg may be running (an unattended upgrade, a second
  # setup): wait for its locks instead of failing at once. Ten minutes covers
  # a large upgrade; past that something is stuck and an error says so.
  # apt-get install waits by itself (DPkg::Lock::Timeout); apt-get update
  # does not wait for the lists' lock, so it is tried again every few seconds.
  local -r lock_wait_seconds=600 lock_retry_seconds=5
  local update_log waited=0
  update_log=$(mktemp)
  # shellcheck disable=SC2064 # the paths are fixed now
  trap "[ $own_policy = 1 ] && rm -f '$policy'; rm -f '$update_log'" EXIT
  until apt-get update -qq 2>"$update_log"; do
    cat "$update_log"
    if ! grep -q 'Could not get lock' "$update_log" || [ "$waited" -ge "$lock_wait_seconds" ]; then
      echo "setup: apt-get update failed"
      exit 1
    fi
    echo "setup: waiting for another apt to finish (up to $lock_wait_seconds s)"
    sleep "$lock_retry_seconds"
    waited=$((waited + lock_retry_seconds))
  done
  cat "$update_log"
  apt-get -o DPkg::Lock::Timeout="$lock_wait_seconds" install -y --no-install-recommends "$@"
}

case ${1:-} in
  --install)
    shift
    install_as_root "$@"
    exit
    ;;
  --list)
    purpose_packages "${2:-}"
    exit
    ;;
  run | test) ;;
  *) fail "usage: setup-debian.sh run|test [PACKAGE...]" ;;
esac
mapfile -t packages < <(purpose_packages "$1")
shift
packages+=("$@")

# One query for all of them; a package dpkg does not know is missing too.
# shellcheck disable=SC2016 # dpkg-query fills in the fields
mapfile -t installed < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" \
  2>/dev/null | sed -n 's/^installed //p')
missing=()
for p in "${packages[@]}"; do
  printf '%s\n' "${installed[@]}" | grep -qxF -- "$p" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

count="${#missing[@]} package$([ ${#missing[@]} = 1 ] || echo s)"
as_root="apt-get install --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  how=()
elif command -v sudo >/dev/null; then
  how=(sudo --)
else
  fail "$count missing and there is no sudo; as root, run: $as_root"
fi
log=$(mktemp --tmpdir chatroom-setup.XXXXXX.log)
echo "setup: installing $count${how:+ through sudo}…"
# The log is written by this process, so that it is the caller's whoever
# installs; sudo asks for a password on the terminal, not in the log.
if ! "${how[@]}" bash "$self" --install "${missing[@]}" >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  fail "installing $count failed (apt's log: $log)${how:+; as root, run: $as_root}"
fi
rm -f "$log"
