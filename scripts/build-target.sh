#!/usr/bin/env bash
# Configures (once) and builds one target, showing how far the build is
# instead of the compiler's lines: bash scripts/build-target.sh <source-dir>
# <build-dir> <target> <jobs> [cmake configure flags...]. The whole output is kept in
# <build-dir>/build-<target>.log and shown when a step fails. A first build
# takes minutes on a small machine; a new user sees it move, not a silent
# screen. On a terminal the percentage is rewritten in place; elsewhere (a
# CI log, a pipe) a line is printed every tenth of the way.
set -euo pipefail

usage="usage: build-target.sh <source-dir> <build-dir> <target> <jobs> [cmake flags...]"
src=${1:?$usage} build=${2:?$usage} target=${3:?$usage} jobs=${4:?$usage}
shift 4

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "Configuring $build/ ..."
  mkdir -p "$build"
  if ! out=$(cmake -S "$src" -B "$build" "$@" 2>&1); then
    echo "$out"
    echo "Configuring $build/ failed (the lines above)." >&2
    exit 1
  fi
fi

log=$build/build-$target.log
if [ -t 1 ]; then tty=1; else tty=0; fi
echo "Building $target with $jobs jobs (the whole output goes to $log) ..."
start=$SECONDS
# CMake's Makefiles say "[ 45%] ..." for the target's share done; Ninja says
# "[12/85] ...". Only the percentage is shown, when it changes.
cmake --build "$build" -j "$jobs" --target "$target" 2>&1 | tee "$log" | awk -v tty="$tty" '
  function show(p) {
    if (p <= shown) return
    if (tty) { printf "\r  %3d%%", p }
    else if (int(p / 10) > int(shown / 10) || p == 100) { printf "  %3d%%\n", p }
    shown = p
    fflush()
  }
  BEGIN { shown = -1 }
  match($0, /^\[ *[0-9]+%\]/) { show(substr($0, 2, RLENGTH - 3) + 0); next }
  match($0, /^\[[0-9]+\/[0-9]+\]/) {
    split(substr($0, 2, RLENGTH - 2), n, "/")
    if (n[2] > 0) show(int(n[1] * 100 / n[2]))
  }
  END { if (tty && shown >= 0) printf "\n" }
' && statuses=(0 0 0) || statuses=("${PIPESTATUS[@]}")
if [ "${statuses[0]}" -ne 0 ]; then
  cat "$log"
  echo "Building $target failed (the lines above, also in $log)." >&2
  exit 1
fi
[ "${statuses[1]}" -eq 0 ] && [ "${statuses[2]}" -eq 0 ] || exit 1
echo "Built $target in $((SECONDS - start)) s."
