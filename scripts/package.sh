#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages chatroom and chatroom-server into dist/: installs
# what is missing (through sudo when run by a user), validates the desktop entry, the AppStream
# metainfo and the systemd unit, runs dpkg-buildpackage (the tests run in it)
# on a copy of the tree, then lintian. Exits non-zero when anything fails,
# including any lintian error or warning.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=package
# shellcheck source=scripts/steps.sh
source scripts/steps.sh

# What building and checking the packages needs beyond the tests (which the
# build runs).
bash scripts/setup-debian.sh test dpkg-dev debhelper fakeroot lintian \
  appstream desktop-file-utils systemd man-db

# Then whatever debian/control's Build-Depends names that is still missing (the
# first of alternatives, versions left to apt-get).
unmet=$(dpkg-checkbuilddeps 2>&1 | sed -n 's/.*Unmet build dependencies: //p' |
  sed -E 's/ *\([^)]*\)//g; s/ *\[[^]]*\]//g; s/ *<[^>]*>//g; s/ *\| *[^ ]+//g')
# shellcheck disable=SC2086 # one package name per word
[ -z "$unmet" ] || bash scripts/setup-debian.sh test $unmet

app_id=io.github.chatroom_lan.chatroom
dist=${DIST_DIR:-dist}

# The version is VERSION's; debian/changelog adds the package's revision, and
# the check holds its newest entry (and the metainfo's) to VERSION.
step "release-check"
bash scripts/release-check.sh .
version=$(cat VERSION)
deb_version=$(dpkg-parsechangelog -S Version)

step "desktop-file-validate"
desktop-file-validate "data/$app_id.desktop"
# --no-net: the homepage and screenshot URLs are checked by whoever publishes
# them; a build machine may be offline.
step "appstreamcli validate"
appstreamcli validate --no-net --pedantic "data/$app_id.metainfo.xml"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The build runs on a copy, so that dpkg-buildpackage's output (it writes the
# .debs into the parent folder) and debian/'s leftovers stay out of the tree.
src="$work/chatroom-$version"
mkdir -p "$src"
tar -C . --exclude='./build*' --exclude="./$dist" --exclude=./.git --exclude=./out \
  --exclude='./obj-*' --exclude=./fuzz/corpus-work -cf - . | tar -C "$src" -xf -

step "dpkg-buildpackage -us -uc -b: building and testing (a few minutes)"
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
(cd "$src" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || {
  tail -n 80 "$work/build.log"
  # The work folder goes; the log is kept.
  kept=$(mktemp --tmpdir chatroom-package.XXXXXX.log)
  cp "$work/build.log" "$kept"
  step_fail "dpkg-buildpackage failed (the whole log: $kept)"
}
grep -E '^(100% tests passed|[0-9]+% tests passed|Total Test time)' "$work/build.log" || true

# dist/ holds the two packages to install; dist/debug/ the debug symbols and
# the build's .changes and .buildinfo.
mkdir -p "$dist/debug"
rm -f "$dist"/chatroom*.deb "$dist"/debug/chatroom*
cp "$work"/chatroom_"$deb_version"_*.deb "$work"/chatroom-server_"$deb_version"_*.deb "$dist"/
cp "$work"/*-dbgsym_*.deb "$work"/*.changes "$work"/*.buildinfo "$dist"/debug/
ls -l "$dist"/ "$dist"/debug/

# The desktop entry, the icon and the window belong together: the icon is
# installed under the name the entry gives (the application id), and
# StartupWMClass is the window's X11 class (Qt takes the program's name).
step "desktop entry, icon and window class"
entry_icon=$(sed -n 's/^Icon=//p' "data/$app_id.desktop")
wm_class=$(sed -n 's/^StartupWMClass=//p' "data/$app_id.desktop")
contents=$(dpkg-deb -c "$dist"/chatroom_"$deb_version"_*.deb)
for wanted in "./usr/share/icons/hicolor/scalable/apps/$entry_icon.svg" "./usr/bin/$wm_class"; do
  if [ "$entry_icon" != "$app_id" ] || ! grep -qF " $wanted" <<<"$contents"; then
    step "the desktop entry names icon '$entry_icon' and window class '$wm_class'," \
      "but the package has no $wanted (or the icon is not $app_id)" >&2
    exit 1
  fi
done

# The unit as packaged, its paths moved into the unpacked package, so that
# systemd-analyze finds the program and (through MANPATH) its manual page.
step "systemd-analyze verify"
root="$work/root"
mkdir -p "$root"
dpkg-deb -x "$dist"/chatroom-server_"$deb_version"_*.deb "$root"
sed -e "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" \
    -e "s|^EnvironmentFile=-/etc/|EnvironmentFile=-$root/etc/|" \
    "$root/lib/systemd/system/chatroom-server.service" >"$work/chatroom-server.service"
# It only warns about a setting it cannot parse, and ignores it: any output fails.
verify_status=0
verify_out=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$work/chatroom-server.service" 2>&1) ||
  verify_status=$?
if [ "$verify_status" -ne 0 ] || [ -n "$verify_out" ]; then
  printf '%s\n' "$verify_out" >&2
  step "systemd-analyze verify failed" >&2
  exit 1
fi

step "lintian"
# On the build's own folder, where the .changes has every file it lists beside it.
lintian --fail-on error,warning --display-info "$work"/chatroom_"$deb_version"_*.changes
step "ok, $(cd "$dist" && ls ./*.deb | tr '\n' ' ')"
