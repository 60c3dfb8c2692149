#!/usr/bin/env bash
# Bulk throughput of stdio relays, the ProxyCommand way, in one interleaved run:
#
#   bt get/put ──► stdio_listen ─exec─► relay (stdin/stdout = that socket)
#              ──► benchmark proxy (cproxy) ──► bt serve
#
# Relays: quorvel-relay --stdio (with and without --log), proxytunnel in its
# stdio mode, socat STDIO PROXY:. Uses bt and cproxy from the benchmark kit beside
# the project (BENCH_KIT); runs in a private network namespace when it can.
# Usage: bench/stdio_bench.sh [build-dir]
# Settings: ROUNDS [5], BYTES [1073741824], WORKLOADS ["dl ul"],
#   RELAYS ["quorvel quorvel-log proxytunnel socat"], MEAS_TIMEOUT [60],
#   BASE_PORT [21700], PIN [auto], ISOLATE [auto], OUT [a new temporary folder].
set -u -o pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
kit=${BENCH_KIT:-$top/../shared/bench}
relay_bin=$build/src/cli/quorvel-relay
ROUNDS=${ROUNDS:-5}
BYTES=${BYTES:-1073741824}
WORKLOADS=${WORKLOADS:-"dl ul"}
RELAYS=${RELAYS:-"quorvel quorvel-log proxytunnel socat"}
MEAS_TIMEOUT=${MEAS_TIMEOUT:-60}
BASE_PORT=${BASE_PORT:-21700}
PIN=${PIN:-auto}
ISOLATE=${ISOLATE:-auto}
die() { echo "stdio_bench.sh: $*" >&2; exit 2; }
[ -x "$relay_bin" ] || die "build first (make build)"
[ -f "$kit/bt.c" ] && [ -f "$kit/cproxy.c" ] || die "benchmark kit not found at $kit (set BENCH_KIT)"

if [ "${STDIOBENCH_NETNS:-0}" != 1 ] && [ "$ISOLATE" != 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n -- env STDIOBENCH_NETNS=1 bash "$0" "$build"
fi
netns=host
if [ "${STDIOBENCH_NETNS:-0}" = 1 ]; then ip link set lo up || die "no loopback in the namespace"; netns=private; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/stdiobench.XXXXXX")
OUT=${OUT:-$work/out}
mkdir -p "$OUT" "$work/bin"
pids=()
relay_pid=""
cleanup() {
    [ -n "$relay_pid" ] && kill -KILL -- "-$relay_pid" 2>/dev/null
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work/bin" "$work"/*.log
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for t in bt cproxy; do cc -O2 -Wall -pthread -o "$work/bin/$t" "$kit/$t.c" || die "build of $t.c failed"; done
cc -O2 -Wall -o "$work/bin/stdio_listen" "$here/stdio_listen.c" || die "build of stdio_listen.c failed"
bt=$work/bin/bt

mapfile -t cpus < <(taskset -pc $$ 2>/dev/null | sed 's/.*: *//' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
[ "$PIN" = auto ] && { [ "${#cpus[@]}" -ge 8 ] && PIN=1 || PIN=0; }
pin_client=() pin_server=() pin_proxy=() pin_relay=()
if [ "$PIN" = 1 ]; then
    pin_client=(taskset -c "${cpus[1]}"); pin_server=(taskset -c "${cpus[2]}")
    pin_proxy=(taskset -c "${cpus[3]},${cpus[4]}"); pin_relay=(taskset -c "${cpus[5]},${cpus[6]}")
fi

dest_port=$BASE_PORT proxy_port=$((BASE_PORT + 1))
"${pin_server[@]}" "$bt" serve --port "$dest_port" --lifetime 3600 2>"$work/server.log" & pids+=($!)
"${pin_proxy[@]}" "$work/bin/cproxy" --port "$proxy_port" --lifetime 3600 2>"$work/proxy.log" & pids+=($!)
"$bt" waitlisten "$dest_port" 5 && "$bt" waitlisten "$proxy_port" 5 || die "servers did not start"

relay_cmd() { # relay -> the stdio command
    case $1 in
        quorvel) echo "$relay_bin --stdio --proxy 127.0.0.1:$proxy_port --to 127.0.0.1:$dest_port" ;;
        quorvel-log) echo "$relay_bin --stdio --proxy 127.0.0.1:$proxy_port --to 127.0.0.1:$dest_port --log $work/traffic.log" ;;
        proxytunnel) echo "proxytunnel -q -p 127.0.0.1:$proxy_port -d 127.0.0.1:$dest_port" ;;
        socat) echo "socat STDIO PROXY:127.0.0.1:127.0.0.1:$dest_port,proxyport=$proxy_port" ;;
    esac
}

