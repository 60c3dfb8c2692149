#!/usr/bin/env bash
# System calls per relayed chunk, log on: every build given runs a 1 GiB
# download and a 1 GiB upload in the benchmark kit under `perf stat`, which
# counts the system calls of all the relay's threads at the kernel's trace
# points without slowing them down much, and the counts are divided by the
# relayed chunks: the sends to a socket (one sendmsg per chunk that the peer
# takes whole; the log's writes may carry several chunks each, so they are
# not the measure). The steady state leaves out a run's fixed cost (below).
#
#   bench/syscalls.sh NAME=path/to/quorvel-relay [NAME=...]
#
# BYTES [1073741824], SMALL_BYTES [1048576]; BENCH_KIT as for bench/compare.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v perf >/dev/null || { echo "syscalls.sh: perf is missing (linux-perf)" >&2; exit 1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-syscalls.XXXXXX")
bytes=${BYTES:-1073741824}
calls=(futex read poll sendmsg pwritev write recvfrom epoll_wait ppoll)
events=raw_syscalls:sys_enter
for c in "${calls[@]}"; do events+=",syscalls:sys_enter_$c"; done
# Each build also runs a 1 MiB transfer (SMALL_BYTES): its calls are the
# fixed cost of a run (loading, the listener, the proxy's connection and
# answer, the log's opening, the end), about 700 here, so the steady state
# per chunk is the difference of the two runs over the difference of their
# chunks.
small=${SMALL_BYTES:-1048576}
measure() { # workload size dir
  local slots=() build name relay
  for build in "${builds[@]}"; do
    name=${build%%=*} relay=$(cd "$(dirname "${build#*=}")" && pwd)/$(basename "${build#*=}")
    mkdir -p "$3/$name"
    # perf ignores the kit's SIGTERM (the relay installs its own handler and
    # ends), so that it lives to write its counts when the relay has gone.
    export "PRODUCT_CMD_${name//-/_}=trap '' TERM; exec perf stat -x, -e '$events' -o '$3/$name/counts' -- '$relay' --listen \"\$LISTEN_PORT\" --proxy \"\$PROXY_HOST:\$PROXY_PORT\" --to \"\$DEST_HOST:\$DEST_PORT\" --log \"\$LOG_FILE\""
    slots+=("product-$name")
  done
  CHECK=0 ROUNDS=1 WORKLOADS=$1 DL_BYTES=$2 UL_BYTES=$2 MEAS_TIMEOUT=120 \
    RELAYS="${slots[*]}" OUT="$3/kit" bash "${BENCH_KIT:-$here/../../shared/bench}/run.sh" >"$3/kit.log" 2>&1 || true
}
# One line of a perf stat file: total calls, chunks (sends), the five most frequent per chunk.
counts() {
  awk -F, '
    $3 == "raw_syscalls:sys_enter" { total = $1 }
    $3 ~ /^syscalls:sys_enter_/ { c = $3; sub(/^syscalls:sys_enter_/, "", c); calls[c] = $1
                                  if (c == "sendmsg") chunks += $1 }
    END { top = ""; for (k = 0; k < 5; k++) { best = ""; for (c in calls) if (best == "" || calls[c] > calls[best]) best = c
            if (best == "" || calls[best] == 0) break
            top = top (top ? ", " : "") sprintf("%s %.2f", best, chunks ? calls[best] / chunks : 0); delete calls[best] }
          printf "%d\t%d\t%s\n", total, chunks, top }' "$1"
}
builds=("$@")
for workload in dl ul; do
  measure "$workload" "$bytes" "$out/$workload"
  measure "$workload" "$small" "$out/$workload-small"
done
printf '| build | workload | system calls | sends (chunks) | calls per chunk | steady state per chunk | per chunk, the most frequent |\n|---|---|---|---|---|---|---|\n'
for workload in dl ul; do
  for build in "$@"; do
    name=${build%%=*}
    IFS=$'\t' read -r total chunks top < <(counts "$out/$workload/$name/counts")
    IFS=$'\t' read -r fixed fixedChunks _ < <(counts "$out/$workload-small/$name/counts")
    awk -v n="$name" -v w="$workload" -v t="$total" -v c="$chunks" -v f="$fixed" -v fc="$fixedChunks" -v top="$top" 'BEGIN {
      printf "| %s | %s | %d | %d | %.2f | %.2f | %s |\n", n, w, t, c, (c ? t / c : 0), (c > fc ? (t - f) / (c - fc) : 0), top }'
  done
done
echo "(raw counts in $out)" >&2
