#!/usr/bin/env bash
# Lists the source files (C++, CMake, shell) that lack an
# "SPDX-License-Identifier: MIT" line in their first lines, and exits 1 when
# there are any. With --fix it adds the line instead: first in the head comment
# of C++ files, after the shebang (if any) of CMake and shell files.
#   scripts/spdx-check.sh [--fix] [DIR]   (DIR defaults to the project root)
set -euo pipefail

# How far down the tag may sit: below a shebang and a line or two of a head
# comment, but not somewhere in the body.
readonly head_lines=5
readonly tag='SPDX-License-Identifier: MIT'

fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# Build and packaging output, version control and debian/ (whose licence is
# stated in debian/copyright) are not sources.
list_sources() {
  find . \( -path ./.git -o -path './build*' -o -path ./out -o -path ./dist \
            -o -path ./debian -o -path ./obj-\* -o -name .git \) -prune -o \
         -type f \( -name '*.h' -o -name '*.h.in' -o -name '*.cpp' -o -name '*.cmake' \
                    -o -name CMakeLists.txt -o -name '*.sh' \) -print | sed 's|^\./||' | sort
}

# add_tag FILE: puts the tag line where the file's head comment is.
add_tag() {
  local file=$1 line tmp
  case "$file" in
    *.h | *.h.in | *.cpp) line="// $tag" ;;
    *) line="# $tag" ;;
  esac
  tmp=$(mktemp)
  if [ "$line" != "// $tag" ] && head -n 1 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; printf '%s\n' "$line"; tail -n +2 "$file"; } >"$tmp"
  else
    { printf '%s\n' "$line"; cat "$file"; } >"$tmp"
  fi
  # cat keeps the file's own mode (an executable script stays executable).
  cat "$tmp" >"$file"
  rm -f "$tmp"
}

missing=0
while IFS= read -r file; do
  head -n "$head_lines" "$file" | grep -qF "$tag" && continue
  if [ "$fix" -eq 1 ]; then
    add_tag "$file"
    echo "spdx: added to $file"
  else
    echo "$file"
    missing=$((missing + 1))
  fi
done < <(list_sources)

if [ "$fix" -eq 0 ] && [ "$missing" -gt 0 ]; then
  echo "spdx: $missing files lack '$tag' in their first $head_lines lines" >&2
  exit 1
fi
exit 0
