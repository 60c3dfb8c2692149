#!/usr/bin/env bash
# Debian's own checks of the built package: `lintian --pedantic` prints no
# error (E:) and no warning (W:), except about the maintainer's address, which
# is whoever builds the package (make package MAINTAINER=...) and not the
# project's to fix.
#   lintian_test.sh <build-dir>
set -euo pipefail
build=${1:?build dir}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-lintian.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack (is a maintainer configured? make package MAINTAINER='Name <mail>')" >&2
  exit 1
fi
debs=("$scratch"/out/quorvel_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one quorvel_*.deb, got: ${debs[*]}" >&2; exit 1; }

status=0
report=$(lintian --pedantic --no-cfg "${debs[0]}" 2>&1) || status=$?
echo "$report"
# lintian's own failure (not its findings: those are judged below) is one too.
[ "$status" -le 2 ] || { echo "FAIL: lintian ended with status $status" >&2; exit 1; }
grep -qE '^(E|W|I|P|N|X|O): |running with root' <<<"$report" || [ -z "$report" ] \
  || { echo "FAIL: lintian printed something other than tags" >&2; exit 1; }
# Tag lines read "E: quorvel: tag-name [context]".
bad=$(grep -E '^[EW]: ' <<<"$report" | grep -vE '^[EW]: [^ ]+: [^ ]*(maintainer|mail)[^ ]* ' || true)
[ -z "$bad" ] || { echo "FAIL: lintian errors or warnings:" >&2; echo "$bad" >&2; exit 1; }
echo "lintian --pedantic: no error or warning on $(basename "${debs[0]}")"
