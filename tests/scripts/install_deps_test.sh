#!/usr/bin/env bash
# scripts/install-deps.sh's two sets: `run` (what make run installs) holds
# what the program is built and started with and none of the tests' servers;
# the default set holds all of that and the tests' servers and tools.
#   install_deps_test.sh <source-dir>
set -euo pipefail
src=${1:?source dir}
script=$src/scripts/install-deps.sh
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

run_set=$(bash "$script" run --list)
all_set=$(bash "$script" --list)
[ "$all_set" = "$(bash "$script" all --list)" ] || fail "the default set is not 'all'"
for p in cmake g++ qt6-base-dev libkrb5-dev qtkeychain-qt6-dev libsecret-1-0 xvfb; do
  grep -qxF "$p" <<<"$run_set" || fail "the run set lacks $p"
done
for p in tinyproxy squid apache2-utils krb5-kdc krb5-admin-server krb5-user openssh-server curl lintian clang-14 gnome-keyring; do
  grep -qxF "$p" <<<"$run_set" && fail "the run set holds $p, which only the tests need"
  grep -qxF "$p" <<<"$all_set" || fail "the default set lacks $p"
done
while read -r p; do
  grep -qxF "$p" <<<"$all_set" || fail "the default set lacks $p of the run set"
done <<<"$run_set"
if bash "$script" tests --list >/dev/null 2>&1; then fail "an unknown set was taken"; fi
grep -q '^run: deps-run$' "$src/Makefile" || fail "make run does not install the run set alone"

[ "$failures" -eq 0 ] && echo "install-deps sets: ok"
exit $((failures > 0))
