#!/usr/bin/env bash
# `cmake --install` with a prefix and DESTDIR (what `make install PREFIX=... DESTDIR=...`
# runs) stages every file under DESTDIR/PREFIX and nothing elsewhere:
#   install_test.sh <build-dir> <icon sizes, e.g. "16 32">
set -euo pipefail
build=${1:?build dir} iconSizes=${2:?icon sizes}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=/opt/quorvel-test
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

DESTDIR="$scratch/stage" cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 \
  || { cat "$scratch/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }

expected=(bin/quorvel share/applications/org.quorvel.Quorvel.desktop
          share/metainfo/org.quorvel.Quorvel.metainfo.xml share/man/man1/quorvel.1.gz)
for size in $iconSizes; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/org.quorvel.Quorvel.png")
done
expected+=(bin/quorvel-relay)
# The completion where bash-completion looks for this prefix: its completionsdir
# taken relative to its own prefix (XDG_DATA_DIRS leads it to <prefix>/share).
completions=$(pkg-config --variable=completionsdir bash-completion)
completionPrefix=$(pkg-config --variable=prefix bash-completion)
[ -n "$completions" ] && [ "${completions#"$completionPrefix"/}" != "$completions" ] \
  || fail "bash-completion's completionsdir '$completions' is not under its prefix '$completionPrefix'"
expected+=("${completions#"$completionPrefix"/}/quorvel-relay")
for path in "${expected[@]}"; do
  [ -f "$scratch/stage$prefix/$path" ] || fail "not installed: $prefix/$path"
done
[ -x "$scratch/stage$prefix/bin/quorvel" ] || fail "$prefix/bin/quorvel is not executable"

# Each icon is drawn at the size its directory names.
for size in $iconSizes; do
  png="$scratch/stage$prefix/share/icons/hicolor/${size}x${size}/apps/org.quorvel.Quorvel.png"
  [ -f "$png" ] && { file -b "$png" | grep -q "^PNG image data, $size x $size," || fail "$png is $(file -b "$png")"; }
done
# bash-completion itself finds it there when it first completes the command.
loaded=$(XDG_DATA_DIRS="$scratch/stage$prefix/share" bash -c \
  'source /usr/share/bash-completion/bash_completion && __load_completion quorvel-relay && complete -p quorvel-relay' 2>&1) \
  || fail "bash-completion does not load the completion from $prefix: $loaded"
# The man page is gzip data that man can read.
gzip -t "$scratch/stage$prefix/share/man/man1/quorvel.1.gz" || fail "quorvel.1.gz is not gzip data"

outside=$(cd "$scratch/stage" && find . -mindepth 1 -not -path ".$prefix" -not -path ".$prefix/*" \
  -not -path ./opt | head)
[ -z "$outside" ] || fail "installed outside $prefix: $outside"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "installed tree under DESTDIR$prefix checked"
