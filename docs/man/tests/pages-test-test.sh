#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs pages_test.sh on a small page that agrees with its program (it must
# pass), then on copies with one disagreement each (each must fail, naming it).
#   pages-test-test.sh PATH/TO/pages_test.sh
set -euo pipefail
check=$1
# shellcheck source=../../../testsupport/fault-cases.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../testsupport/fault-cases.sh"

# A program "chatroom-server" of two options, and its page.
make_pair() {
  local root=$1
  mkdir -p "$root"
  cat >"$root/chatroom-server.1" <<'MAN'
.TH CHATROOM\-SERVER 1 2026-12-24 "chatroom 2.3.4" "User Commands"
.SH NAME
chatroom\-server \- a room
.SH OPTIONS
.TP
.BI \-\-port " N"
The port (default 7878).
.TP
.BR \-h ", " \-\-help
Help.
.SH EXIT STATUS
.TP
.B 2
Bad arguments.
MAN
  cat >"$root/chatroom-server" <<'PROGRAM'
#!/usr/bin/env bash
printf 'usage: chatroom-server\n\n  --port N     the port (default 7878)\n  -h, --help   help\n'
PROGRAM
  chmod +x "$root/chatroom-server"
}

run_check() {
  bash "$check" "$1/chatroom-server" "$1/chatroom-server.1"
}

# file | sed expression that puts the fault in | what the check must say
cases=(
  'chatroom-server.1|/\\-\\-port/,+1d|'"'"'--port N'"'"' is in --help but not in OPTIONS'
  'chatroom-server.1|s/^\.SH EXIT/.TP\n.B \\-\\-quiet\nQuiet.\n&/|'"'"'--quiet'"'"' is in OPTIONS but not in --help'
  'chatroom-server.1|s/" N"/" PORT"/|'"'"'--port PORT'"'"' is in OPTIONS but not in --help'
  'chatroom-server|s/-h, --help/--help    /|'"'"'--help'"'"' is in --help but not in OPTIONS'
  'chatroom-server.1|s/^\.SH OPTIONS/.SH DESCRIPTION/|'"'"'--port N'"'"' is in --help but not in OPTIONS'
  'chatroom-server.1|s/default 7878/default 7879/|--port: --help says default 7878, the page does not'
  # A label the ascii device has no glyph for, and no fallback in the page.
  'chatroom-server.1|s/^Help\.$/Help (說明)./|man -l under LANG=C warns'
  # Two labels without a gloss (the character has a fallback): both are told.
  'chatroom-server.1|s/^Help\.$/.char \\[u8AAA] s\n說 or 說./|no English gloss beside the label'
)

run_fault_cases make_pair run_check "${cases[@]}"
