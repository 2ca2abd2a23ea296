#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes docs/connection-dialog-rooms.png: two hosts announce their rooms to a
# private Avahi daemon (platform/tests/with-avahi.sh: namespaces of their own,
# so nothing reaches the real LAN), and a third chatroom's connection dialog
# is saved with its drop-down of the rooms found open. Needs root and a build
# with the automation hook (BUILD_DIR, default build; the tests' build-test
# has it, the build of run.sh does not).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${CHAT_AVAHI_ADDRESS:-}" = "" ]; then
  exec platform/tests/with-avahi.sh "$PWD/scripts/screenshot-rooms.sh" "$@"
fi

bin=${BUILD_DIR:-build}/app/chatroom
# The program is given a whole path: a relative one is taken from here.
out=$(realpath -m "${1:-docs/connection-dialog-rooms.png}")

tool=screenshot-rooms
# Publishing and browsing take a second or two; 20 s is for a loaded machine.
await_tries=200
# shellcheck source=scripts/automation.sh
source scripts/automation.sh
need_automation_build

host() {  # NAME NICKNAME PORT
  start "$1"
  send "$1" "local-address $CHAT_AVAHI_ADDRESS" "click Form2.RadioButton2" "type Form2.NAME $2" \
    "type Form2.PORT $3" "click Form2.Button1" "echo $1 ready"
  await "$1" "$1 ready"
}
host one 阿明 7878
host two 小華 7879
# A member in the first room: its count shows.
start member
send member "type Form2.NAME 阿美" "type Form2.IPADDR $CHAT_AVAHI_ADDRESS" "type Form2.PORT 7878" \
  "click Form2.Button1"

start client
send client "type Form2.NAME 訪客"
for _ in $(seq 200); do
  send client "rooms Form2" "echo listed"
  sleep 0.2
  grep -qF '（2 人）' "$work/client.out" && grep -qF '小華 的聊天室' "$work/client.out" && break
done
await client "（2 人）"
send client "grab-rooms $out" "echo grabbed"
await client "grabbed"
for name in client member two one; do send "$name" "close Form1"; done
wait
check_pictures "$out"
echo "screenshot-rooms: $out"
