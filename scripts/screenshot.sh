#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes docs/chat-window.png: a host and a client chatroom, offscreen and on
# loopback, chat in Chinese through their windows; then the host's chat window
# is saved as a picture. Needs a built tree (BUILD_DIR, default build).
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${BUILD_DIR:-build}/app/chatroom
out=${1:-docs/chat-window.png}
[ -x "$bin" ] || { echo "screenshot: $bin not built" >&2; exit 1; }

tool=screenshot
chatroom_args=(--no-announce)
# shellcheck source=scripts/automation.sh
source scripts/automation.sh

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

start host
send host "local-address 127.0.0.1" "click Form2.RadioButton2" "type Form2.NAME 阿明" \
  "type Form2.PORT $port" "click Form2.Button1" "echo host ready"
await host "host ready"

start client
send client "type Form2.NAME 小華" "type Form2.IPADDR 127.0.0.1" "type Form2.PORT $port" \
  "click Form2.Button1"
sleep 0.5
# A pasted text of two lines goes out as two lines.
send client "paste Form1.TALK 大家好，我是小華！\\n有人在嗎？" "enter Form1.TALK"
sleep 0.3
send host "type Form1.TALK 歡迎來到聊天室。" "enter Form1.TALK"
sleep 0.3
send client "type Form1.TALK 今天天氣很好，晚上一起吃飯嗎？" "enter Form1.TALK"
sleep 0.3
send host "type Form1.TALK 好啊，七點見。" "enter Form1.TALK" "type Form1.TALK 我先下線了"
sleep 0.5
send host "print Form1.ListBox1" "print Form1.Memo1" "title Form1" "grab-titled Form1 $PWD/$out" \
  "echo grabbed"
await host "grabbed"
cat "$work/host.out"
send client "close Form1"
send host "close Form1"
wait
echo "screenshot: $out"
