#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the English translation covers the windows' texts: every text
# that goes through tr() in ui/, and every notice of the session's in
# session/, has an English translation in ui/translations/chatroom_en.ts, and
# the file keeps none for a text that is gone. Exits 1 and lists the texts when not.
#   scripts/translations-check.sh LUPDATE [ROOT]
set -euo pipefail

lupdate=${1:?usage: translations-check.sh LUPDATE [ROOT]}
root=${2:-"$(dirname "$0")/.."}
cd "$root"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp ui/translations/chatroom_en.ts "$scratch/check.ts"
# lupdate merges what the sources say into a copy: a new text comes in as
# unfinished, a text no source has any more is marked vanished.
"$lupdate" -silent -locations none ui session -I . -ts "$scratch/check.ts"
status=0
if grep -B2 'type="unfinished"' "$scratch/check.ts" | grep '<source>'; then
  echo "translations-check: the texts above have no English in ui/translations/chatroom_en.ts" >&2
  status=1
fi
if grep -B2 -E 'type="(vanished|obsolete)"' "$scratch/check.ts" | grep '<source>'; then
  echo "translations-check: ui/translations/chatroom_en.ts translates the texts above, which no source has" >&2
  status=1
fi
exit "$status"
