#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A manual page against its program: every option row that --help lists (the
# option with its argument, as "--port N") is in the page's OPTIONS and the
# other way round, each default that --help gives is in
# the page's text of that option, no word is hyphenated at the end of a line
# at any usual width, and each Chinese label has an English gloss beside it
# (the page must read under LANG=C, where the label itself renders as nothing).
#
#   pages_test.sh PROGRAM PAGE
set -euo pipefail
program=$1
page=$2
fail=0
problem() {
  echo "pages_test: $(basename "$page"): $*" >&2
  fail=1
}
command -v groff >/dev/null || { echo "pages_test: groff is not installed (groff-base)" >&2; exit 1; }
export LC_ALL=C.UTF-8

help=$("$program" --help) || { echo "pages_test: $program --help failed" >&2; exit 1; }

# The option rows of --help: lines that start with two blanks and a dash, up
# to the gap before the description, e.g. "-h, --help", "--port N".
help_options=$(printf '%s\n' "$help" |
  awk '/^  -/ { sub(/^  /, ""); sub(/  .*/, ""); print }' | LC_ALL=C sort)
# The tags of the .TP items of the page's OPTIONS section, as text:
# '.BI \-\-port " N"' is "--port N", '.BR \-h ", " \-\-help' is "-h, --help".
page_options=$(awk '/^\.SH / { in_options = ($2 == "OPTIONS") } in_options && tag { print; tag = 0 }
    in_options && /^\.TP/ { tag = 1 }' "$page" |
  sed -E 's/^\.[BIR]+ //; s/\\-/-/g; s/"//g; s/ *, */, /g; s/  +/ /g; s/ $//' | LC_ALL=C sort)
[ -n "$help_options" ] || problem "no option found in $program --help"
while read -r row; do
  [ -z "$row" ] || problem "'$row' is in --help but not in OPTIONS"
done < <(LC_ALL=C comm -23 <(printf '%s\n' "$help_options") <(printf '%s\n' "$page_options"))
while read -r row; do
  [ -z "$row" ] || problem "'$row' is in OPTIONS but not in --help"
done < <(LC_ALL=C comm -13 <(printf '%s\n' "$help_options") <(printf '%s\n' "$page_options"))

# Each "default N" of a --help row (wrapped rows joined) stands in that
# option's entry of the page.
while IFS=$'\t' read -r option default; do
  entry=$(perl -ne '
    BEGIN { $want = shift }
    $in = 1 if /^\.SH OPTIONS/; $in = 0 if /^\.SH (?!OPTIONS)/;
    next unless $in;
    if ($tag) { ($t = $_) =~ s/\\-/-/g; $mine = $t =~ /(?:^|[\s"])\Q$want\E(?![a-z-])/; }
    $tag = /^\.TP/;
    $mine = 0 if $tag;
    print if $mine;' -- "$option" "$page")
  grep -qF -- "$default" <<<"$entry" || problem "$option: --help says default $default, the page does not"
done < <(printf '%s\n' "$help" | perl -0777 -ne 's/\n {4,}/ /g; print "$1\t$2\n" while /^  (--[a-z-]+)[^\n]*\(default (\d+)/mg')

# No hyphenation: at no width from 40 to 120 columns, in UTF-8 or ASCII, does
# a line end inside a word.
readonly narrowest=40 widest=120
for device in utf8 ascii; do
  for width in $(seq "$narrowest" "$widest"); do
    broken=$(groff -k -man -T"$device" -P-cbu -rLL="${width}n" -rLT="${width}n" "$page" 2>/dev/null |
      grep -E '[[:alpha:]](‐|-)$' || true)
    if [ -n "$broken" ]; then
      problem "hyphenated at $width columns ($device): $(head -n 1 <<<"$broken")"
      break 2
    fi
  done
done

# A gloss: each run of Chinese characters is followed, on its line or at the
# start of the next, by an English word in parentheses (after the quoted
# argument it is in, if any).
unglossed=$(perl -CSD -ne '
  BEGIN { @lines = () }
  push @lines, $_;
  END {
    for my $i (0 .. $#lines) {
      my $line = $lines[$i];
      next if $line =~ /^\.\\"/;
      while ($line =~ /\p{Han}+/g) {
        my $run = $&;
        my $rest = substr($line, pos($line)) . ($lines[$i + 1] // "");
        # Beside it, or after the rest of the quoted argument it is in.
        print "line ", $i + 1, ": $run\n"
          unless $rest =~ /^(?:[^"\n]*")?[\s"\]\x{2026}」,]*\(\s*[A-Za-z]/;
      }
    }
  }' "$page")
# Every one is told (a pipe into grep -q would end the loop early, and the
# failure with it).
while read -r where; do
  [ -z "$where" ] || problem "no English gloss beside the label at $where"
done <<<"$unglossed"

# man as a reader runs it; no sandbox of its own, which a container may refuse.
command -v man >/dev/null || { echo "pages_test: man is not installed (man-db)" >&2; exit 1; }
for locale in C C.UTF-8; do
  warnings=$(LANG=$locale LC_ALL=$locale MANWIDTH=80 MAN_DISABLE_SECCOMP=1 man -l "$page" 2>&1 >/dev/null) ||
    problem "man -l under LANG=$locale failed: $warnings"
  [ -z "$warnings" ] || problem "man -l under LANG=$locale warns: $(head -n 1 <<<"$warnings")"
done

[ "$fail" = 0 ] && echo "pages_test: $(basename "$page"): ok"
exit "$fail"
