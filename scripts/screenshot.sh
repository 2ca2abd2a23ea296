#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes docs/chat-window.png and docs/chat-window-en.png: a host and two
# members, each chatroom in a network namespace of its own on one bridged LAN
# (192.168.1.0/24; the namespaces lead nowhere else), chat on port 7878
# through their windows, offscreen; then the host's chat window (Chinese, its
# own row marked) and that of a member whose desktop is English are saved as
# pictures. Needs root and a build with the automation hook (BUILD_DIR,
# default build; the tests' build-test has it, the build of run.sh does not).
#   scripts/screenshot.sh [HOST_PICTURE [ENGLISH_PICTURE]]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${CHAT_SCREENSHOT_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "screenshot: needs root (network namespaces)" >&2; exit 1; }
  CHAT_SCREENSHOT_INSIDE=1 exec unshare --net --mount --propagation private "$0" "$@"
fi

bin=$(realpath -m "${BUILD_DIR:-build}/app/chatroom")
# The programs are given whole paths: relative ones are taken from here.
out=$(realpath -m "${1:-docs/chat-window.png}")
out_en=$(realpath -m "${2:-docs/chat-window-en.png}")

tool=screenshot
chatroom_args=(--no-announce)
# shellcheck source=scripts/automation.sh
source scripts/automation.sh
need_automation_build

# The LAN: the host's namespace holds the bridge; each member's namespace is
# joined to it by a veth pair. /run/netns is this mount namespace's own.
readonly host_address=192.168.1.23
readonly port=7878
mkdir -p /run/netns
mount -t tmpfs screenshot /run/netns
ip link set lo up
ip link add br0 type bridge
ip addr add "$host_address/24" dev br0
ip link set br0 up
member_namespace() {  # NAME ADDRESS
  ip netns add "$1"
  ip link add "$1-lan" type veth peer name "$1-nic"
  ip link set "$1-lan" master br0 up
  ip link set "$1-nic" netns "$1"
  ip -n "$1" link set lo up
  ip -n "$1" addr add "$2/24" dev "$1-nic"
  ip -n "$1" link set "$1-nic" up
}
member_namespace hua 192.168.1.57
member_namespace sam 192.168.1.64

start host LANG=zh_TW.UTF-8
send host "local-address $host_address" "click Form2.RadioButton2" "type Form2.NAME 阿明" \
  "type Form2.PORT $port" "click Form2.Button1" "echo host ready"
await host "host ready"

join() {  # NAME NICKNAME LANG
  start "$1" LANG="$3" ip netns exec "$1"
  send "$1" "type Form2.NAME $2" "type Form2.IPADDR $host_address" "type Form2.PORT $port" \
    "click Form2.Button1" "title Form1"
  await "$1" "@ $host_address:$port"
  sleep 0.5
}
join hua 小華 zh_TW.UTF-8
join sam Sam en_US.UTF-8

say() {  # NAME COMMAND
  send "$1" "$2" "enter Form1.TALK"
  sleep 0.3
}
# A pasted text of two lines goes out as two lines.
say hua "paste Form1.TALK 大家好，我是小華！\\n有人在嗎？"
say host "type Form1.TALK 歡迎來到聊天室。"
say sam "type Form1.TALK Hi all, Sam from the Taipei office here."
say hua "type Form1.TALK 今天天氣很好，晚上一起吃飯嗎？"
say host "type Form1.TALK 好啊，七點見。"
send host "type Form1.TALK 我先下線了"
send sam "type Form1.TALK See you at seven!"
sleep 0.5
send host "print Form1.ListBox1" "print Form1.Memo1" "title Form1" "grab-titled Form1 $out" \
  "echo grabbed"
send sam "title Form1" "grab-titled Form1 $out_en" "echo grabbed"
await host "grabbed"
await sam "grabbed"
cat "$work/host.out" "$work/sam.out"
for name in sam hua host; do send "$name" "close Form1"; done
wait
check_pictures "$out" "$out_en"
echo "screenshot: $out $out_en"
