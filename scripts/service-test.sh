#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The two packages in dist/ as an administrator meets them: installed in a
# clean Debian 12 booted with systemd (systemd-nspawn, a network namespace of
# its own), then enabled, used, reconfigured, crashed, misconfigured, upgraded,
# removed and purged, each step checked from inside the container and talking
# only to addresses inside it. Needs root; run it after scripts/package.sh.
#
#   service-test.sh
#
# The clean root is made once by debootstrap from the machine's own apt source
# and kept under $CACHE (default /var/cache/chatroom-service-test) for later
# runs; each run boots a copy. Exits non-zero, saying why, when a check fails
# or when the container cannot be made or booted: it never passes without
# having booted.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=service-test
# shellcheck source=scripts/container.sh
source scripts/container.sh

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, systemd-nspawn, cgroups); run as root"
bash scripts/setup-debian.sh test debootstrap systemd-container dpkg-dev

dist=${DIST_DIR:-dist}
# Most checks wait for something that takes well under a second (a socket
# that listens, a line in the journal); RestartSec=5 makes a restart take 5.
readonly wait_seconds=30
# Five tries 5 s apart fail in about 25 s; room for a loaded machine.
readonly failed_wait_seconds=120
# How many starts the unit makes of a server that cannot listen before it is
# left failed: the unit's StartLimitBurst.
readonly start_tries=5
readonly port=7878 other_port=7000
# An address of TEST-NET-1 that no interface of the container has.
readonly absent_address=192.0.2.99

