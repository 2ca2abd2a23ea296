#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and starts the chat room: only the program it starts, without
# the tests (scripts/test.sh builds and runs those).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build "$build" -j "$(nproc)" --target chatroom
exec "$build/app/chatroom" "$@"
