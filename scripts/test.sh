#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds (with AddressSanitizer and UBSan) and runs every test: the
# fuzz targets briefly, then every CTest test (window tests on Qt's offscreen
# platform). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh

build=${BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCHAT_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"

# Every source file carries its licence line.
bash scripts/spdx-check.sh

# Every C++ source file is laid out as .clang-format says.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

fuzz_status=0
bash scripts/fuzz.sh || fuzz_status=$?

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest_status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || ctest_status=$?

if [ "$fuzz_status" -ne 0 ]; then
  echo "test: a fuzz target failed (see above)" >&2
  exit "$fuzz_status"
fi
exit "$ctest_status"
