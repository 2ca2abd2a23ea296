#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds (with AddressSanitizer and UBSan) and runs every test: the
# fuzz targets briefly, then every CTest test (window tests on Qt's offscreen
# platform), then the socket, server and session tests and a room of 10,000
# with ThreadSanitizer (scripts/tsan.sh). Exits non-zero when anything fails.
#
# Run by a user it installs what is missing through sudo and leaves out the
# tests labelled needs-root (network namespaces), saying so. Run with sudo it
# builds and tests as the user who called sudo, then runs those as root. Run
# as root it runs everything as root.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=test
# shellcheck source=scripts/steps.sh
source scripts/steps.sh

bash scripts/setup-debian.sh test

build=${BUILD_DIR:-build-test}
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if started_by_sudo; then
  status=0
  CHAT_ROOT_TESTS_FOLLOW=1 as_sudo_caller scripts/test.sh "$@" || status=$?
  if [ -f "$build/CTestTestfile.cmake" ]; then
    step "running the tests that need root, as root"
    ctest --test-dir "$build" -L needs-root --output-on-failure -j "$(nproc)" || status=$?
    # What ctest wrote stays the user's, like the rest of the build.
    chown -R "$SUDO_UID:$SUDO_GID" "$build"
  fi
  exit "$status"
fi

configure_and_build "$build" "everything, the tests too" \
  -DCMAKE_BUILD_TYPE=Debug -DCHAT_SANITIZE=ON

step "checking licence lines and layout"
# Every source file carries its licence line.
bash scripts/spdx-check.sh
# Every C++ source file is laid out as .clang-format says. git may be this
# clone's owner's and not ours (root in a user's clone): this call only reads
# the list of files, so it takes the clone as it is.
git -c safe.directory="$PWD" ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

step "fuzzing"
fuzz_status=0
bash scripts/fuzz.sh || fuzz_status=$?

step "testing"
ctest_args=()
if [ "$(id -u)" -ne 0 ]; then
  ctest_args=(-LE needs-root)
fi
ctest_status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${ctest_args[@]}" || ctest_status=$?
if [ ${#ctest_args[@]} -gt 0 ] && [ -z "${CHAT_ROOT_TESTS_FOLLOW:-}" ]; then
  left=$(ctest --test-dir "$build" -N -L needs-root | sed -n 's/^Total Tests: //p')
  step "$left tests labelled needs-root were left out (network namespaces);" \
    "sudo bash scripts/test.sh runs them too"
fi

step "the fan-out's threads, with ThreadSanitizer"
tsan_status=0
bash scripts/tsan.sh || tsan_status=$?

if [ "$fuzz_status" -ne 0 ]; then
  echo "test: a fuzz target failed (see above)" >&2
  exit "$fuzz_status"
fi
if [ "$ctest_status" -ne 0 ]; then
  exit "$ctest_status"
fi
if [ "$tsan_status" -ne 0 ]; then
  echo "test: ThreadSanitizer found a race or a test failed with it (see above)" >&2
  exit "$tsan_status"
fi
