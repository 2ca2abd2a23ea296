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

fail() {
  echo "service-test: FAIL: $*" >&2
  exit 1
}
step() { echo "service-test: $*"; }

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, systemd-nspawn, cgroups); run as root"
bash scripts/setup-debian.sh test debootstrap systemd-container dpkg-dev

dist=${DIST_DIR:-dist}
cache=${CACHE:-/var/cache/chatroom-service-test}
readonly suite=bookworm
# Tools the checks run inside the container, on top of what the packages bring.
readonly base_packages=systemd,systemd-sysv,dbus,python3,iproute2,procps,avahi-utils
# Booting a minimal Debian takes a few seconds; a loaded machine, many more.
readonly boot_wait_seconds=180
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

# The machine's own apt source for the suite, e.g. http://deb.debian.org/debian/.
# shellcheck disable=SC2016 # apt-get fills in $(REPO_URI) and the others
mirror=$(apt-get indextargets --format '$(REPO_URI)' "Release: $suite" 'Identifier: Packages' |
  head -n 1)
[ -n "$mirror" ] || fail "no apt source for $suite in the machine's apt sources"
# Every source of the suite and its updates, as the machine has them.
# shellcheck disable=SC2016
sources=$(apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
  grep -E " $suite(-[a-z]+)? " | sort -u)

work=$(mktemp -d /var/tmp/chatroom-service-test.XXXXXX)
name=chatroom-st-$$
nspawn_pid=
pid1=

cleanup() {
  local status=$?
  set +e
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    nsenter -t "$pid1" -a systemctl poweroff >/dev/null 2>&1
  fi
  if [ -n "$nspawn_pid" ]; then
    for _ in $(seq "$wait_seconds"); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 1
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "service-test: the container did not power off; killing systemd-nspawn" >&2
      kill -KILL "$nspawn_pid"
      wait "$nspawn_pid" 2>/dev/null
    fi
  fi
  for hierarchy in systemd unified; do
    [ -d "/sys/fs/cgroup/$hierarchy/$name" ] &&
      find "/sys/fs/cgroup/$hierarchy/$name" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  [ "$status" -eq 0 ] || [ ! -s "$work/nspawn.log" ] || {
    echo "service-test: the container's console (last lines):" >&2
    tail -n 30 "$work/nspawn.log" >&2
  }
  rm -rf "$work"
  echo "service-test: $(($(date +%s) - started)) s"
}
trap cleanup EXIT

# The clean root, made once. A root that debootstrap did not finish is never
# taken: it is built beside and renamed when complete.
base=$cache/$suite
if [ ! -x "$base/lib/systemd/systemd" ]; then
  step "debootstrap $suite from $mirror into $base (once per machine)"
  mkdir -p "$cache"
  rm -rf "$base.new"
  debootstrap --variant=minbase --include="$base_packages" "$suite" "$base.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 ||
    fail "debootstrap failed (see $cache/debootstrap.log)"
  mv "$base.new" "$base"
fi
printf '%s\n' "$sources" >"$base/etc/apt/sources.list"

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

# systemd-nspawn wants a cgroup of its own in each hierarchy when systemd is
# not the machine's PID 1: a subshell moves itself there, then becomes it.
step "booting the container $name"
for hierarchy in systemd unified; do
  mkdir "/sys/fs/cgroup/$hierarchy/$name" || fail "cannot make the cgroup /sys/fs/cgroup/$hierarchy/$name"
done
(
  echo "$BASHPID" >"/sys/fs/cgroup/systemd/$name/cgroup.procs"
  echo "$BASHPID" >"/sys/fs/cgroup/unified/$name/cgroup.procs"
  exec systemd-nspawn --register=no --keep-unit --private-network -M "$name" \
    --console=passive -b -D "$root"
) >"$work/nspawn.log" 2>&1 </dev/null &
nspawn_pid=$!

# The container's PID 1: the process of our cgroups that is 1 in its own
# PID namespace.
for _ in $(seq "$boot_wait_seconds"); do
  kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended before the container booted"
  while read -r pid; do
    if grep -Eq '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$pid/status" 2>/dev/null; then
      pid1=$pid
    fi
  done < <(find "/sys/fs/cgroup/unified/$name" -name cgroup.procs -exec cat {} + 2>/dev/null)
  [ -z "$pid1" ] || break
  sleep 1
done
[ -n "$pid1" ] || fail "no PID 1 of the container appeared in $boot_wait_seconds s"

# Every check runs inside: its namespaces, its root, a clean environment.
in_ct() {
  nsenter -t "$pid1" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# Waits up to SECONDS for COMMAND... to succeed inside.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq "$seconds"); do
    in_ct "$@" >/dev/null 2>&1 && return 0
    sleep 1
  done
  return 1
}

state=
for _ in $(seq "$boot_wait_seconds"); do
  state=$(in_ct systemctl is-system-running 2>/dev/null || true)
  case $state in
    running) break ;;
    degraded)
      in_ct systemctl --failed --no-pager >&2 || true
      fail "the container booted degraded (failed units above)"
      ;;
  esac
  kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended while the container booted"
  sleep 1
done
[ "$state" = running ] || fail "the container's systemd did not reach running in $boot_wait_seconds s (last: ${state:-no answer})"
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
