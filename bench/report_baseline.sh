#!/usr/bin/env bash
# kra_report judging many runs against a baseline of seven nights: time and
# peak RSS of `kra_report NEW.log --baseline night1.log ... --baseline
# night7.log` (text to /dev/null, and with --json), for RUNS new runs
# (default 10,000) spread over 4, 100 and RUNS models; each night's log
# holds one run of every model. Every run is a quiet run as kra_test writes
# it (latency figures, slowest frames, a histogram of 40 buckets, the
# summary), its figures drawn around the model's own with 2 % noise; one
# model in each case runs 15 % slower, so the report has a regression to
# name. Target: under 2 s and under 200 MB for every row.
#   report_baseline.sh KRA_REPORT MEASURE
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 KRA_REPORT MEASURE" >&2; exit 2; }
report="$1" measure="$2"
runs="${RUNS:-10000}"
nights=7
dir="$(mktemp -d "${TMPDIR:-/dev/shm}/kra_report_baseline.XXXXXX")"
trap 'rm -rf "$dir"' EXIT

# runs_log FILE RUNS MODELS SEED SLOW: RUNS quiet runs, run i of model
# i % MODELS; model 0 is 15 % slower when SLOW is 1.
runs_log() {
  awk -v n="$2" -v models="$3" -v seed="$4" -v slow="$5" '
  function noise() { return 1 + (rand() - 0.5) * 0.04 }
  # The time stamp as kra_test writes it: microseconds unpadded, the whole
  # right-aligned in 26 columns.
  function record(level, text,   stamp) {
    stamp = sprintf("2026-03-05 %02d:%02d:%02d:%d", int(t / 3600000000) % 24,
      int(t / 60000000) % 60, int(t / 1000000) % 60, t % 1000000)
    printf "%26s [%s] <%d>  %s\n", stamp, level, 4242, text
    t += 17
  }
  BEGIN {
    srand(seed)
    t = 1000000
    for (i = 0; i < n; i++) {
      m = i % models
      # Each model its own speed: p50 from 1,500 to 2,500 us.
      base = 1500 + (m * 7919) % 1000
      if (slow && m == 0) base *= 1.15
      p50 = int(base * noise()); p90 = int(p50 * 1.12); p95 = int(p50 * 1.18)
      p99 = int(p50 * 1.3 * noise()); p999 = int(p99 * 1.1); max = int(p999 * 1.2)
      frames = 1000; fps = 1e6 / (p50 * 1.05)
      record("Info", "kra_init_context success")
      record("Info", "Driver UMD: 1.4.2, KMD: 5.10.0")
      record("Info", sprintf("kra_load_graph_helper success: /srv/models/model_%05d.zel", m))
      record("Info", "KRA BIN buildversion: 2a5f01")
      record("Info", "kra_create_job success")
      record("Info", "frame count is : " frames)
      record("Info", sprintf("Latency: frames=%d min=%d p50=%d p90=%d p95=%d p99=%d p999=%d max=%d max_frame=%d mean=%d",
        frames, int(p50 * 0.8), p50, p90, p95, p99, p999, max, 417, int(p50 * 1.02)))
      record("Info", sprintf("Slowest frames: 417:%d 12:%d 803:%d 5:%d 640:%d", max, p999, p99, p99, p95))
      h = ""; low = int(p50 * 0.8); left = frames
      for (b = 0; b < 40 && left > 0; b++) {
        c = (b == 39) ? left : int(frames / 40); left -= c
        h = h (b ? " " : "") low ":" c; low = int(low * 1.01) + 1
      }
      record("Info", "Latency histogram: " h)
      record("Info", "kra_clean_job success")
      record("Info", "kra_unload_graph success")
      record("Info", "kra_deinit_ctx success")
      record("Crit", sprintf("Summary: result=PASS frames=%d planned=%d passed=%d failed=0 " \
        "second_round_passed=0 first_failed_frame=none first_failed_output=none " \
        "first_failed_byte=none stopped_by=none runtime_errors=0 elapsed_s=%.3f frames_per_s=%.1f " \
        "infer_us_p50=%d infer_us_p99=%d infer_us_max=%d warmup=20 dumps=failed records=quiet " \
        "kept=0 infer_us_min=%d infer_us_mean=%d infer_us_p90=%d infer_us_p999=%d " \
        "infer_us_max_frame=417 released=yes", frames, frames, frames, frames / fps, fps,
        p50, p99, max, int(p50 * 0.8), int(p50 * 1.02), p90, p999))
    }
  }' >"$1"
}

kib() { awk "BEGIN { printf \"%.1f\", $1 / 1024 }"; }
missed=0
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n| new runs | models | baseline runs | new log | output | wall s | CPU s | peak RSS | target |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for models in 4 100 "$runs"; do
  case_dir="$dir/m$models"
  mkdir -p "$case_dir"
  runs_log "$case_dir/new.log" "$runs" "$models" 1 1
  baseline=()
  for ((night = 1; night <= nights; night++)); do
    runs_log "$case_dir/night$night.log" "$models" "$models" $((night + 1)) 0
    baseline+=(--baseline "$case_dir/night$night.log")
  done
  for output in text json; do
    args=("$case_dir/new.log" "${baseline[@]}")
    [ "$output" = text ] || args=(-q --json "$case_dir/out.json" "${args[@]}")
    m="$("$measure" /dev/null "$report" "${args[@]}" 2>"$case_dir/stderr")"
    read -r wall rss status cpu <<<"$m"
    # 1: the slower model's regression, as it must be found.
    if [ "$status" -ne 1 ]; then
      echo "report_baseline: kra_report exited with $status on $models models ($output):" >&2
      head -n5 "$case_dir/stderr" >&2
      exit 1
    fi
    met="$(awk "BEGIN { print ($wall < 2 && $rss * 1024 < 200e6) ? \"met\" : \"MISSED\" }")"
    [ "$met" = met ] || missed=$((missed + 1))
    printf '| %d | %d | %d | %s KiB | %s | %.3f | %.3f | %s MiB | under 2 s, 200 MB: %s |\n' "$runs" \
      "$models" $((models * nights)) "$(kib "$(stat -c %s "$case_dir/new.log")")" "$output" \
      "$wall" "$cpu" "$(kib "$rss")" "$met"
    rm -f "$case_dir/out.json"
  done
  rm -rf "$case_dir"
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$missed" -ne 0 ]; then
  echo "report_baseline: $missed target(s) MISSED" >&2
  exit 1
fi
