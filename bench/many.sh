#!/usr/bin/env bash
# Several tunnels at once through one quorvel-relay --listen --keep-listening
# with the traffic log on: N clients (1, 4, 8 by default) each download
# and then upload the same number of bytes at the same time, through the
# benchmark kit's proxy (cproxy) to its destination (bt serve), in a private
# network namespace. Each round starts a fresh relay and deletes its log.
#
# Prints one table row per round, direction and N: the aggregate rate (all
# bytes over the time from the first client's start to the last one's end),
# each tunnel's rate against the round's mean, and the relay's peak resident
# memory (VmHWM, sampled by bt watch) and CPU time; then the aggregate at N
# against N = 1 of the same run.
#
# Usage: bench/many.sh [build-dir]
#   MANY_N="1 4 8" MANY_BYTES=268435456 MANY_ROUNDS=3 MANY_CLIENTS_MAX=8
#   BENCH_KIT=...  (the kit's folder, beside the project by default)
#   MANY_CHART=out.svg  also draws each round's aggregate and the medians (gnuplot)
# Run it under the bench lock so that no other measurement shares the CPUs.
set -euo pipefail
. "$(dirname "$0")/kit-paths.sh" "${1:-}" bt.c

if [ "${MANY_IN_NETNS:-0}" != 1 ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    # Everything listens on a loopback that nothing outside the run can reach.
    exec env MANY_IN_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

counts=${MANY_N:-1 4 8}
bytes=${MANY_BYTES:-268435456}
rounds=${MANY_ROUNDS:-3}
timeout_s=${MANY_TIMEOUT:-240}
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -Wall -pthread -o "$work/bt" "$kit/bt.c"
cc -O2 -Wall -pthread -o "$work/cproxy" "$kit/cproxy.c"
bt=$work/bt

# CPUs of their own where there are enough: the relay's thread and its log
# writer, the proxy, the destination, the clients.
ncpu=$(nproc)
if [ "$ncpu" -ge 12 ]; then
    pin_relay=(taskset -c 1,2)
    pin_proxy=(taskset -c 3-6)
    pin_server=(taskset -c 7,8)
    pin_client=(taskset -c 9-$((ncpu - 1)))
else
    pin_relay=() pin_proxy=() pin_server=() pin_client=()
fi

dest_port=${MANY_BASE_PORT:-22400}
proxy_port=$((dest_port + 1))
listen_port=$((dest_port + 2))
"${pin_server[@]}" "$bt" serve --port "$dest_port" --lifetime 3600 2>"$work/server.log" &
pids+=($!)
"${pin_proxy[@]}" "$work/cproxy" --port "$proxy_port" --lifetime 3600 2>"$work/proxy.log" &
pids+=($!)
"$bt" waitlisten "$dest_port" 5 && "$bt" waitlisten "$proxy_port" 5 || { echo "many.sh: servers did not start" >&2; exit 1; }

max_n=0
for n in $counts; do [ "$n" -gt "$max_n" ] && max_n=$n; done

echo "date_utc=$(date -u +%Y-%m-%dT%H:%M:%SZ) cpus=$ncpu bytes=$bytes rounds=$rounds pinning=$([ ${#pin_relay[@]} -gt 0 ] && echo yes || echo no)"
echo "commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)"
printf '%-5s %-4s %-3s %12s %12s %9s %9s %9s %9s\n' round dir n "MB/s total" "MB/s mean 1" "min/mean" "max/mean" "hwm MiB" "cpu s"

# One round: a fresh relay, n clients of mode (get|put) at once.
measure() {
    local round=$1 dir=$2 n=$3 mode
    [ "$dir" = down ] && mode=get || mode=put
    local log=$work/relay.log
    rm -f "$log"
    "${pin_relay[@]}" "$relay" --listen "$listen_port" --keep-listening --max-clients "$max_n" \
        --proxy "127.0.0.1:$proxy_port" --to "127.0.0.1:$dest_port" --log "$log" 2>"$work/relay.err" &
    local rpid=$!
    "$bt" waitlisten "$listen_port" 10 "$rpid" || { echo "many.sh: relay did not listen" >&2; cat "$work/relay.err" >&2; exit 1; }
    "$bt" watch "$rpid" --interval-ms 20 --max-seconds $((timeout_s + 60)) >"$work/watch.out" 2>&1 &
    local wpid=$!
    local start end
    start=$(date +%s.%N)
    local cpids=()
    for ((i = 0; i < n; i++)); do
        "${pin_client[@]}" "$bt" "$mode" --to "127.0.0.1:$listen_port" --bytes "$bytes" --preamble http \
            --timeout "$timeout_s" >"$work/client.$i" 2>/dev/null &
        cpids+=($!)
    done
    for p in "${cpids[@]}"; do wait "$p" || true; done
    end=$(date +%s.%N)
    kill -TERM "$rpid" 2>/dev/null || true
    wait "$rpid" 2>/dev/null || true
    wait "$wpid" 2>/dev/null || true
    python3 - "$round" "$dir" "$n" "$start" "$end" "$work" <<'PY'
import re, sys
round_, dir_, n, start, end, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
rates, total, bad = [], 0, []
for i in range(n):
    line = open(f"{work}/client.{i}").read()
    m = dict(re.findall(r"(\w+)=(\S+)", line))
    if m.get("status") != "ok":
        bad.append(f"client {i}: {line.strip() or 'no result'}")
        continue
    rates.append(float(m["value"]))
    total += int(m["bytes"])
w = dict(re.findall(r"(\w+)=(\S+)", open(f"{work}/watch.out").read()))
hwm = int(w.get("hwm_kb", 0)) / 1024
cpu = float(w.get("cpu_s", 0))
agg = total / (end - start) / 1e6
mean = sum(rates) / len(rates) if rates else 0
lo = min(rates) / mean if rates else 0
hi = max(rates) / mean if rates else 0
print(f"{round_:<5} {dir_:<4} {n:<3} {agg:12.1f} {mean:12.1f} {lo:9.2f} {hi:9.2f} {hwm:9.1f} {cpu:9.2f}")
for b in bad:
    print("   failed:", b)
with open(f"{work}/rows.tsv", "a") as rows:
    rows.write(f"{round_}\t{dir_}\t{n}\t{agg}\t{lo}\t{hi}\t{hwm}\t{len(bad)}\n")
PY
}

for ((r = 1; r <= rounds; r++)); do
    for dir in down up; do
        for n in $counts; do
            measure "$r" "$dir" "$n"
        done
    done
done

# Medians over the rounds: the aggregate at each N against N = 1, the widest
# spread of one tunnel's rate around its round's mean, the highest peak memory.
python3 - "$work/rows.tsv" <<'PY'
import statistics, sys
rows = [l.split("\t") for l in open(sys.argv[1]).read().splitlines()]
print()
print(f"{'dir':<5} {'n':<3} {'median MB/s':>12} {'x N=1':>7} {'min/mean':>9} {'max/mean':>9} {'peak MiB':>9} {'failed':>7}")
for d in ("down", "up"):
    base = None
    for n in sorted({int(r[2]) for r in rows}):
        sel = [r for r in rows if r[1] == d and int(r[2]) == n]
        med = statistics.median(float(r[3]) for r in sel)
        if base is None:
            base = med
        print(f"{d:<5} {n:<3} {med:12.1f} {med / base:7.2f} {min(float(r[4]) for r in sel):9.2f} "
              f"{max(float(r[5]) for r in sel):9.2f} {max(float(r[6]) for r in sel):9.1f} {sum(int(r[7]) for r in sel):7d}")
PY

if [ -n "${MANY_CHART:-}" ] && command -v gnuplot >/dev/null; then
    awk -F'\t' '$2 == "down" { print $3, $4 > "'"$work"'/down.dat" } $2 == "up" { print $3, $4 > "'"$work"'/up.dat" }' "$work/rows.tsv"
    python3 - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
for d in ("down", "up"):
    rows = [l.split() for l in open(f"{work}/{d}.dat")]
    with open(f"{work}/{d}.med", "w") as out:
        for n in sorted({int(r[0]) for r in rows}):
            out.write(f"{n} {statistics.median(float(r[1]) for r in rows if int(r[0]) == n)}\n")
PY
    gnuplot <<GP
set terminal svg size 640,360 font "sans,11" background "#ffffff"
set output "$MANY_CHART"
set title "quorvel-relay --keep-listening --log: N tunnels at once, $((bytes / 1048576)) MiB each way"
set xlabel "tunnels at once (N)"
set ylabel "all tunnels together, MB/s"
set xrange [0:$((max_n + 1))]
set yrange [0:*]
set xtics ($(echo "$counts" | sed 's/ /, /g'))
set key bottom right
set grid ytics
plot "$work/down.dat" using (\$1 - 0.15):2 with points pt 7 ps 0.6 lc rgb "#3a6ea5" title "download, each round", \
     "$work/down.med" using (\$1 - 0.15):2 with linespoints pt 5 lw 2 lc rgb "#3a6ea5" title "download, median", \
     "$work/up.dat" using (\$1 + 0.15):2 with points pt 7 ps 0.6 lc rgb "#c2571a" title "upload, each round", \
     "$work/up.med" using (\$1 + 0.15):2 with linespoints pt 5 lw 2 lc rgb "#c2571a" title "upload, median"
GP
    echo "chart: $MANY_CHART"
fi
