#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and starts the chat room: installs what building and running
# it needs (through sudo when run by a user), builds chatroom and
# chatroom-server into build/ (BUILD_DIR) without the tests (scripts/test.sh
# builds and runs those), and starts chatroom with the arguments given. Run
# with sudo, it builds and starts as the user who called sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=run
# shellcheck source=scripts/steps.sh
source scripts/steps.sh

bash scripts/setup-debian.sh run
if started_by_sudo; then
  as_sudo_caller scripts/run.sh "$@"
  exit
fi

build=${BUILD_DIR:-build}
writable_dir "$build"
step "configuring $build/"
logged "$build/configure.log" \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
step "building chatroom and chatroom-server"
logged "$build/build.log" cmake --build "$build" -j "$(nproc)"
step "starting $build/app/chatroom"
exec "$build/app/chatroom" "$@"
