#!/usr/bin/env bash
# Where the relay's time goes, log on: every build given runs one download of
# BYTES [1073741824] under `perf record` in the benchmark kit, and the symbols
# with the largest share of the relay's samples (kernel and program) are listed.
#
#   bench/profile.sh NAME=path/to/quorvel-relay [NAME=...]
#
# WORKLOAD [dl] (or ul); BENCH_KIT as for bench/compare.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v perf >/dev/null || { echo "profile.sh: perf is missing" >&2; exit 1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-profile.XXXXXX")
bytes=${BYTES:-1073741824}
slots=()
for build in "$@"; do
  name=${build%%=*} relay=$(cd "$(dirname "${build#*=}")" && pwd)/$(basename "${build#*=}")
  export "PRODUCT_CMD_${name//-/_}=exec perf record -q -F 999 -o '$out/$name.data' -- '$relay' --listen \"\$LISTEN_PORT\" --proxy \"\$PROXY_HOST:\$PROXY_PORT\" --to \"\$DEST_HOST:\$DEST_PORT\" --log \"\$LOG_FILE\""
  slots+=("product-$name")
done
CHECK=0 ROUNDS=1 WORKLOADS=${WORKLOAD:-dl} DL_BYTES=$bytes UL_BYTES=$bytes MEAS_TIMEOUT=120 \
  RELAYS="${slots[*]}" OUT="$out/kit" bash "${BENCH_KIT:-$here/../../shared/bench}/run.sh" >"$out/kit.log" 2>&1 || true
# perf writes its file as it ends, after the relay; wait for it.
for build in "$@"; do
  name=${build%%=*}
  for _ in $(seq 50); do perf report -i "$out/$name.data" --stdio >/dev/null 2>&1 && break; sleep 0.2; done
  echo "## $name"
  perf report -i "$out/$name.data" --no-children --sort sym --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -12
done
echo "(raw profiles in $out)" >&2
