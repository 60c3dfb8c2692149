#!/usr/bin/env bash
# System calls per relayed chunk, log on: every build given runs a 1 GiB
# download and a 1 GiB upload in the benchmark kit under `perf stat`, which
# counts the system calls of all the relay's threads at the kernel's trace
# points without slowing them down much, and the counts are divided by the
# relayed chunks: the sends to a socket (one sendmsg per chunk that the peer
# takes whole; the log's writes may carry several chunks each, so they are
# not the measure).
#
#   bench/syscalls.sh NAME=path/to/quorvel-relay [NAME=...]
#
# BYTES [1073741824]; BENCH_KIT as for bench/compare.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v perf >/dev/null || { echo "syscalls.sh: perf is missing (linux-perf)" >&2; exit 1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-syscalls.XXXXXX")
bytes=${BYTES:-1073741824}
calls=(futex read poll sendmsg pwritev write recvfrom epoll_wait ppoll)
events=raw_syscalls:sys_enter
for c in "${calls[@]}"; do events+=",syscalls:sys_enter_$c"; done
for workload in dl ul; do
  slots=()
  for build in "$@"; do
    name=${build%%=*} relay=$(cd "$(dirname "${build#*=}")" && pwd)/$(basename "${build#*=}")
    mkdir -p "$out/$workload/$name"
    # perf ignores the kit's SIGTERM (the relay installs its own handler and
    # ends), so that it lives to write its counts when the relay has gone.
    export "PRODUCT_CMD_${name//-/_}=trap '' TERM; exec perf stat -x, -e '$events' -o '$out/$workload/$name/\$\$' -- '$relay' --listen \"\$LISTEN_PORT\" --proxy \"\$PROXY_HOST:\$PROXY_PORT\" --to \"\$DEST_HOST:\$DEST_PORT\" --log \"\$LOG_FILE\""
    slots+=("product-$name")
  done
  CHECK=0 ROUNDS=1 WORKLOADS=$workload DL_BYTES=$bytes UL_BYTES=$bytes MEAS_TIMEOUT=120 \
    RELAYS="${slots[*]}" OUT="$out/$workload/kit" bash "${BENCH_KIT:-$here/../../shared/bench}/run.sh" >"$out/$workload/kit.log" 2>&1 || true
done
printf '| build | workload | system calls | sends (chunks) | calls per chunk | per chunk, the most frequent |\n|---|---|---|---|---|---|\n'
for workload in dl ul; do
  for build in "$@"; do
    name=${build%%=*}
    for f in "$out/$workload/$name"/*; do
      awk -F, -v n="$name" -v w="$workload" '
        $3 == "raw_syscalls:sys_enter" { total = $1 }
        $3 ~ /^syscalls:sys_enter_/ { c = $3; sub(/^syscalls:sys_enter_/, "", c); calls[c] = $1
                                      if (c == "sendmsg") chunks += $1 }
        END { top = ""; for (k = 0; k < 5; k++) { best = ""; for (c in calls) if (best == "" || calls[c] > calls[best]) best = c
                if (best == "" || calls[best] == 0) break
                top = top (top ? ", " : "") sprintf("%s %.2f", best, chunks ? calls[best] / chunks : 0); delete calls[best] }
              printf "| %s | %s | %d | %d | %.2f | %s |\n", n, w, total, chunks, chunks ? total / chunks : 0, top }' "$f"
    done
  done
done
echo "(raw counts in $out)" >&2
