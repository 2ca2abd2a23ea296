#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command beside a private Avahi daemon, so that tests of LAN discovery
# talk to a real daemon without touching (or being confused by) the machine's
# own one: a new network namespace with one veth pair, a new mount namespace
# with fresh tmpfs over /run/dbus and /run/avahi-daemon, a system bus of its
# own and avahi-daemon on it. Everything ends with the namespaces. The daemon
# uses two links, as a machine on a wired and a wireless network does, so that
# every service is seen twice, once on each.
#
#   with-avahi.sh COMMAND [ARGS...]
#
# The command sees CHAT_AVAHI_CONF (the daemon's config, for restarting it with
# `avahi-daemon --no-drop-root --no-chroot -D -f "$CHAT_AVAHI_CONF"`),
# CHAT_AVAHI_ADDRESS (the IPv4 address of the first link, which has the lower
# interface index) and CHAT_AVAHI_SECOND_ADDRESS (that of the second). Needs
# root.
# Exits non-zero, saying what failed, when anything cannot be started.
set -euo pipefail

NS_NAME=with-avahi
NS_INSIDE=CHAT_AVAHI_INSIDE
NS_WHY="network and mount namespaces"
NS_TOOLS=(unshare ip mount dbus-daemon dbus-send avahi-daemon)
# shellcheck source=../../testsupport/namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testsupport/namespaces.sh" "$0" "$@"

# Inside the new namespaces from here on.
readonly address=192.0.2.1   # TEST-NET-1: never routed, and this link leads nowhere
readonly peer_address=192.0.2.2
readonly second_address=198.51.100.1   # TEST-NET-2, the second link
readonly second_peer_address=198.51.100.2
readonly conf=/run/avahi-daemon/chat-test.conf
# Avahi starts in well under a second here; 10 s leaves room for a loaded CI
# machine running many tests at once.
readonly start_wait_tenths=100

mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs chat-test /run/dbus || fail "cannot mount a tmpfs over /run/dbus"
mount -t tmpfs chat-test /run/avahi-daemon || fail "cannot mount a tmpfs over /run/avahi-daemon"

ip link set lo up || fail "cannot bring lo up"
ip link add v0 type veth peer name v1 || fail "cannot create the veth pair v0/v1"
ip link set v0 up multicast on || fail "cannot bring v0 up"
ip link set v1 up multicast on || fail "cannot bring v1 up"
ip addr add "$address/24" dev v0 || fail "cannot give v0 $address"
ip addr add "$peer_address/24" dev v1 || fail "cannot give v1 $peer_address"
ip link add v2 type veth peer name v3 || fail "cannot create the veth pair v2/v3"
ip link set v2 up multicast on || fail "cannot bring v2 up"
ip link set v3 up multicast on || fail "cannot bring v3 up"
ip addr add "$second_address/24" dev v2 || fail "cannot give v2 $second_address"
ip addr add "$second_peer_address/24" dev v3 || fail "cannot give v3 $second_peer_address"

# Two interfaces, IPv4 only: every service is seen twice, at two addresses.
cat >"$conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=v0,v2
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF

dbus_pid=$(dbus-daemon --system --fork --nopidfile --print-pid) \
  || fail "cannot start a system bus (dbus-daemon --system)"
# Nothing started here outlives the command: the daemons would keep the
# namespace alive. A daemon ends within a few tenths of a second; 5 s is plenty.
readonly stop_wait_tenths=50
cleanup() {
  local avahi_pid
  avahi_pid=$(cat /run/avahi-daemon/pid 2>/dev/null || true)
  for pid in $avahi_pid $dbus_pid; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq "$stop_wait_tenths"); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
}
trap cleanup EXIT

avahi-daemon --no-drop-root --no-chroot -D -f "$conf" \
  || fail "cannot start avahi-daemon (see the system log or run it with --debug)"

# Up means the daemon has its host name and answers: state 2 is "running".
up=0
for _ in $(seq "$start_wait_tenths"); do
  if dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
      org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
    up=1
    break
  fi
  sleep 0.1
done
[ "$up" = 1 ] || fail "avahi-daemon did not reach the running state in $((start_wait_tenths / 10)) s"

export CHAT_AVAHI_CONF="$conf" CHAT_AVAHI_ADDRESS="$address" CHAT_AVAHI_SECOND_ADDRESS="$second_address"
status=0
"$@" || status=$?
exit "$status"
