#!/usr/bin/env bash
# Validates what Debian can validate of the desktop integration, and that the
# files agree with each other and with the program:
#   validate_desktop_files.sh <source-dir> <version> <app-id>
set -euo pipefail
src=${1:?source dir} version=${2:?version} id=${3:?app id}
desktop="$src/share/linux/$id.desktop"
metainfo="$src/share/linux/$id.metainfo.xml"
manpage="$src/share/man/quorvel.1"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate --no-net $metainfo"

# man prints formatting warnings on stderr and still succeeds: any line there is a failure.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$manpage" 2>&1 >/dev/null) || fail "man could not format $manpage"
[ -z "$warnings" ] || fail "man --warnings on $manpage: $warnings"

# The entries a menu and a software centre rely on, row by row.
while IFS='|' read -r key value; do
  grep -qxF "$key=$value" "$desktop" || fail "$desktop lacks $key=$value"
done <<ROWS
Type|Application
Name|Quorvel
GenericName|HTTP proxy tunnel
Exec|quorvel
Icon|$id
Terminal|false
ROWS
grep -qE '^Categories=(.*;)?Network;' "$desktop" || fail "$desktop is not in the Network category"
grep -qE '^Comment=.+' "$desktop" || fail "$desktop has no Comment"

grep -qF "<id>$id</id>" "$metainfo" || fail "$metainfo has another id than $id"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "$metainfo launches no $id.desktop"
grep -qF "<release version=\"$version\"" "$metainfo" || fail "$metainfo has no release entry for $version"
grep -qF '<project_license>MIT</project_license>' "$metainfo" || fail "$metainfo does not say the MIT licence"
grep -qF 'MIT License' "$src/LICENSE" || fail "LICENSE is not the MIT licence"
# The project has no web address of its own: no homepage and no screenshot
# address, rather than a placeholder that leads nowhere.
! grep -qiE 'example\.(com|org|net)' "$metainfo" || fail "$metainfo names a placeholder address: $(grep -iE 'example\.' "$metainfo")"
! grep -qE '<url |<screenshots>' "$metainfo" || fail "$metainfo names an address the project does not have"
[ -f "$src/docs/screenshot.png" ] || fail "docs/screenshot.png (the README's picture) is missing"
grep -qF "\"Quorvel $version\"" "$manpage" || fail "$manpage is not for version $version"

# The man page names every place the log can go.
for text in 'XDG_STATE_HOME/quorvel/' '~/.local/state/quorvel/' 'debug-2.log' 'EXIT STATUS'; do
  grep -qF -- "$text" "$manpage" || fail "$manpage does not mention $text"
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "desktop entry, metainfo and man page are valid and agree"
