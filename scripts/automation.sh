# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2154  # tool, bin and chatroom_args come from the script that sources this
# Sourced by the screenshot scripts: chatroom programs, offscreen, each driven
# through its automation command file in a folder of its own that goes at the
# exit, with the programs. Set before sourcing: `tool` (names the messages),
# `bin` (the chatroom program); and, if wanted, `chatroom_args` (an array of
# arguments for every chatroom) and `await_tries` (in tenths of a second,
# default 100).

work=$(mktemp -d)
: >"$work/started"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME [WORD...]: runs a chatroom driven by $work/NAME.commands, output
# in $work/NAME.out; its settings and data stay in $work too. The words, if
# any, come before the program as a command's prefix (variables for env, or a
# command such as `ip netns exec NS` that runs it).
start() {
  local name=$1
  shift
  : >"$work/$name.commands"
  env CHATROOM_AUTOMATION="$work/$name.commands" QT_QPA_PLATFORM=offscreen \
    XDG_CONFIG_HOME="$work/$name.config" XDG_DATA_HOME="$work/$name.data" \
    "$@" "$bin" ${chatroom_args[@]+"${chatroom_args[@]}"} >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
}
# send NAME COMMAND...
send() {
  local name=$1
  shift
  printf '%s\n' "$@" >>"$work/$name.commands"
}
# await NAME TEXT: waits until NAME has printed a line holding TEXT
await() {
  for _ in $(seq "${await_tries:-100}"); do
    grep -qF -- "$2" "$work/$1.out" && return 0
    sleep 0.1
  done
  echo "$tool: $1 never showed '$2'" >&2
  cat "$work/$1.out" "$work/$1.err" >&2
  exit 1
}

# Fails, saying what is needed, unless $bin is a chatroom built with the
# automation hook: the window tests' build has it (scripts/test.sh, in
# build-test/); the build for users (scripts/run.sh, in build/) does not.
need_automation_build() {
  local cache
  cache=$(dirname "$bin")/../CMakeCache.txt
  if [ ! -x "$bin" ]; then
    echo "$tool: $bin is not built; build it with the automation hook first" \
      "(bash scripts/test.sh builds build-test/; then BUILD_DIR=build-test)" >&2
    exit 1
  fi
  if ! grep -qx 'CHAT_AUTOMATION:BOOL=ON' "$cache" 2>/dev/null; then
    echo "$tool: $bin was built without the automation hook (CHAT_AUTOMATION=ON);" \
      "use the tests' build: BUILD_DIR=build-test (bash scripts/test.sh makes it)" >&2
    exit 1
  fi
}

# PATH...: fails unless each picture was written by this run.
check_pictures() {
  local picture failed=0
  for picture in "$@"; do
    if [ ! -s "$picture" ] || [ ! "$picture" -nt "$work/started" ]; then
      echo "$tool: $picture was not written" >&2
      failed=1
    fi
  done
  [ "$failed" = 0 ] || exit 1
}
