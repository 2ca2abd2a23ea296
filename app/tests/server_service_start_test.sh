#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# chatroom-server started as its systemd unit starts it: --quiet, the state
# folders in STATE_DIRECTORY (systemd lists one per StateDirectory= entry,
# separated by colons), and here no Avahi daemon to announce the room on
# (bound to every address: a room on loopback alone is never announced).
# The history must go to the first folder, and the announcer's trouble must
# reach the log although --quiet keeps the logins and departures out of it.
#
#   server_service_start_test.sh PATH-TO-chatroom-server
set -euo pipefail
server=$1
fail() {
  echo "server_service_start_test: $*" >&2
  [ -f "$dir/err" ] && sed 's/^/  stderr: /' "$dir/err" >&2
  exit 1
}
# The announcer waits 5 s for a daemon before it says there is none; 60 s
# leave room for a loaded machine running the sanitizers.
readonly deadline_s=60

dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
mkdir "$dir/first" "$dir/second"
STATE_DIRECTORY="$dir/first:$dir/second" XDG_STATE_HOME="$dir/xdg" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-bus" \
  "$server" --port 0 --quiet >"$dir/out" 2>"$dir/err" &
pid=$!

end=$((SECONDS + deadline_s))
until grep -q '^announce: no Avahi daemon answered' "$dir/err"; do
  kill -0 "$pid" 2>/dev/null || fail "the server ended"
  [ "$SECONDS" -lt "$end" ] || fail "no trouble line under --quiet within ${deadline_s}s"
  sleep 0.2
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$dir/out")
[ -n "$port" ] || fail "no listening line"

[ -f "$dir/first/history-$port.sqlite3" ] || fail "the room's history is not in the first state folder"
[ -z "$(ls -A "$dir/second")" ] || fail "the second state folder was written to"
[ ! -e "$dir/xdg" ] || fail "the user's state folder was used"
echo "server_service_start_test: ok"