started=$(date +%s)
shopt -s nullglob
server_debs=("$dist"/chatroom-server_*.deb)
desktop_debs=("$dist"/chatroom_*.deb)
if [ ${#server_debs[@]} -ne 1 ] || [ ${#desktop_debs[@]} -ne 1 ]; then
  fail "want one chatroom-server and one chatroom package in $dist/ (run scripts/package.sh)"
fi
shopt -u nullglob
server_deb=${server_debs[0]}
desktop_deb=${desktop_debs[0]}
version=$(dpkg-deb -f "$server_deb" Version)

work=$(mktemp -d /var/tmp/chatroom-service-test.XXXXXX)
name=chatroom-st-$$

trap container_cleanup EXIT

# The clean root, made once per machine.
base=$(container_base)

# While the clean root still has the machine's network: it takes the suite's
# updates (as an administrator's system has them), and the packages'
# dependencies go into its apt cache, where later runs find them too.
step "updating the clean root, downloading what the packages need"
mkdir -p "$base/srv/debs"
rm -f "$base"/srv/debs/*.deb
cp "$server_deb" "$desktop_deb" "$base/srv/debs/"
systemd-nspawn -q --register=no --keep-unit -D "$base" --pipe \
  sh -c 'export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get dist-upgrade -y -qq &&
    apt-get install -y -qq --download-only /srv/debs/*.deb' \
  >"$work/download.log" 2>&1 </dev/null || {
  cat "$work/download.log" >&2
  fail "cannot download the packages' dependencies into the container's apt cache"
}

# The upgrade: the same server package under a higher version, repacked.
step "repacking chatroom-server $version as a higher version"
new_version="$version+servicetest1"
dpkg --compare-versions "$new_version" gt "$version" || fail "$new_version is not above $version"
dpkg-deb -R "$server_deb" "$work/repack"
sed -i "s/^Version: .*/Version: $new_version/" "$work/repack/DEBIAN/control"
rm -rf "$base/srv/debs/upgrade"
mkdir -p "$base/srv/debs/upgrade"
dpkg-deb -b -Zxz "$work/repack" "$base/srv/debs/upgrade/" >/dev/null
rm -rf "$work/repack"

step "copying the clean root"
root=$work/root
cp -a "$base" "$root"

step "booting the container $name"
container_boot "$root" "$name" "$work/nspawn.log" --private-network
step "booted: $(in_ct uname -sr), systemd $(in_ct systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"

# A link of the container's own, for Avahi (which does not use loopback): a
# veth pair with both ends inside.
in_ct ip link add v0 type veth peer name v1
in_ct ip addr add 192.0.2.1/24 dev v0
in_ct ip addr add 192.0.2.2/24 dev v1
in_ct ip link set v0 up multicast on
in_ct ip link set v1 up multicast on

unit=chatroom-server.service
prop() { in_ct systemctl show -P "$1" "$unit"; }
journal() { in_ct journalctl -q --no-pager -u "$unit" "$@"; }
listening() {  # PORT: whether something listens on it
  in_ct ss -Hltn "sport = :$1" | grep -q LISTEN
}
wait_listening() {  # PORT
  for _ in $(seq "$wait_seconds"); do
    listening "$1" && return 0
    sleep 1
  done
  return 1
}
wait_journal() {  # PATTERN [journalctl options...]: a line of the unit matches
  local pattern=$1
  shift
  for _ in $(seq "$wait_seconds"); do
    journal "$@" | grep -q -- "$pattern" && return 0
    sleep 1
  done
  journal "$@" | tail -n 20 >&2
  return 1
}

step "installing both packages"
in_ct sh -c 'apt-get install -y -qq /srv/debs/*.deb' >"$work/install.log" 2>&1 || {
  tail -n 40 "$work/install.log" >&2
  fail "apt-get install of the two packages failed"
}
[ "$(in_ct systemctl is-enabled "$unit" || true)" = disabled ] || fail "installed, the service is not disabled"
[ "$(in_ct systemctl is-active "$unit" || true)" = inactive ] || fail "installed, the service is not stopped"
in_ct getent passwd chatroom >/dev/null || fail "the user chatroom was not made"
in_ct avahi-daemon --check || fail "avahi-daemon (recommended) is not running"
step "ok: installed disabled and stopped; user chatroom made"
in_ct systemd-analyze security "$unit" --no-pager | tail -n 1

step "systemctl enable --now"
in_ct systemctl enable --now "$unit" >/dev/null 2>&1 || fail "systemctl enable --now failed"
wait_listening "$port" || fail "enabled, nothing listens on $port"
[ "$(prop User)" = chatroom ] || fail "the service does not run as chatroom"
[ "$(in_ct stat -c %U /var/lib/chatroom-server)" = chatroom ] ||
  fail "/var/lib/chatroom-server is not the service's"
step "ok: listens on $port as chatroom"

# A member logs in and gets the online list with itself in it.
login='
import socket, sys
port = int(sys.argv[1])
with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
    s.sendall(b"1001\rsky\r\x1b")
    data = b""
    while not (b"6001\r" in data and data.endswith(b"\x1b")):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
sys.exit(0 if b"6001\r" in data and b"sky" in data else "no online list with sky: %r" % data)
'
in_ct python3 -c "$login" "$port" || fail "a login got no online list"
wait_journal "login: sky from 127.0.0.1" || fail "the journal has no login line"
# Logins are information, not warnings: journalctl -p warning leaves them out.
if journal -p warning | grep -q "login: sky"; then fail "the login line has a priority of warning or above"; fi
step "ok: a login gets the online list; the journal has its line at info"

# The room on the LAN, as the system's own browser sees it.
rooms() { in_ct avahi-browse -rpt _chatroom._tcp 2>/dev/null | grep '^=' || true; }
found=0
for _ in $(seq "$wait_seconds"); do
  if rooms | grep ";$port;" | grep -q '"members=0"'; then
    found=1
    break
  fi
  sleep 1
done
[ "$found" = 1 ] || {
  rooms >&2
  journal | tail -n 10 >&2
  fail "avahi-browse does not list the room on port $port with members=0"
}
wait_journal "announce: the room is published" || fail "the journal does not say that the room is published"
step "ok: avahi-browse lists the room with its port and member count"

step "--port $other_port through /etc/default/chatroom-server"
in_ct sed -i "s/^CHATROOM_SERVER_OPTS=.*/CHATROOM_SERVER_OPTS=\"--port $other_port\"/" \
  /etc/default/chatroom-server
in_ct systemctl restart "$unit"
wait_listening "$other_port" || fail "after a restart, nothing listens on $other_port"
! listening "$port" || fail "after a restart, $port still listens"
step "ok: listens on $other_port"

step "kill -SEGV"
before=$(prop MainPID)
in_ct kill -SEGV "$before"
restarted=0
for _ in $(seq "$wait_seconds"); do
  now=$(prop MainPID)
  if [ "$now" != 0 ] && [ "$now" != "$before" ] && listening "$other_port"; then
    restarted=1
    break
  fi
  sleep 1
done
[ "$restarted" = 1 ] || fail "after SIGSEGV the service was not restarted"
[ "$(prop NRestarts)" -ge 1 ] || fail "NRestarts does not count the restart"
step "ok: restarted after SIGSEGV"

step "a bind that must fail ($absent_address)"
in_ct sed -i "s/^CHATROOM_SERVER_OPTS=.*/CHATROOM_SERVER_OPTS=\"--bind $absent_address\"/" \
  /etc/default/chatroom-server
# The starts so far count against the limit too; the bounded tries start afresh.
in_ct systemctl reset-failed "$unit"
since=$(in_ct date '+%Y-%m-%d %H:%M:%S')
sleep 1
in_ct systemctl restart "$unit" || true
ended=0
for _ in $(seq "$failed_wait_seconds"); do
  if [ "$(in_ct systemctl is-active "$unit" || true)" = failed ] &&
    [ "$(prop SubState)" = failed ]; then
    ended=1
    break
  fi
  sleep 1
done
[ "$ended" = 1 ] || fail "a server that cannot listen did not end failed within $failed_wait_seconds s"
errors=$(journal -p err --since "$since" | grep -c "$absent_address\|Cannot assign\|cannot assign" || true)
[ "$errors" -eq "$start_tries" ] || {
  journal -p err --since "$since" >&2
  fail "journalctl -p err shows $errors failed listens, not $start_tries"
}
# Ended by the start limit, not by anything else.
in_ct journalctl -q --no-pager -o cat _PID=1 -u "$unit" --since "$since" |
  grep -q 'Start request repeated too quickly' || fail "systemd did not stop it for its start limit"
step "ok: failed after $start_tries tries, each at err in the journal, ended by the start limit"

step "upgrade to $new_version"
in_ct sed -i "s/^CHATROOM_SERVER_OPTS=.*/CHATROOM_SERVER_OPTS=\"--port $port\"/" \
  /etc/default/chatroom-server
in_ct systemctl reset-failed "$unit"
in_ct systemctl start "$unit"
wait_listening "$port" || fail "started again, nothing listens on $port"
before=$(prop MainPID)
in_ct sh -c 'apt-get install -y -qq /srv/debs/upgrade/*.deb' >"$work/upgrade.log" 2>&1 || {
  tail -n 40 "$work/upgrade.log" >&2
  fail "the upgrade failed"
}
# shellcheck disable=SC2016
[ "$(in_ct dpkg-query -W -f '${Version}' chatroom-server)" = "$new_version" ] || fail "the upgrade did not install $new_version"
wait_listening "$port" || fail "after the upgrade, nothing listens on $port"
[ "$(in_ct systemctl is-active "$unit" || true)" = active ] || fail "after the upgrade the service is not running"
[ "$(in_ct systemctl is-enabled "$unit" || true)" = enabled ] || fail "after the upgrade the service is not enabled"
now=$(prop MainPID)
[ "$now" != "$before" ] || fail "the upgrade did not restart the service (it still runs the old program)"
step "ok: upgraded, enabled and running the new program"

step "apt remove"
in_ct apt-get remove -y -qq chatroom-server >"$work/remove.log" 2>&1 || {
  tail -n 40 "$work/remove.log" >&2
  fail "apt-get remove failed"
}
! in_ct pgrep -x chatroom-server >/dev/null || fail "removed, the server still runs"
! listening "$port" || fail "removed, something still listens on $port"
step "ok: removed and stopped"

step "apt purge"
in_ct apt-get purge -y -qq chatroom-server chatroom >"$work/purge.log" 2>&1 || {
  tail -n 40 "$work/purge.log" >&2
  fail "apt-get purge failed"
}
# Left aside: the kernel's and the journal's views, the apt cache and the
# test's own copies of the packages.
left=$(in_ct find / -xdev \( -path /proc -o -path /sys -o -path /var/log/journal \
  -o -path /var/cache/apt -o -path /srv/debs \) -prune -o \( -iname '*chatroom*' -print \) || true)
[ -z "$left" ] || fail "purged, files of ours are left: $left"
step "ok: purged, no file of ours left"

step "passed"
