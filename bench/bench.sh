#!/usr/bin/env bash
# Measures quorvel-relay (listen mode) against direct loopback, socat and proxytunnel
# in one run (bench/compare.sh puts several builds and modes side by side), with the benchmark kit that lies beside the project (BENCH_KIT to point
# elsewhere). RELAY_LOG=0 runs it without the traffic log (default: with --log).
# Usage: bench/bench.sh [build-dir]; every setting of the kit's run.sh passes through
# the environment (ROUNDS, DL_BYTES, RELAYS, OVERRIDES, ...).
set -euo pipefail
. "$(dirname "$0")/kit-paths.sh" "${1:-}" run.sh
for tool in socat proxytunnel; do
  command -v "$tool" >/dev/null || echo "bench.sh: $tool missing (apt-get install $tool): its rows are skipped" >&2
done
# The kit exports LISTEN_PORT, PROXY_HOST, PROXY_PORT, DEST_HOST, DEST_PORT and LOG_FILE.
cmd="exec '$relay' --listen \"\$LISTEN_PORT\" --proxy \"\$PROXY_HOST:\$PROXY_PORT\" --to \"\$DEST_HOST:\$DEST_PORT\""
[ "${RELAY_LOG:-1}" != 0 ] && cmd="$cmd --log \"\$LOG_FILE\""
export PRODUCT_CMD=$cmd
exec bash "$kit/run.sh"
