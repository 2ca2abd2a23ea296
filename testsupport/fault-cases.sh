# SPDX-License-Identifier: MIT
# Sourced by the self-tests of the release's checks (release-check-test.sh,
# pages-test-test.sh): each runs its check on a small fixture that agrees with
# itself, then on copies with one fault put in at a time.
#
#   run_fault_cases MAKE RUN CASE...
#
# Makes the fixture with `MAKE DIR` in a temporary folder; `RUN DIR` must
# pass on it. Then for each CASE, "file|sed expression that puts the fault
# in|what the check must say", makes a fresh fixture, puts the fault into
# DIR/file with sed, and runs `RUN DIR`: it must exit 1 and say that. Prints
# each case that is not caught (returning 1), or how many were.
run_fault_cases() {
  local make=$1 run=$2
  shift 2
  fault_cases_work=$(mktemp -d)
  trap 'rm -rf "$fault_cases_work"' EXIT
  local root="$fault_cases_work/good" entry file fault expected status out failed=0
  "$make" "$root"
  if ! out=$("$run" "$root" 2>&1); then
    printf 'FAIL: a fixture that agrees with itself is refused:\n%s\n' "$out"
    return 1
  fi
  root="$fault_cases_work/case"
  for entry in "$@"; do
    IFS='|' read -r file fault expected <<<"$entry"
    rm -rf "$root"
    "$make" "$root"
    sed -i -e "$fault" "$root/$file"
    status=0
    out=$("$run" "$root" 2>&1) || status=$?
    if [ "$status" -ne 1 ] || [[ $out != *"$expected"* ]]; then
      printf 'FAIL: %s with "%s": exit %s, wanted 1 and "%s"; got:\n%s\n' \
        "$file" "$fault" "$status" "$expected" "$out"
      failed=1
    fi
  done
  [ "$failed" -eq 1 ] || echo "each of the $# faults caught and named"
  return "$failed"
}
