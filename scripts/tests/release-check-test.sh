#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs release-check.sh on a small release that agrees with itself (it must
# pass), then on copies with one disagreement each (each must fail, naming it).
#   release-check-test.sh PATH/TO/release-check.sh
set -euo pipefail
check=$1
# shellcheck source=../../testsupport/fault-cases.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testsupport/fault-cases.sh"

# A release of 2.3.4 with one program, "chatroom-server".
make_release() {
  local root=$1
  mkdir -p "$root/debian" "$root/data" "$root/man" "$root/bin"
  echo 2.3.4 >"$root/VERSION"
  printf 'chatroom (2.3.4-2) unstable; urgency=medium\n\n  * A release.\n\n' >"$root/debian/changelog"
  printf 'chatroom (2.3.3-1) unstable; urgency=medium\n' >>"$root/debian/changelog"
  cat >"$root/data/io.github.chatroom_lan.chatroom.metainfo.xml" <<'XML'
<component>
  <image>https://example.org/chatroom/v2.3.4/docs/a.png</image>
  <releases>
    <release version="2.3.4" date="2026-12-24"/>
    <release version="2.3.3" date="2026-12-01"/>
  </releases>
</component>
XML
  cat >"$root/man/chatroom-server.1" <<'MAN'
.TH CHATROOM\-SERVER 1 2026-12-24 "chatroom 2.3.4" "User Commands"
.SH NAME
chatroom\-server \- a room
MAN
  cat >"$root/bin/chatroom-server" <<'PROGRAM'
#!/usr/bin/env bash
case "$1" in
  --version) echo "chatroom-server 2.3.4" ;;
esac
PROGRAM
  chmod +x "$root/bin/chatroom-server"
}

run_check() {
  bash "$check" "$1" "$1/man" "$1/bin/chatroom-server"
}

# file | sed expression that puts the fault in | what the check must say
cases=(
  'VERSION|s/.*/2.3/|VERSION does not hold a version'
  'debian/changelog|1s/2\.3\.4-2/2.3.3-9/|newest entry is 2.3.3, VERSION is 2.3.4'
  'data/io.github.chatroom_lan.chatroom.metainfo.xml|s/"2\.3\.4"/"2.3.5"/|newest release is '"'"'2.3.5'"'"''
  'data/io.github.chatroom_lan.chatroom.metainfo.xml|s#/v2\.3\.4/#/v2.3.3/#|screenshot is taken from v2.3.3'
  'man/chatroom-server.1|s/chatroom 2\.3\.4/chatroom 2.3.3/|.TH does not name chatroom 2.3.4'
  'bin/chatroom-server|s/chatroom-server 2\.3\.4/chatroom-server 2.3.3/|--version prints '"'"'chatroom-server 2.3.3'"'"''
)

run_fault_cases make_release run_check "${cases[@]}"
