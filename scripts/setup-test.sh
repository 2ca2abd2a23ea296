#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's two commands as a person at their own desktop meets them: in a
# clean Debian 12 booted with systemd (systemd-nspawn, on this machine's
# network, which apt needs), a user with sudo has a clone in their home and,
# logged in (a PAM session, which makes their runtime folder and session
# bus), runs `bash scripts/run.sh` with an X server of their own, then
# `bash scripts/test.sh`. Checked: the packages come in through sudo, and sudo
# is used for nothing else; build/ and everything else in the home belong to
# the user, and nothing of the program lands in root's home; the window comes
# up with the user's runtime folder and bus and warns of neither, and so it
# does when the user starts run.sh with sudo; test.sh passes. Needs root; run it after scripts/service-test.sh, whose clean root
# it copies (scripts/container.sh). Tests the commit checked out.
#
#   setup-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
tool=setup-test
# shellcheck source=scripts/container.sh
source scripts/container.sh

[ "$(id -u)" -eq 0 ] || fail "needs root (systemd-nspawn, cgroups); run as root"
bash scripts/setup-debian.sh test debootstrap systemd-container git

readonly user=dev
# What a desktop has before its user starts: sudo, a login that makes the
# runtime folder and the session bus, git (the clone is made with it, and
# test.sh lists files with it), and an X server with the tools to see a window.
readonly desktop_packages=(sudo libpam-systemd dbus-user-session git xvfb x11-utils)
# run.sh installs about 150 packages and builds in Release before the window
# comes: minutes, on a loaded machine or a slow mirror many.
readonly run_wait_seconds=2400
# From its start the window is up within a second or two.
readonly window_wait_seconds=60
# What must not be said on the window's start: that the session's runtime
# folder or its bus is missing.
readonly session_warnings='XDG_RUNTIME_DIR|session bus|notifications unavailable'

started=$(date +%s)
work=$(mktemp -d /var/tmp/chatroom-setup-test.XXXXXX)
name=chatroom-su-$$
trap container_cleanup EXIT

base=$(container_base)
step "copying the clean root"
root=$work/root
cp -a "$base" "$root"
step "booting the container $name"
container_boot "$root" "$name" "$work/nspawn.log"

step "the desktop: ${desktop_packages[*]}; the user $user, with sudo"
in_ct sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' sh \
  "${desktop_packages[@]}" >"$work/desktop.log" 2>&1 || {
  tail -n 30 "$work/desktop.log" >&2
  fail "cannot install the desktop's packages"
}
# The machine's names resolve, as the installer's /etc/hosts makes them.
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
  "$(in_ct hostname)" >"$root/etc/hosts"
in_ct useradd -m -s /bin/bash -G sudo "$user"
# Nobody is there to type a password; sudo's own log says what it ran.
printf 'Defaults logfile=/var/log/sudo-test.log, loglinelen=0\n%s ALL=(ALL) NOPASSWD: ALL\n' "$user" \
  >"$root/etc/sudoers.d/$user"
chmod 0440 "$root/etc/sudoers.d/$user"
clone=/home/$user/chatroom
git -c safe.directory='*' clone -q "$PWD" "$root$clone"
git -c safe.directory='*' -C "$root$clone" checkout -q "$(git -c safe.directory='*' rev-parse HEAD)"
in_ct chown -R "$user:$user" "$clone"

# SCRIPT: runs it as the user, logged in: a service of its own with a PAM
# session, as a login makes one, in the clone, with a UTF-8 locale.
as_user() {
  in_ct systemd-run --quiet --wait --pipe --collect -p User="$user" -p PAMName=login \
    -p WorkingDirectory="$clone" -E LANG=C.UTF-8 bash -c "$1"
}

uid=$(in_ct id -u "$user")
home=$root/home/$user

