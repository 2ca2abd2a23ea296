#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the programs and their tests with ThreadSanitizer (build-tsan/,
# without the window) and runs the socket, server and session tests, then a
# room of 10,000 members on eight fan-out threads. Exits non-zero at the
# first race, or when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=tsan
# shellcheck source=scripts/steps.sh
source scripts/steps.sh

build=${TSAN_BUILD_DIR:-build-tsan}
# Members of the large room, and what each side needs in descriptors.
members=10000
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

configure_and_build "$build" "the programs and tests with ThreadSanitizer" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCHAT_TSAN=ON -DCHAT_BUILD_UI=OFF

step "testing with ThreadSanitizer"
# Left out: the memory test, whose bounds are those of the real allocator
# (ThreadSanitizer's shadow memory is several times the program's own), and
# the notifier tests, whose private bus is served by Qt on a second thread
# of the test (Qt itself is not instrumented, so its own locking looks like
# races), and the host name's test, whose child makes a user namespace: the
# system refuses one to a process ThreadSanitizer has given a thread of its
# own, unless it runs as root.
ctest_args=(-E 'ServerMemoryTest|DesktopNotifierTest|LocalHostTest.NameIsTheNameTheMachineWasGiven')
if [ "$(id -u)" -ne 0 ]; then
  ctest_args+=(-LE needs-root)
fi
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${ctest_args[@]}"

step "building the bench's clients without ThreadSanitizer"
# The clients are not what is checked, and instrumented they would take
# many minutes for a room this large.
client_build=$build/plain-client
writable_dir "$client_build"
logged "$client_build/configure.log" cmake -S . -B "$client_build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCHAT_BUILD_UI=OFF
logged "$client_build/build.log" cmake --build "$client_build" -j "$(nproc)" --target chat-bench

step "a room of $members members on eight threads, with ThreadSanitizer"
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((members + 256)) ]; then
  echo "tsan: $members members need $((members + 256)) descriptors; the hard limit is $(ulimit -Hn)" >&2
  exit 1
fi
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
server_args=()
for arg in --max-connections $((members + 100)) --max-per-address 0 --flood-limit 0 \
  --flood-bytes 0 --flood-bytes-per-address 0 --history 0 --threads 8; do
  server_args+=(--server-arg "$arg")
done
# The server's reports go to files of their own, and do not stop it: the
# bench's figures then tell what the run did.
result=$(TSAN_OPTIONS="log_path=$logs/server exitcode=66" \
  "$client_build/bench/chat-bench" --clients "$members" --senders 5 --lines 100 --batch 64 \
  --timeout 600 --server "$build/app/chatroom-server" "${server_args[@]}" | grep '^RESULT')
echo "$result"
if compgen -G "$logs/server*" >/dev/null; then
  cat "$logs"/server* >&2
  echo "tsan: the server reported races in the large room" >&2
  exit 1
fi
case "$result" in
  *" failures=0 "*) ;;
  *) echo "tsan: the large room did not get every line" >&2; exit 1 ;;
esac
