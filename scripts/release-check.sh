#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that everything a user or a distribution reads names the version in
# VERSION. Prints one line per disagreement and exits 1 when there is any.
#   scripts/release-check.sh SRC_DIR [MAN_DIR PROGRAM...]
# SRC_DIR holds VERSION, debian/changelog and data/ (the AppStream metainfo).
# With MAN_DIR (the manual pages as built, their version filled in) and the
# programs (chatroom-server, chatroom), it also checks each program's
# --version and the .TH line of MAN_DIR/<program>.1. (That --help and the
# page list the same options is docs/man/tests/pages_test.sh's check.)
set -uo pipefail

if [ $# -lt 1 ] || [ $# -eq 2 ]; then
  echo "usage: release-check.sh SRC_DIR [MAN_DIR PROGRAM...]" >&2
  exit 2
fi
src=$1
shift
man_dir=${1:-}
[ $# -gt 0 ] && shift

failures=0
fail() {
  echo "release-check: $*" >&2
  failures=$((failures + 1))
}

version=$(head -n 1 "$src/VERSION" 2>/dev/null)
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "release-check: $src/VERSION does not hold a version X.Y.Z" >&2
  exit 1
fi

# The newest changelog entry is the Debian package of this version:
# "chatroom (X.Y.Z-N) ...".
entry=$(head -n 1 "$src/debian/changelog" 2>/dev/null)
if ! [[ $entry =~ ^chatroom\ \(([^\)]*)-[0-9]+\) ]]; then
  fail "debian/changelog: first line is no 'chatroom (VERSION-N)' entry: $entry"
elif [ "${BASH_REMATCH[1]}" != "$version" ]; then
  fail "debian/changelog: newest entry is ${BASH_REMATCH[1]}, VERSION is $version"
fi

# The newest release of the metainfo, and the screenshots taken at its tag.
metainfo="$src/data/io.github.chatroom_lan.chatroom.metainfo.xml"
release=$(grep -m 1 -o '<release version="[^"]*"' "$metainfo" 2>/dev/null | cut -d '"' -f 2)
[ "$release" = "$version" ] ||
  fail "metainfo: newest release is '${release}', VERSION is $version"
while read -r tag; do
  [ "$tag" = "v$version" ] || fail "metainfo: a screenshot is taken from $tag, not v$version"
done < <(grep -o '/v[0-9][^/]*/' "$metainfo" | tr -d /)

# What agreed, said once at the end.
agreed() {
  [ "$failures" -eq 0 ] && echo "release-check: $version in VERSION, debian/changelog, the metainfo$1"
  exit $((failures > 0))
}

[ -n "$man_dir" ] || agreed ""

for program in "$@"; do
  name=$(basename "$program")
  page="$man_dir/$name.1"
  if ! out=$("$program" --version 2>&1); then
    fail "$name --version failed: $out"
  elif [ "$out" != "$name $version" ]; then
    fail "$name --version prints '$out', VERSION is $version"
  fi
  if [ ! -f "$page" ]; then
    fail "$page: no such manual page"
    continue
  fi
  th=$(grep -m 1 '^\.TH ' "$page")
  [[ $th == *"\"chatroom $version\""* ]] || fail "$name.1: .TH does not name chatroom $version: $th"
done

agreed ", and the --version and manual page of $(printf '%s ' "${@##*/}" | sed 's/ $//')"
