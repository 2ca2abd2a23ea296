#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What keeping the room's history costs chatroom-server, side by side in one
# run (Release, build dir build-bench or $BUILD_DIR): fan-out to 1000 members
# with the history on (an SQLite file) and off (--history 0); a login storm of
# 3000 members who say hello, with 50 kept lines replayed to each and with
# none; and the size of the file after 100,000 lines. Prints figures and their
# ratios; it judges nothing (a failed run's delivery checks still fail it).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHAT_SANITIZE=OFF >/dev/null
cmake --build "$build" --target chatroom-server chat-bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
# chat-bench with its arguments; its RESULT line.
run() {
  local out
  out=$("$build/bench/chat-bench" --timeout 600 "$@")
  echo "$out" >&2
  grep '^RESULT' <<<"$out"
}
on() { echo --server-arg --history-file --server-arg "$work/$1.sqlite3"; }
off=(--server-arg --history --server-arg 0)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The fan-out pair three times, alternating: on a shared machine one pair
# alone is mostly noise.
fan_rows=()
for round in 1 2 3; do
  echo "== fan-out $round, 1000 members, 10 senders x 3000 lines" >&2
  # shellcheck disable=SC2046
  fan_on=$(run --clients 1000 --senders 10 --lines 3000 $(on "fanout$round"))
  fan_off=$(run --clients 1000 --senders 10 --lines 3000 "${off[@]}")
  fan_rows+=("| deliveries/s, 1000 members, 10 senders (round $round) \
| $(field "$fan_on" deliveries_per_s) | $(field "$fan_off" deliveries_per_s) \
| $(ratio "$(field "$fan_on" deliveries_per_s)" "$(field "$fan_off" deliveries_per_s)")× |")
  fan_rows+=("| server CPU s, the same (round $round) | $(field "$fan_on" server_cpu_s) \
| $(field "$fan_off" server_cpu_s) \
| $(ratio "$(field "$fan_on" server_cpu_s)" "$(field "$fan_off" server_cpu_s)")× |")
done

echo "== login storm, 3000 members saying hello, 50 lines kept before" >&2
# shellcheck disable=SC2046
storm_on=$(run --clients 3000 --hello --fill 50 $(on storm))
storm_off=$(run --clients 3000 --hello --fill 50 "${off[@]}")

echo "== 100,000 lines into one file" >&2
# shellcheck disable=SC2046
run --clients 10 --senders 10 --lines 10000 --server-arg --history --server-arg 100000 \
  --server-arg --history-days --server-arg 1 $(on day) >/dev/null
bytes=$(du -cb "$work"/day.sqlite3* | tail -n 1 | cut -f 1)

echo
echo "| work | history on | history off | on ÷ off |"
echo "|---|---:|---:|---:|"
printf '%s\n' "${fan_rows[@]}"
echo "| 3000-member login storm, s (replayed lines each: \
$(field "$storm_on" replayed_per_client) on, $(field "$storm_off" replayed_per_client) off) \
| $(field "$storm_on" login_s) | $(field "$storm_off" login_s) \
| $(ratio "$(field "$storm_on" login_s)" "$(field "$storm_off" login_s)")× |"
echo
echo "History file after 100,000 of the bench's lines (40 bytes each): $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB, with its log)."
