#!/usr/bin/env bash
# System calls per relayed chunk, log on: every build given runs a 1 GiB
# download and a 1 GiB upload under `strace -c -f` in the benchmark kit, and
# the counts are divided by the log writes (one pwritev per chunk, plus the
# few entries of the tunnel's start and end).
#
#   bench/syscalls.sh NAME=path/to/quorvel-relay [NAME=...]
#
# strace slows the relay down many times over, so these runs give counts, not
# rates. BYTES [1073741824]; BENCH_KIT as for bench/compare.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v strace >/dev/null || { echo "syscalls.sh: strace is missing" >&2; exit 1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-syscalls.XXXXXX")
bytes=${BYTES:-1073741824}
for workload in dl ul; do
  slots=()
  for build in "$@"; do
    name=${build%%=*} relay=$(cd "$(dirname "${build#*=}")" && pwd)/$(basename "${build#*=}")
    mkdir -p "$out/$workload/$name"
    export "PRODUCT_CMD_${name//-/_}=exec strace -f -c -o '$out/$workload/$name/\$\$' '$relay' --listen \"\$LISTEN_PORT\" --proxy \"\$PROXY_HOST:\$PROXY_PORT\" --to \"\$DEST_HOST:\$DEST_PORT\" --log \"\$LOG_FILE\""
    slots+=("product-$name")
  done
  CHECK=0 ROUNDS=1 WORKLOADS=$workload DL_BYTES=$bytes UL_BYTES=$bytes MEAS_TIMEOUT=120 \
    RELAYS="${slots[*]}" OUT="$out/$workload/kit" bash "${BENCH_KIT:-$here/../../shared/bench}/run.sh" >"$out/$workload/kit.log" 2>&1 || true
done
printf '| build | workload | system calls | log writes (chunks) | calls per chunk | the most frequent |\n|---|---|---|---|---|---|\n'
for workload in dl ul; do
  for build in "$@"; do
    name=${build%%=*}
    for f in "$out/$workload/$name"/*; do
      awk -v n="$name" -v w="$workload" '
        $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { call = $NF; count = $4; total += count; calls[call] = count
                                      if (call == "pwritev" || call == "pwritev2") chunks += count }
        END { top = ""; for (k = 0; k < 5; k++) { best = ""; for (c in calls) if (best == "" || calls[c] > calls[best]) best = c
                if (best == "") break; top = top (top ? ", " : "") best " " calls[best]; delete calls[best] }
              printf "| %s | %s | %d | %d | %.1f | %s |\n", n, w, total, chunks, chunks ? total / chunks : 0, top }' "$f"
    done
  done
done
echo "(raw counts in $out)" >&2
