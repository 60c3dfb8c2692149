#!/usr/bin/env bash
# Draws the chart of docs/performance.md from the benchmark tables:
#   scripts/perf-chart.sh [output.svg] [table.md ...]
# (defaults: docs/performance.svg from docs/bench/*.md, the summaries the
# benchmark kit writes). Left: bulk throughput per relay, the median over the
# runs of each run's median, with bars from the lowest to the highest run
# median; Quorvel ("product") with its traffic log on and off apart. Right:
# the bytes each relay's log holds against the bytes relayed in one
# measurement, on log scales, with the line where the two are equal.
# Needs gnuplot (gnuplot-nox) and awk.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$top/docs/performance.svg}
shift || true
if [ $# -gt 0 ]; then tables=("$@"); else tables=("$top"/docs/bench/*.md); fi
command -v gnuplot >/dev/null || { echo "perf-chart.sh: gnuplot is missing (apt-get install gnuplot-nox)" >&2; exit 1; }

work=$(mktemp -d)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

# One line per measured relay and workload: file, workload, relay, median,
# log size (MB, "-" when none), bytes relayed per measurement.
awk -v OFS='\t' '
  function bytes(number, unit) {
    if (unit ~ /^GiB/) return number * 1073741824
    if (unit ~ /^MiB/) return number * 1048576
    if (unit ~ /^KiB/) return number * 1024
    return number
  }
  FNR == 1 { workload = ""; median = 0; logCol = 0; otherCol = 0 }
  /^## / {
    workload = substr($0, 4); sub(/ \(.*$/, "", workload)
    if (workload ~ /^Overview/) workload = ""
    next
  }
  workload != "" && /^\| relay \|/ {
    n = split($0, head, "|")
    for (i = 2; i < n; i++) {
      name = head[i]; gsub(/^ +| +$/, "", name)
      if (name == "median") median = i
      if (name == "log size") logCol = i
      if (name == "other") otherCol = i
    }
    next
  }
  workload != "" && /^\| [a-z]/ && median > 0 {
    split($0, cell, "|")
    for (i in cell) gsub(/^ +| +$/, "", cell[i])
    relay = cell[2]; value = cell[median] + 0
    logSize = (logCol && cell[logCol] ~ /MB$/) ? cell[logCol] + 0 : "-"
    other = otherCol ? cell[otherCol] : ""
    # Bytes relayed: "1 GiB download", "10000 x 1 KiB round trips" (both ways),
    # unless the row says it ran with another size or count.
    split(workload, w, " ")
    if (workload ~ /round trips/) {
      count = w[1]; size = w[3]; unit = w[4]
      if (size ~ /-byte$/) { sub(/-byte$/, "", size); unit = "B" }
      if (match(other, /[0-9]+ round trips/)) count = substr(other, RSTART, RLENGTH) + 0
      relayed = 2 * count * bytes(size, unit)
    } else {
      relayed = bytes(w[1], w[2])
      if (match(other, /size [0-9.]+ [KMG]iB/)) {
        split(substr(other, RSTART, RLENGTH), s, " "); relayed = bytes(s[2], s[3])
      }
    }
    print FILENAME, workload, relay, value, logSize, relayed
  }
' "${tables[@]}" >"$work/rows.tsv"
[ -s "$work/rows.tsv" ] || { echo "perf-chart.sh: no benchmark rows in ${tables[*]}" >&2; exit 1; }

# Quorvel's runs with the log off and on are different relays here.
# Named slots (bench/compare.sh) are product-BUILD-MODE: "Quorvel BUILD, MODE".
awk -F'\t' -v OFS='\t' '
  $3 == "product" { $3 = ($5 == "-" || $5 == 0) ? "Quorvel, log off" : "Quorvel, log on" }
  # The reference relay of bench/floor.sh is not Quorvel.
  $3 ~ /^product-(floor|splice)-(log|nolog)$/ {
    mode = $3; sub(/^.*-/, "", mode); kind = ($3 ~ /splice/) ? "floor, spliced" : "floor"
    $3 = kind ", " (mode == "log" ? "log on" : "log off"); print; next
  }
  $3 ~ /^product-/ {
    name = substr($3, 9); mode = name; sub(/-[^-]*$/, "", name); sub(/^.*-/, "", mode)
    sub(/^nolog$/, "log off", mode); sub(/^log$/, "log on", mode); sub(/^stdiolog$/, "stdio, log on", mode)
    $3 = "Quorvel " name ", " mode
  }
  { print }' "$work/rows.tsv" >"$work/named.tsv"

# Median, lowest and highest of the run medians, per relay and workload.
stats() { # relay workload
  awk -F'\t' -v r="$1" -v w="$2" '$3 == r && $2 == w { print $4 }' "$work/named.tsv" | sort -g \
    | awk '{ v[NR] = $1 } END { if (!NR) { print "NaN NaN NaN 0"; exit }
             m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR], NR }'
}
mapfile -t named < <(awk -F'\t' '$3 ~ /^Quorvel [^,]/ && !seen[$3]++ { print $3 }' "$work/named.tsv")
for relay in direct proxy-only proxytunnel proxytunnel-stdio socat "Quorvel, log off" "Quorvel, log on" "${named[@]}" \
  "floor, log on" "floor, log off" "floor, spliced, log on" "floor, spliced, log off"; do
  name=${relay/, /\\n}
  [ "$relay" != proxy-only ] || name='proxy\nalone'
  read -r dm dl dh dn <<<"$(stats "$relay" "1 GiB download")"
  read -r um ul uh un <<<"$(stats "$relay" "1 GiB upload")"
  [ "$dn" -gt 0 ] || [ "$un" -gt 0 ] || continue
  printf '"%s\\n%s runs"\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$(( dn > un ? dn : un ))" \
    "$dm" "$dl" "$dh" "$um" "$ul" "$uh" >>"$work/throughput.dat"
