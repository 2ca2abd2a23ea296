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
configure_and_build "$build" "chatroom and chatroom-server" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
step "starting $build/app/chatroom"
exec "$build/app/chatroom" "$@"
