#!/usr/bin/env bash
# scripts/build-target.sh (what `make run` builds the window with) on a small
# project of its own, with either generator: a build shows how far it is and
# none of the compiler's lines; a failing compile or configure shows the whole
# output and ends with status 1.
#   build_target_test.sh <source-dir>
set -euo pipefail
src=${1:?source dir}
. "$(dirname "$0")/checks.sh" build

project=$scratch/project
mkdir "$project"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(progress C)
add_library(part STATIC part.c)
add_executable(whole main.c)
target_link_libraries(whole part)
add_executable(unrelated unrelated.c)
CMAKE
echo 'int part(void) { return 0; }' >"$project/part.c"
echo 'int part(void); int main(void) { return part(); }' >"$project/main.c"
echo 'int main(void) { return 0; }' >"$project/unrelated.c"

build() { timeout 120 bash "$src/scripts/build-target.sh" "$project" "$@" 2>&1; }

# name | generator ("-" CMake's default)
while IFS='|' read -r name generator; do
  dir=$scratch/build-$name
  flags=()
  [ "$generator" = - ] || flags=(-G "$generator")
  status=0
  out=$(build "$dir" whole 2 "${flags[@]}") || status=$?
  [ "$status" -eq 0 ] || { fail "$name: a good build ended with $status: $out"; continue; }
  grep -qx 'Configuring .* \.\.\.' <<<"$out" || fail "$name: no word of configuring: $out"
  grep -qx ' *100%' <<<"$out" || fail "$name: no progress up to 100%: $out"
  [ "$(grep -cx ' *[0-9]*%' <<<"$out")" -ge 2 ] || fail "$name: progress not shown on the way: $out"
  grep -qiE 'building C object|linking|\.c\.o' <<<"$out" && fail "$name: the compiler's lines were shown: $out"
  [ -x "$dir/whole" ] || fail "$name: the target was not built"
  [ -e "$dir/unrelated" ] && fail "$name: more than the target was built"

  echo 'int part(void) { return undeclared; }' >"$project/part.c"
  status=0
  out=$(build "$dir" whole 2) || status=$?
  echo 'int part(void) { return 0; }' >"$project/part.c"
  [ "$status" -eq 1 ] || fail "$name: a failing compile ended with $status"
  grep -qF "'undeclared' undeclared" <<<"$out" || grep -qF '‘undeclared’ undeclared' <<<"$out" \
    || fail "$name: the compiler's error was not shown: $out"
done <<ROWS
makefiles|-
ninja|Ninja
ROWS

# A project that cannot be configured: CMake's own message is shown.
echo 'message(FATAL_ERROR "no such toolchain here")' >>"$project/CMakeLists.txt"
status=0
out=$(build "$scratch/build-broken" whole 2) || status=$?
[ "$status" -eq 1 ] || fail "broken project: configuring ended with $status"
grep -qF 'no such toolchain here' <<<"$out" || fail "broken project: CMake's message was not shown: $out"

checks_done "build-target.sh shows how far a build is, and the whole output when it fails"