done

# Log size against bytes relayed: one point per relay, workload and distinct size.
# Every build's log-on rows count as Quorvel's: the log's size does not depend on the build.
for relay in "Quorvel, log on" socat-v; do
  awk -F'\t' -v r="$relay" -v OFS='\t' '
    ($3 == r || (r == "Quorvel, log on" && $3 ~ /^Quorvel .*log on$/)) && $5 != "-" && $5 > 0 {
      label = $2; sub(/ round trips/, " round trips", label); sub(/^1 GiB /, "1 GiB ", label)
      # A row run with another size (OVERRIDES) is labelled with its own.
      if (label ~ /^1 GiB / && $6 != 1073741824) sub(/^1 GiB/, sprintf("%g GiB", $6 / 1073741824), label)
      # Both directions of one size give one point (their logs differ by a few prefixes).
      key = ($6 / 1e6) "\t" sprintf("%.3g", $5)
      if (!(key in names)) { order[++n] = key; names[key] = label }
      else if (index(names[key], label) == 0) names[key] = names[key] ", " label
    }
    END { for (i = 1; i <= n; i++) print order[i], names[order[i]] }' "$work/named.tsv" \
    | sed 's/\([0-9.]* GiB\) download, \1 upload/\1 down, up/; s/10000 x /10000 × /' >"$work/log-${relay//[^A-Za-z]/}.dat"
done
[ -s "$work/throughput.dat" ] || { echo "perf-chart.sh: no 1 GiB download or upload rows" >&2; exit 1; }
# Only the directions that were measured get a bar.
bars=()
awk -F'\t' '$2 != "NaN" { found = 1 } END { exit !found }' "$work/throughput.dat" \
  && bars+=("\"$work/throughput.dat\" using 2:3:4:xtic(1) title \"download\" lc rgb \"#1f5f99\"")
awk -F'\t' '$5 != "NaN" { found = 1 } END { exit !found }' "$work/throughput.dat" \
  && bars+=("\"$work/throughput.dat\" using 5:6:7:xtic(1) title \"upload\" lc rgb \"#e0a000\"")
barPlot=$(IFS=,; echo "${bars[*]}")
# The right panel: Quorvel's points with their labels, socat -v's where measured.
logPlot='x title "log = bytes relayed" with lines dt 2 lc rgb "gray40"'
if [ -s "$work/log-Quorvellogon.dat" ]; then
  logPlot+=", \"$work/log-Quorvellogon.dat\" using 1:2 with points pt 7 ps 1.2 lc rgb \"#1f5f99\" title \"Quorvel, log on\""
  logPlot+=", \"$work/log-Quorvellogon.dat\" using 1:2:3 with labels left offset char 1,0 font \",8\" notitle"
fi
if [ -s "$work/log-socatv.dat" ]; then
  logPlot+=", \"$work/log-socatv.dat\" using 1:2 with points pt 5 ps 1.0 lc rgb \"#b03030\" title \"socat -v (its dump on stderr)\""
fi
runs=$(printf '%s\n' "${tables[@]}" | wc -l)
# SVG for the docs; a PNG (name ending in .png) to look at it without a browser.
# Many relays (several builds side by side) get a wider chart and slanted names.
bars_count=$(wc -l <"$work/throughput.dat")
width=$(( bars_count > 6 ? 1000 + 70 * (bars_count - 6) : 1000 ))
xtics='set xtics font ",9" nomirror'
bmargin=5
if [ "$bars_count" -gt 6 ]; then
  xtics='set xtics font ",8" nomirror rotate by -35 left'
  bmargin=10
  # Slanted names read on one line.
  sed -i 's/\\n/ /g' "$work/throughput.dat"
fi
case "$output" in
  *.png) terminal="set terminal pngcairo size $width,520 font \"DejaVu Sans,10\" background rgb \"white\"" ;;
  *) terminal="set terminal svg size $width,520 dynamic font \"DejaVu Sans,11\" background rgb \"white\"" ;;
esac

gnuplot <<GNUPLOT
$terminal
set output "$output"
set datafile separator "\t"
set multiplot layout 1,2 title "Quorvel on loopback, from $runs benchmark summaries (make bench)"

set title "1 GiB transfers: median of the runs (bars: lowest to highest)"
set bmargin $bmargin
set ylabel "MB/s (higher is better)"
set yrange [0:*]
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.75 border rgb "black"
set key top left
$xtics
set grid ytics
plot $barPlot

unset style
set bmargin 5
set title "Traffic log: bytes written against bytes relayed"
set logscale xy
set xlabel "bytes relayed in one measurement (MB)"
set ylabel "log file size (MB)"
set xrange [0.005:100000]
set yrange [0.005:5000]
set format x "%g"
set format y "%g"
set xtics auto font ",10" norotate
set grid xtics ytics
set key bottom right
plot $logPlot
unset multiplot
GNUPLOT
echo "$output"
