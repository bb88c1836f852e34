#!/usr/bin/env bash
# kra_report's throughput and peak memory on a generated log of FRAMES frames
# (default 10^6), beside a plain loop reading the same file line by line.
# The two alternate, RUNS times each (default 5), with the file in the page
# cache; the medians are compared. A second table shows the peak RSS of the
# streaming mode at a tenth and at all of the frames (it must not grow) and
# with the per-frame rows kept (--json, which does grow).
#   report_throughput.sh KRA_REPORT LOGGEN FLOOR MEASURE
set -euo pipefail
report="$1" loggen="$2" floor="$3" measure="$4"
frames="${FRAMES:-1000000}"
runs="${RUNS:-5}"
dir="$(mktemp -d "${TMPDIR:-/dev/shm}/kra_report_bench.XXXXXX")"
trap 'rm -rf "$dir"' EXIT

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

"$loggen" "$frames" 2 "$dir/log"
"$loggen" "$((frames / 10))" 2 "$dir/log10"
size=$(stat -c %s "$dir/log")
lines=$(wc -l <"$dir/log")
printf 'log: %d frames, %d lines, %.1f MiB in %s; load average %s\n' "$frames" "$lines" \
  "$(calc "$size / 1048576")" "$dir" "$(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

: >"$dir/floor.txt"
: >"$dir/report.txt"
for ((i = 0; i < runs; i++)); do
  "$measure" /dev/null "$floor" "$dir/log" >>"$dir/floor.txt"
  "$measure" /dev/null "$report" -q "$dir/log" >>"$dir/report.txt"
done
# Columns: wall seconds, peak RSS KiB, exit status, CPU seconds.
awk '$3 != 0 {exit 1}' "$dir/report.txt" || { echo "kra_report failed on the log" >&2; exit 1; }
floor_wall=$(awk '{print $1}' "$dir/floor.txt" | median)
report_wall=$(awk '{print $1}' "$dir/report.txt" | median)
floor_cpu=$(awk '{print $4}' "$dir/floor.txt" | median)
report_cpu=$(awk '{print $4}' "$dir/report.txt" | median)
floor_rss=$(awk '{print $2}' "$dir/floor.txt" | median)
report_rss=$(awk '{print $2}' "$dir/report.txt" | median)
mib() { calc "$1 / 1048576"; }
printf '\n%-22s %10s %10s %12s %12s %10s\n' program "wall s" "CPU s" "MiB/s wall" "lines/s" "peak RSS"
printf '%-22s %10.3f %10.3f %12.1f %12.0f %7.1f MiB\n' "line-by-line floor" "$floor_wall" "$floor_cpu" \
  "$(mib "$size / $floor_wall")" "$(calc "$lines / $floor_wall")" "$(calc "$floor_rss / 1024")"
printf '%-22s %10.3f %10.3f %12.1f %12.0f %7.1f MiB\n' "kra_report (stream)" "$report_wall" "$report_cpu" \
  "$(mib "$size / $report_wall")" "$(calc "$lines / $report_wall")" "$(calc "$report_rss / 1024")"
ratio=$(calc "$floor_wall / $report_wall")
cpu_ratio=$(calc "$floor_cpu / $report_cpu")
verdict=$(awk "BEGIN { print ($ratio >= 0.5) }")
printf 'speed ratio kra_report / floor: %.2f by wall clock, %.2f by CPU time (target 0.5: %s)\n' \
  "$ratio" "$cpu_ratio" "$([ "$verdict" = 1 ] && echo met || echo MISSED)"

printf '\npeak RSS of kra_report\n'
small=$("$measure" /dev/null "$report" -q "$dir/log10" | awk '{print $2}')
kept=$("$measure" /dev/null "$report" -q --json "$dir/out.json" "$dir/log" | awk '{print $2}')
rm -f "$dir/out.json"
printf '  streaming, %d frames: %.1f MiB\n' "$((frames / 10))" "$(calc "$small / 1024")"
printf '  streaming, %d frames: %.1f MiB\n' "$frames" "$(calc "$report_rss / 1024")"
printf '  per-frame rows kept (--json), %d frames: %.1f MiB\n' "$frames" "$(calc "$kept / 1024")"
[ "$verdict" = 1 ] || { echo "report_throughput: the speed target MISSED" >&2; exit 1; }
