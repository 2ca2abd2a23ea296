#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The setup's lists and debian/control say the same: every build dependency
# of the packages is in what run.sh installs (those only the tests need, the
# <!nocheck> ones, in what test.sh installs), and so is every package the
# programs depend on at run time.
#
#   setup-lists-test.sh SOURCE-TREE
set -euo pipefail
tree=$1
control=$tree/debian/control
run=$(bash "$tree/scripts/setup-debian.sh" --list run)
test=$(bash "$tree/scripts/setup-debian.sh" --list test)
failed=0

# FIELD: its entries, one a line, as "name profile" (profile: nocheck or empty),
# with versions, architectures and alternatives after the first left out;
# substitutions (${...}) and the packaging's own tools are not the setup's.
entries() {
  awk -v field="$1" '
    /^[A-Za-z-]+:/ { on = ($1 == field ":"); sub(/^[A-Za-z-]+:/, "") }
    /^$/ { on = 0 }
    on { print }' "$control" | tr ',' '\n' | sed -E 's/^ +//; s/ +$//' | grep -v '^$' |
    while read -r entry; do
      name=${entry%% *}
      name=${name%%|*}
      case $name in '${'* | debhelper* | dh-*) continue ;; esac
      profile=
      [[ $entry != *'<!nocheck>'* ]] || profile=nocheck
      echo "$name $profile"
    done
}

while read -r name profile; do
  if [ "$profile" = nocheck ]; then
    grep -qxF "$name" <<<"$test" || {
      echo "setup-lists-test: $name (Build-Depends, for the tests) is not in setup-debian.sh's test list" >&2
      failed=1
    }
  else
    grep -qxF "$name" <<<"$run" || {
      echo "setup-lists-test: $name (Build-Depends) is not in setup-debian.sh's run list" >&2
      failed=1
    }
  fi
done < <(entries Build-Depends)

while read -r name _; do
  grep -qxF "$name" <<<"$run" || {
    echo "setup-lists-test: $name (a package's Depends) is not in setup-debian.sh's run list" >&2
    failed=1
  }
done < <(entries Depends)

[ "$failed" = 0 ] && echo "setup-lists-test: ok"
exit "$failed"
