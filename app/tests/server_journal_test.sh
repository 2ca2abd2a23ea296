#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# chatroom-server's stderr as the journal reads it: when JOURNAL_STREAM names
# the stream stderr is, each line starts with its priority ("<3>" a failed
# listen, "<6>" a login and an orderly leave); when it names another stream,
# or is unset, the lines are plain.
#
#   server_journal_test.sh PATH-TO-chatroom-server
set -euo pipefail
server=$1
fail() {
  echo "server_journal_test: $*" >&2
  exit 1
}
# A login and a leave reach the log in well under a second; 20 s leaves room
# for a loaded machine.
readonly wait_tenths=200

work=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
stream_of() { stat -c '%d:%i' "$1"; }

# A port that is taken (by another server): the failed listen is an error.
exec {holder}< <(exec "$server" --port 0 --bind 127.0.0.1 --no-announce 2>/dev/null)
holder_pid=$!
read -r line <&"$holder" || fail "the server holding a port did not start"
taken=${line##*:}
: >"$work/err"
stream=$(stream_of "$work/err")
status=0
JOURNAL_STREAM=$stream "$server" --port "$taken" --bind 127.0.0.1 --no-announce \
  2>"$work/err" >/dev/null || status=$?
kill "$holder_pid"
[ "$status" = 1 ] || fail "a taken port exited $status, not 1"
grep -q "^<3>Windows socket error: .*, on API 'bind'$" "$work/err" || {
  cat "$work/err" >&2
  fail "the failed listen is not at priority err (<3>)"
}

# A login and a leave, with stderr the journal's stream and then with
# JOURNAL_STREAM naming another file (a stderr redirected under systemd).
run_member() {  # JOURNAL_STREAM value, log file
  exec {out}< <(JOURNAL_STREAM=$1 exec "$server" --port 0 --bind 127.0.0.1 --no-announce 2>"$2")
  pid=$!
  read -r line <&"$out" || fail "the server did not start"
  port=${line##*:}
  exec {peer}<>"/dev/tcp/127.0.0.1/$port"
  printf '1001\rsky\r\033' >&"$peer"
  printf '1003\rsky\r\033' >&"$peer"
  for _ in $(seq "$wait_tenths"); do
    grep -q 'gone: sky' "$2" && break
    sleep 0.1
  done
  exec {peer}>&-
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}
: >"$work/journal"
run_member "$(stream_of "$work/journal")" "$work/journal"
for want in '^<6>login: sky from 127\.0\.0\.1$' '^<6>gone: sky \(.*\)$'; do
  grep -Eq "$want" "$work/journal" || {
    cat "$work/journal" >&2
    fail "no line $want"
  }
done
: >"$work/other" "$work/plain"
run_member "$(stream_of "$work/other")" "$work/plain"
grep -q '^login: sky from 127\.0\.0\.1$' "$work/plain" || {
  cat "$work/plain" >&2
  fail "with JOURNAL_STREAM naming another stream the lines are not plain"
}
echo "server_journal_test: ok"