raw=$OUT/raw.tsv
printf 'phase\tround\trelay\tworkload\tstatus\tMBps\trelay_cpu_s\trelay_hwm_kb\tlog_bytes\tmsg\n' >"$raw"
port_i=0
measure() { # phase round relay workload bytes
    local phase=$1 round=$2 relay=$3 wl=$4 bytes=$5 port line w st val cpu hwm logb="" verify=""
    [ "$phase" = check ] && verify=--verify
    port=$((BASE_PORT + 10 + port_i % 100)); port_i=$((port_i + 1))
    "$bt" portfree "$port" || { port=$((BASE_PORT + 10 + port_i % 100)); port_i=$((port_i + 1)); }
    rm -f "$work/traffic.log"
    read -r -a cmd <<<"$(relay_cmd "$relay")"
    setsid "${pin_relay[@]}" "$work/bin/stdio_listen" "$port" "${cmd[@]}" </dev/null >/dev/null 2>"$work/relay.err" &
    relay_pid=$!
    "$bt" watch "$relay_pid" --interval-ms 20 --max-seconds $((MEAS_TIMEOUT + 30)) >"$work/watch.out" 2>&1 &
    local watch_pid=$!
    # The watcher marks the CPU baseline at SIGUSR1 once it says it is watching.
    for _ in $(seq 1 200); do grep -q WATCHING "$work/watch.out" 2>/dev/null && break; sleep 0.01; done
    "$bt" waitlisten "$port" 10 "$relay_pid" || echo "relay did not listen" >>"$work/relay.err"
    kill -USR1 "$watch_pid" 2>/dev/null
    local op=get; [ "$wl" = ul ] && op=put
    line=$(timeout -k 2 $((MEAS_TIMEOUT + 10)) "${pin_client[@]}" "$bt" "$op" --bytes "$bytes" $verify \
        --to "127.0.0.1:$port" --preamble none --timeout "$MEAS_TIMEOUT" 2>"$work/client.err" | grep '^RESULT' | tail -1)
    # The relay ends by itself once the tunnel has; give it a moment, then stop it.
    for _ in $(seq 1 60); do kill -0 "$relay_pid" 2>/dev/null || break; sleep 0.05; done
    kill -TERM -- "-$relay_pid" 2>/dev/null; sleep 0.05; kill -KILL -- "-$relay_pid" 2>/dev/null
    wait "$relay_pid" 2>/dev/null; relay_pid=""
    kill -TERM "$watch_pid" 2>/dev/null; wait "$watch_pid" 2>/dev/null
    w=$(grep '^WATCH ' "$work/watch.out" | tail -1)
    [[ $w =~ hwm_kb=([^ ]*) ]] && hwm=${BASH_REMATCH[1]} || hwm=""
    [[ $w =~ cpu_s=([^ ]*) ]] && cpu=${BASH_REMATCH[1]} || cpu=""
    [ -f "$work/traffic.log" ] && logb=$(stat -c %s "$work/traffic.log")
    [[ $line =~ status=([^ ]*) ]] && st=${BASH_REMATCH[1]} || st=killed
    [[ $line =~ value=([^ ]*) ]] && val=${BASH_REMATCH[1]} || val=""
    local msg; msg=$(tr '\t\n' '  ' <"$work/relay.err" | tail -c 200)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$phase" "$round" "$relay" "$wl" "$st" "$val" "$cpu" "$hwm" "$logb" "$msg" >>"$raw"
    printf '%-5s r%s %-3s %-12s %-7s %8s MB/s cpu=%ss rss=%sk log=%s %s\n' "$phase" "$round" "$wl" "$relay" "$st" \
        "${val:--}" "${cpu:--}" "${hwm:--}" "${logb:--}" "$msg" >&2
}

read -r -a relays <<<"$RELAYS"
n=${#relays[@]}
{
    echo "date_utc=$(date -u +%Y-%m-%dT%H:%M:%SZ) nproc=$(nproc) kernel=$(uname -sr) netns=$netns pin=$PIN"
    echo "rounds=$ROUNDS bytes=$BYTES workloads=$WORKLOADS relays=$RELAYS"
    echo "socat=$(socat -V 2>/dev/null | grep -m1 'socat version' | awk '{print $3}') proxytunnel=$(proxytunnel -V 2>&1 | head -1 | awk '{print $2}')"
} >"$OUT/env.txt"
for wl in $WORKLOADS; do for r in "${relays[@]}"; do measure check 0 "$r" "$wl" 4194304; done; done
for ((round = 1; round <= ROUNDS; round++)); do
    for wl in $WORKLOADS; do
        for ((k = 0; k < n; k++)); do measure timed "$round" "${relays[$(((k + round - 1) % n))]}" "$wl" "$BYTES"; done
    done
done

python3 - "$raw" >"$OUT/summary.md" <<'PY'
import csv, statistics, sys
rows = [r for r in csv.DictReader(open(sys.argv[1]), delimiter="\t") if r["phase"] == "timed"]
print("| relay | workload | ok/runs | MB/s median | min–max | spread | relay CPU s (median) | peak RSS | log size |")
print("|---|---|---|---|---|---|---|---|---|")
seen = []
for r in rows:
    if (r["relay"], r["workload"]) not in seen:
        seen.append((r["relay"], r["workload"]))
for relay, wl in sorted(seen, key=lambda k: (k[1], k[0])):
    mine = [r for r in rows if r["relay"] == relay and r["workload"] == wl]
    ok = [r for r in mine if r["status"] == "ok"]
    v = [float(r["MBps"]) for r in ok]
    cpu = [float(r["relay_cpu_s"]) for r in ok if r["relay_cpu_s"]]
    hwm = [int(r["relay_hwm_kb"]) for r in ok if r["relay_hwm_kb"]]
    logs = [int(r["log_bytes"]) for r in ok if r["log_bytes"]]
    med = statistics.median(v) if v else 0
    cells = [relay, wl, f"{len(ok)}/{len(mine)}", f"{med:.0f}" if v else "–",
             f"{min(v):.0f}–{max(v):.0f}" if v else "–", f"{(max(v) - min(v)) / med * 100:.0f} %" if v else "–",
             f"{statistics.median(cpu):.2f}" if cpu else "–", f"{max(hwm) / 1024:.1f} MiB" if hwm else "–",
             f"{statistics.median(logs) / 1e6:.1f} MB" if logs else "–"]
    print("| " + " | ".join(cells) + " |")
PY
cat "$OUT/summary.md"
echo "stdio_bench.sh: results in $OUT" >&2
