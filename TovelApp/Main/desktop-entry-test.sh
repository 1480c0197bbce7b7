#!/bin/sh
# The desktop entry and icon as an installation lays them out: the entry valid for the
# desktop's list of applications, naming the installed program, the window's class and
# an icon that is installed beside it.
#   desktop-entry-test.sh BUILD-DIR IDENTIFIER
set -eu
build=$1 identifier=$2
if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "skipped: desktop-file-validate is not installed (tools/install-deps test installs it)"
  exit 77
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component desktop >/dev/null
entry="$prefix/share/applications/$identifier.desktop"
desktop-file-validate "$entry"
value() { sed -n "s/^$1=//p" "$entry"; }
fail() { echo "$entry: $*"; cat "$entry"; exit 1; }
[ "$(value Exec)" = "$prefix/bin/halcyra-tovel" ] || fail "Exec is not the installed program"
[ "$(value StartupWMClass)" = "$identifier" ] || fail "StartupWMClass is not the window's class $identifier"
icon="$prefix/share/icons/hicolor/scalable/apps/$(value Icon).svg"
[ -f "$icon" ] || fail "no icon $icon"
grep -q '<svg' "$icon" || fail "$icon is not an SVG picture"
echo ok
