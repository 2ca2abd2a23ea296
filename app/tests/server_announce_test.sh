#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# chatroom-server on the LAN: run inside platform/tests/with-avahi.sh (a private
# Avahi daemon in namespaces of its own). The room must be listed by the
# system's own browser with its port, the host's name and its member count,
# the count must follow a login, and --no-announce must publish nothing; a
# room bound to loopback is not published (the log says why), and one bound
# to the first link's address is published on that link only; --quiet must
# hide the announcer's news but not its trouble.
#
#   server_announce_test.sh PATH-TO-chatroom-server
set -euo pipefail
server=$1
# The server's history goes to a state folder of this run, never the user's.
XDG_STATE_HOME=$(mktemp -d)
export XDG_STATE_HOME
unset STATE_DIRECTORY
fail() {
  echo "server_announce_test: $*" >&2
  exit 1
}
# A browse of the LAN takes a second or two; 20 tries of one leave room for a
# loaded machine.
readonly tries=20

# The resolved rows of our service type: "=;iface;IPv4;name;type;domain;host;address;port;txt".
rooms() { avahi-browse -rpt _chatroom._tcp 2>/dev/null | grep '^=' || true; }

wait_for_row() {  # PATTERN: waits until a resolved row matches
  for _ in $(seq "$tries"); do
    rooms | grep -q -- "$1" && return 0
    sleep 1
  done
  echo "rows seen:" >&2
  rooms >&2
  return 1
}

log=$(mktemp)
start_server() {  # ARGS...: starts it, sets pid and port; every server's stderr goes to $log
  exec {out}< <("$server" --port 0 "$@" 2>>"$log")
  pid=$!
  read -r line <&"$out" || fail "the server did not start"
  port=${line##*:}
}

start_server
pids=()
trap 'kill "$pid" "${pids[@]}" 2>/dev/null || true; rm -f "$log"; rm -rf "$XDG_STATE_HOME"' EXIT
wait_for_row ";$port;.*\"members=0\"" || fail "the room on port $port with no members is not listed"
rooms | grep ";$port;" | grep -q '"charset=big5"' || fail "the room does not say its charset"
rooms | grep ";$port;" | grep -q "\"nick=$(hostname)\"" || fail "the room does not carry the host's name"
# The log says so, once.
[ "$(grep -c "^announce: the room is published on the LAN as .*, port $port\$" "$log")" = 1 ] || {
  cat "$log" >&2
  fail "stderr does not say once that the room is published"
}

# One member logs in: the announced count follows.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '1001\rsky\r\033' >&3
wait_for_row ";$port;.*\"members=1\"" || fail "the count did not follow the login"
exec 3>&-
wait_for_row ";$port;.*\"members=0\"" || fail "the count did not follow the departure"
kill "$pid"
wait "$pid" 2>/dev/null || true

# With --no-announce nothing of it is published.
start_server --no-announce
sleep 3
if rooms | grep -q ";$port;"; then fail "--no-announce published the room"; fi
kill "$pid"
wait "$pid" 2>/dev/null || true

# What is not published cannot be waited for: a room published on every link
# after it, and seen there, shows that the daemon had time to list it.
reference_seen_on() {  # LINK
  start_server
  pids+=("$pid")
  wait_for_row "^=;$1;.*;$port;" || fail "the reference room on port $port is not listed on $1"
}

# Bound to loopback, nobody else could join: not published, and said why.
start_server --bind 127.0.0.1
pids+=("$pid")
loopback_port=$port
said=0
for _ in $(seq "$((tries * 10))"); do
  if grep -q "^announce: the room listens on 127.0.0.1, a loopback address .*not announced" "$log"; then
    said=1
    break
  fi
  sleep 0.1
done
[ "$said" = 1 ] || {
  cat "$log" >&2
  fail "stderr does not say why a room on loopback is not announced"
}
reference_seen_on v0
if rooms | grep -q ";$loopback_port;"; then fail "a room bound to 127.0.0.1 was published"; fi

# Bound to the first link's address: published there, and not on the second.
start_server --bind "$CHAT_AVAHI_ADDRESS"
pids+=("$pid")
bound_port=$port
wait_for_row "^=;v0;.*;$CHAT_AVAHI_ADDRESS;$bound_port;" ||
  fail "a room bound to $CHAT_AVAHI_ADDRESS is not published on its link v0"
reference_seen_on v2
if rooms | grep -q "^=;v2;.*;$bound_port;"; then
  rooms >&2
  fail "a room bound to $CHAT_AVAHI_ADDRESS was published on the other link v2 too"
fi

# With --quiet the room is announced without a word, but trouble is still
# told: the daemon gone, the server says the room is not announced. The
# servers before it are stopped first, and only what was logged after that
# counts, so that no other server's line is taken for this one's.
kill "$pid" "${pids[@]}" 2>/dev/null || true
wait "$pid" "${pids[@]}" 2>/dev/null || true
pids=()
: >"$log"
start_server --quiet
wait_for_row ";$port;.*\"members=0\"" || fail "the room of a --quiet server is not listed"
if grep -q "published" "$log"; then fail "--quiet still says the room is published"; fi
avahi-daemon -k || fail "cannot stop the private Avahi daemon"
told=
for _ in $(seq "$tries"); do
  if grep -q "^announce: .*not announced" "$log"; then told=1; break; fi
  sleep 1
done
[ -n "$told" ] || { cat "$log" >&2; fail "--quiet hid that the room is no longer announced"; }
echo "server_announce_test: ok"
