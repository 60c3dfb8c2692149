#!/usr/bin/env bash
# Builds the TunnelSession event-sequence fuzzer and the proxy authentication
# fuzzer (clang, libFuzzer, ASan + UBSan) and runs them for FUZZ_SECONDS (60 by
# default) in all: three quarters for the session, a quarter for the
# authentication parsers and handshake (fuzz_proxyauth, seeds in
# tests/fuzz/auth-seeds, corpus in <build-dir>/fuzz/auth-corpus).
#
#   scripts/fuzz.sh [build-dir]            build-dir: build-fuzz by default
#
# The corpus grows in <build-dir>/fuzz/corpus, starting from tests/fuzz/seeds.
# A crash, leak or hang makes the script fail; its input is kept in
# <build-dir>/fuzz/artifacts/. To replay one and see every step:
#   FUZZ_VERBOSE=1 <build-dir>/tests/fuzz/fuzz_tunnelsession <artifact>
# and to shrink it: add -minimize_crash=1 -runs=20000 before the file.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-fuzz}")
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++-14}

if ! command -v "$cxx" >/dev/null; then
    echo "fuzz.sh: $cxx not found; install it with: sudo apt-get install clang-14 libclang-rt-14-dev" >&2
    exit 2
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DQUORVEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target fuzz_tunnelsession fuzz_proxyauth -j "$(nproc)"
auth_seconds=$(( seconds / 4 > 0 ? seconds / 4 : 1 ))
session_seconds=$(( seconds - auth_seconds > 0 ? seconds - auth_seconds : 1 ))

work=$build/fuzz
mkdir -p "$work/corpus" "$work/auth-corpus" "$work/artifacts" "$work/tmp"
cp "$root"/tests/fuzz/seeds/* "$work/corpus/"
cp "$root"/tests/fuzz/auth-seeds/* "$work/auth-corpus/"

# The traffic logs of the runs go to a directory of this build, not the system's.
status=0
TMPDIR=$work/tmp "$build/tests/fuzz/fuzz_tunnelsession" \
    -max_total_time="$session_seconds" \
    -timeout=10 \
    -max_len=1024 \
    -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" \
    "$work/corpus" || status=$?

if [ "$status" -ne 0 ]; then
    echo "fuzz.sh: the fuzzer stopped with status $status; inputs kept in $work/artifacts/:" >&2
    ls -t "$work/artifacts/" >&2 || true
    exit "$status"
fi

"$build/tests/fuzz/fuzz_proxyauth" \
    -max_total_time="$auth_seconds" \
    -timeout=10 \
    -max_len=4096 \
    -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/auth-" \
    "$work/auth-corpus" || status=$?
if [ "$status" -ne 0 ]; then
    echo "fuzz.sh: fuzz_proxyauth stopped with status $status; inputs kept in $work/artifacts/ (auth-*)" >&2
    exit "$status"
fi
echo "fuzz.sh: ran clean for $seconds s; corpus: $(find "$work/corpus" -type f | wc -l) inputs," \
    "authentication corpus: $(find "$work/auth-corpus" -type f | wc -l) inputs"
