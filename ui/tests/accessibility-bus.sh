#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Reads the chat program through the accessibility bus, as a screen reader
# does: on an X server (Xvfb) and a session bus (dbus-run-session) of this
# test's own, with the AT-SPI bus the session bus starts, so that neither the
# user's desktop nor another test's program is seen. The checks are in
# accessibility_bus.py (the system's python3, which has pyatspi).
#   accessibility-bus.sh CHATROOM
set -euo pipefail
bin=$(realpath "${1:?usage: accessibility-bus.sh CHATROOM}")
here=$(dirname "$(realpath "$0")")
for tool in Xvfb dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null || { echo "accessibility-bus: $tool is missing" >&2; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' || { echo "accessibility-bus: python3-pyatspi is missing" >&2; exit 1; }

work=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display number the X server picks itself: free whatever else runs here.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
xvfb=$!
# Xvfb starts in well under a second; 20 s leaves room for a loaded machine.
for _ in $(seq 200); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.err" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "accessibility-bus: Xvfb never started" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
dbus-run-session -- /usr/bin/python3 "$here/accessibility_bus.py" "$bin" "$work"
