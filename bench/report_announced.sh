#!/usr/bin/env bash
# kra_report's peak memory and output sizes on logs whose records announce
# more outputs than they check: RUNS runs (default 10^4, and 100) of 7
# records, each with one "get output tensor 0 success (1/4096)" and no
# summary, as many naming output 4095 ("(4096/4096)"), and one run of FRAMES frames (default 40,000) each with only
# "Test Result Check PASS! (4096/4096)". Rows and output follow what the
# records checked, not what a count announces.
#   report_announced.sh KRA_REPORT MEASURE
set -euo pipefail
report="$1" measure="$2"
runs="${RUNS:-10000}"
frames="${FRAMES:-40000}"
dir="$(mktemp -d "${TMPDIR:-/dev/shm}/kra_report_announced.XXXXXX")"
trap 'rm -rf "$dir"' EXIT

stamp='2026-03-05 14:07:09:100'
announcing_runs() {  # RUNS FILE [OUTPUT]
  awk -v n="$1" -v s="$stamp" -v k="${3:-0}" 'BEGIN {
    for (i = 0; i < n; i++) {
      printf "%26s [Info] <%d>  kra_init_context success\n", s, 7
      printf "%26s [Info] <%d>  kra_load_graph_helper success: m.zel\n", s, 7
      printf "%26s [Info] <%d>  kra_create_job success\n", s, 7
      printf "%26s [Info] <%d>  frame count is : 1\n", s, 7
      printf "%26s [Info] <%d>  Frame #0\n", s, 7
      printf "%26s [Info] <%d>  kra_finish_job success\n", s, 7
      printf "%26s [Info] <%d>  get output tensor %d success (%d/4096)\n", s, 7, k, k + 1
    }
  }' >"$2"
}
announcing_runs "$runs" "$dir/runs.log"
announcing_runs 100 "$dir/runs100.log"
announcing_runs "$runs" "$dir/high.log" 4095
awk -v n="$frames" -v s="$stamp" 'BEGIN {
  printf "%26s [Info] <%d>  kra_init_context success\n", s, 9
  for (i = 0; i < n; i++) {
    printf "%26s [Info] <%d>  Frame #%d\n", s, 9, i
    printf "%26s [Crit] <%d>  Test Result Check PASS! (4096/4096)\n", s, 9
  }
}' >"$dir/frames.log"

size() { stat -c %s "$1"; }
kib() { awk "BEGIN { printf \"%.1f\", $1 / 1024 }"; }
row() {  # NAME LOG FLAG
  local m
  m=$("$measure" /dev/null "$report" -q "$3" "$dir/out" "$2" || true)
  printf '| %s | %s KiB | %s KiB | %s KiB | %s s |\n' "$1" "$(kib "$(size "$2")")" \
    "$(echo "$m" | awk '{print $2}')" "$(kib "$(size "$dir/out")")" "$(echo "$m" | awk '{print $1}')"
}
printf '| log | size | peak RSS | output | wall |\n|---|---|---|---|---|\n'
row "$runs runs, --json" "$dir/runs.log" --json
row "$runs runs naming output 4095, --json" "$dir/high.log" --json
row "100 runs, --json" "$dir/runs100.log" --json
row "100 runs, --junit" "$dir/runs100.log" --junit
row "100 runs, --tap" "$dir/runs100.log" --tap
row "100 runs, --html" "$dir/runs100.log" --html
row "1 run of $frames frames, --json" "$dir/frames.log" --json
