#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and starts the chat room.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
exec "$build/app/chatroom" "$@"
