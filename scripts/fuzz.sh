#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang and runs each briefly from a copy of
# its seed corpus, so the checked-in corpus stays as it is. Fails if any target
# finds a crash. Skipped when clang-14 is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++-14 >/dev/null; then
  echo "fuzz: clang++-14 not found, skipped"
  exit 0
fi

tool=fuzz
# shellcheck source=scripts/steps.sh
source scripts/steps.sh
build=${FUZZ_BUILD_DIR:-build-fuzz}
writable_dir "$build"
seconds=${FUZZ_SECONDS:-4}
targets=(fuzz_online_list fuzz_framing fuzz_reader fuzz_text_edge fuzz_extension)

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCHAT_FUZZ=ON -DCHAT_BUILD_UI=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for target in "${targets[@]}"; do
  corpus_name=${target#fuzz_}
  mkdir -p "$work/$corpus_name" "$work/$corpus_name-artifacts"
  cp fuzz/corpus/"$corpus_name"/* "$work/$corpus_name/"
  log="$work/$target.log"
  if "$build/fuzz/$target" -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 \
      -artifact_prefix="$work/$corpus_name-artifacts/" "$work/$corpus_name" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz: $target ok, $runs runs in ${seconds}s"
  else
    failed=1
    echo "fuzz: $target FAILED, see below"
    tail -n 40 "$log"
    for artifact in "$work/$corpus_name-artifacts"/*; do
      [ -e "$artifact" ] || continue
      echo "input ($artifact):"
      od -An -tx1 "$artifact" | head -n 20
    done
  fi
done
exit "$failed"
