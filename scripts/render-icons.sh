#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the PNG icons in data/icons/ from data/chatroom.svg. The PNGs are
# committed, so a build never needs this; run it after changing the SVG.
# Needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."

# The hicolor sizes that menus, docks and software centres ask for most.
sizes=(48 128 256)

command -v rsvg-convert >/dev/null || { echo "render-icons: rsvg-convert missing (apt-get install librsvg2-bin)" >&2; exit 1; }
for size in "${sizes[@]}"; do
  mkdir -p data/icons/"$size"
  rsvg-convert -w "$size" -h "$size" data/chatroom.svg -o data/icons/"$size"/chatroom.png
  echo "render-icons: data/icons/$size/chatroom.png"
done