# COMMAND: runs it (run.sh, so or through sudo) as the user on an X server of
# theirs, and checks that the window comes up with the user's runtime folder
# and session bus and says nothing about either. Its output in ~/run.out and
# ~/run.err.
window_of() {
  # shellcheck disable=SC2016 # expanded inside, as the user
  as_user '
set -euo pipefail
# The screen: Xvfb on a display it picks, told once it is ready.
rm -f "$HOME/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$HOME/display" 2>/dev/null &
xvfb=$!
trap "kill $xvfb 2>/dev/null || true" EXIT
for _ in $(seq 100); do [ -s "$HOME/display" ] && break; sleep 0.1; done
[ -s "$HOME/display" ] || { echo "no display from Xvfb" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$HOME/display")
'"$1"' >"$HOME/run.out" 2>"$HOME/run.err" &
run=$!
for _ in $(seq '"$run_wait_seconds"'); do
  grep -q "^run: starting" "$HOME/run.out" && break
  kill -0 "$run" 2>/dev/null || break
  sleep 1
done
window=
for _ in $(seq '"$window_wait_seconds"'); do
  if xwininfo -root -tree 2>/dev/null | grep -q "(\"chatroom\" \"chatroom\")"; then
    # The program itself (through sudo, not the process started here).
    window=$(pgrep -n -u "$(id -u)" -x chatroom || true)
    [ -z "$window" ] || break
  fi
  kill -0 "$run" 2>/dev/null || break
  sleep 1
done
cat "$HOME/run.out"
[ -n "$window" ] || { cat "$HOME/run.err" >&2; echo "the window did not come up" >&2; exit 1; }
# What of the session the window has; checked outside.
{ tr "\0" "\n" <"/proc/$window/environ" | grep -E "^(XDG_RUNTIME_DIR|DBUS_SESSION_BUS_ADDRESS)=" ||
  true; } | sort >"$HOME/session"
kill "$window"
wait "$run" 2>/dev/null || true
' >"$work/run.log" 2>&1 || {
    cat "$work/run.log" >&2
    fail "$1 as $user did not bring the window up"
  }
  grep -qx "XDG_RUNTIME_DIR=/run/user/$uid" "$home/session" ||
    fail "$1: the window did not have the user's runtime folder: $(cat "$home/session")"
  grep -qx "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus" "$home/session" ||
    fail "$1: the window did not have the user's session bus: $(cat "$home/session")"
  if grep -Ei "$session_warnings" "$home/run.err" >&2; then
    fail "$1: the window warned about the session (above)"
  fi
}

step "bash scripts/run.sh as $user, on an X server of theirs"
window_of "bash scripts/run.sh"
# One line per step, and the install among them.
grep -q '^setup: installing [0-9]* packages through sudo' "$home/run.out" || {
  cat "$home/run.out" >&2
  fail "run.sh did not install through sudo"
}
step "ok: the window came up with the user's session, without a warning about it"

check_ownership() {  # WHAT: everything in the home is the user's, nothing of ours is root's
  local foreign
  foreign=$(in_ct find "/home/$user" ! -user "$user" -print -quit)
  [ -z "$foreign" ] || fail "after $1, $foreign is not $user's"
  for left in /root/.config/chatroom /root/.local/share/chatroom /root/.local/state/chatroom; do
    [ ! -e "$root$left" ] || fail "after $1, $left exists"
  done
  # sudo ran the install and nothing else.
  local commands
  commands=$(sed -n 's/.*COMMAND=//p' "$root/var/log/sudo-test.log" 2>/dev/null || true)
  [ -n "$commands" ] || fail "after $1, sudo ran nothing (the packages came from elsewhere?)"
  if grep -v "/scripts/setup-debian.sh --install " <<<"$commands" >&2; then
    fail "after $1, sudo ran more than the install (above)"
  fi
}
check_ownership run.sh
[ -x "$home/chatroom/build/app/chatroom-server" ] || fail "run.sh did not build chatroom-server"
step "ok: build/ and the home are $user's; sudo ran the install alone"

# Started with sudo, it builds and starts as the user, with their session.
step "sudo bash scripts/run.sh as $user"
window_of "sudo bash scripts/run.sh"
foreign=$(in_ct find "/home/$user" ! -user "$user" -print -quit)
[ -z "$foreign" ] || fail "after sudo bash scripts/run.sh, $foreign is not $user's"
step "ok: through sudo too, as $user with their session"
# What sudo runs from here on is test.sh's.
: >"$root/var/log/sudo-test.log"

step "bash scripts/test.sh as $user"
as_user 'bash scripts/test.sh' >"$work/test.log" 2>&1 || {
  tail -n 80 "$work/test.log" >&2
  # The work folder goes; the log is kept.
  kept=$(mktemp --tmpdir chatroom-setup-test.XXXXXX.log)
  cp "$work/test.log" "$kept"
  fail "test.sh as $user failed (the whole log: $kept)"
}
grep -E '^(test: |[0-9]+% tests passed)' "$work/test.log"
check_ownership test.sh
step "passed"
