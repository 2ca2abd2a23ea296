#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Each benchmark asked for --help prints its usage on stdout and exits 0 at
# once, without starting a server or a window.
#
#   help_test.sh PROGRAM...
set -uo pipefail
# A benchmark that ignores --help starts its run, which takes far longer.
readonly help_seconds=20
failed=0
for program in "$@"; do
  name=$(basename "$program")
  out=$(timeout "$help_seconds" "$program" --help 2>/dev/null)
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "help_test: $name --help exited $status" >&2
    failed=1
  elif [[ $out != "usage: $name "* ]]; then
    echo "help_test: $name --help did not print its usage on stdout: ${out:0:200}" >&2
    failed=1
  fi
done
exit "$failed"
