#!/usr/bin/env bash
# scripts/perf-chart.sh reads benchmark tables in the kit's format and draws both
# panels; a table it cannot read is an error, not an empty chart.
#   perf_chart_test.sh <source-dir>
set -euo pipefail
src=${1:?source dir}
. "$(dirname "$0")/checks.sh" chart

cat >"$scratch/run.md" <<'TABLE'
# Relay benchmark summary

## 1 GiB download (MB/s, higher is better)

| relay | ok/runs | median | min–max | spread | × direct | × socat | client CPU | server CPU | relay CPU s | relay peak RSS | log size | other |
|---|---|---|---|---|---|---|---|---|---|---|---|---|
| direct | 5/5 | 2000 | 1900–2100 | 10% | 1.00 | - | 0.99 | 0.35 | - | - | - | - |
| product | 5/5 | 1500 | 1400–1600 | 13% | 1.33 | - | 0.44 | 0.37 | 1.13 | 17.7 MiB | 1073.8 MB | - |

## 10000 x 1 KiB round trips (us/rt, lower is better)

| relay | ok/runs | median | min–max | spread | × direct | × socat | +µs vs proxy-only | p50 | p99 | client CPU | server CPU | relay CPU s | relay peak RSS | log size | other |
|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|
| product | 5/5 | 109 | 94.2–128 | 31% | 4.00 | 0.97 | +52.8 | 91.1 | 235 | 0.14 | 0.14 | 0.65 | 11.3 MiB | 20.9 MB | - |
| socat-v | 5/5 | 2935 | 2868–3600 | 25% | 107.40 | 26.05 | +2878.7 | 2911 | 3829 | 0.01 | 0.01 | 3.00 | 4.6 MiB | 2.4 MB | 1000 round trips |

## Overview (medians)

| relay | 1 GiB download (MB/s) |
|---|---|
| direct | 2000 |
TABLE

out="$scratch/chart.svg"
bash "$src/scripts/perf-chart.sh" "$out" "$scratch/run.md" >"$scratch/log" 2>&1 || fail "perf-chart.sh failed: $(cat "$scratch/log")"
if [ -s "$out" ]; then
  for text in '1 GiB transfers' 'Traffic log: bytes written against bytes relayed' 'Quorvel' 'direct' \
              '10000 × 1 KiB round trips' 'socat -v'; do
    grep -qF -- "$text" "$out" || fail "the chart lacks '$text'"
  done
  ! grep -qF "$scratch" "$out" || fail "the chart names a path of this machine"
  ! grep -qi 'warning' "$scratch/log" || fail "gnuplot warned: $(cat "$scratch/log")"
else
  fail "no chart written"
fi

printf '# nothing here\n' >"$scratch/empty.md"
if bash "$src/scripts/perf-chart.sh" "$scratch/none.svg" "$scratch/empty.md" >/dev/null 2>&1; then
  fail "a table without rows gave a chart"
fi

checks_done "perf-chart.sh draws both panels from the kit's tables"
