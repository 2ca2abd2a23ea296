# SPDX-License-Identifier: MIT
# Sourced by the scripts a person runs (run.sh, test.sh, package.sh): one line
# on the terminal per step, a step's output in a log file that is named when
# the step fails, and who the work is done as. Set `tool` (the name the lines
# start with) before sourcing.

step() { echo "$tool: $*"; }

step_fail() {
  echo "$tool: $*" >&2
  exit 1
}

# LOG COMMAND...: runs the command with its output into LOG; when it fails,
# the log's last lines and its path, and the script ends.
logged() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    step_fail "$1 failed (the whole log: $log)"
  fi
}

# Whether this runs as root for a user who called sudo: the work is then the
# user's, done as the user.
started_by_sudo() {
  [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] &&
    id -u "$SUDO_USER" >/dev/null 2>&1
}

# What the scripts read from the environment, handed on past sudo (which
# leaves out all but a few variables).
readonly script_variables=(BUILD_DIR FUZZ_BUILD_DIR FUZZ_SECONDS ASAN_OPTIONS UBSAN_OPTIONS
  CHAT_ROOT_TESTS_FOLLOW)

# SCRIPT [ARGS...]: runs the script as the user who called sudo, with that
# user's home and desktop session: sudo leaves out the session's runtime
# folder and bus, which are found again where the login made them.
as_sudo_caller() {
  local uid runtime bus variable
  uid=$(id -u "$SUDO_USER")
  runtime=/run/user/$uid
  local session=()
  for variable in "${script_variables[@]}"; do
    [ -z "${!variable+set}" ] || session+=("$variable=${!variable}")
  done
  if [ -d "$runtime" ] && [ "$(stat -c %u "$runtime")" = "$uid" ]; then
    session+=("XDG_RUNTIME_DIR=$runtime")
    bus=$runtime/bus
    [ ! -S "$bus" ] || session+=("DBUS_SESSION_BUS_ADDRESS=unix:path=$bus")
  fi
  sudo -u "$SUDO_USER" -H -- env "${session[@]}" bash "$@"
}

# DIR: fails, saying what to do, when DIR is there but cannot be written (an
# earlier run as root made it).
writable_dir() {
  [ ! -e "$1" ] || [ -w "$1" ] ||
    step_fail "$1/ belongs to $(stat -c %U "$1"), not to $(id -un) (an earlier run as root?);" \
      "remove it (sudo rm -rf $1) and run this again"
}

# BUILD WHAT [CMAKE-OPTION...]: configures BUILD with the options and builds
# it, WHAT saying on the terminal what is built; each step's output goes to
# its log in BUILD.
configure_and_build() {
  local build=$1 what=$2
  shift 2
  writable_dir "$build"
  step "configuring $build/"
  logged "$build/configure.log" cmake -S . -B "$build" -G Ninja "$@"
  step "building $what"
  logged "$build/build.log" cmake --build "$build" -j "$(nproc)"
}
