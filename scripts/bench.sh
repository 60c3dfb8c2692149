#!/usr/bin/env bash
# Measures the relay against direct loopback, socat and proxytunnel in one run,
# with the benchmark kit that lies beside the project (BENCH_KIT to point elsewhere).
# Usage: scripts/bench.sh [build-dir]; every setting of the kit's run.sh passes through
# the environment (ROUNDS, DL_BYTES, RELAYS, OVERRIDES, ...).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
kit=${BENCH_KIT:-$top/../shared/bench}
[ -x "$build/bench/quorvel_bench" ] || { echo "bench.sh: build first (make build)" >&2; exit 1; }
[ -f "$kit/run.sh" ] || { echo "bench.sh: benchmark kit not found at $kit (set BENCH_KIT)" >&2; exit 1; }
for tool in socat proxytunnel; do
  command -v "$tool" >/dev/null || echo "bench.sh: $tool missing (apt-get install $tool): its rows are skipped" >&2
done
export PRODUCT_CMD="exec '$build/bench/quorvel_bench'"
exec bash "$kit/run.sh"
