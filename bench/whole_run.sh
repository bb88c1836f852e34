#!/usr/bin/env bash
# Whole-run benchmark: kra_test on the stand-in beside kra_baseline_run (the
# same runtime calls, dumps, compares and printf lines, each with a record's
# header, with none of the test bench's code). Every run of every case alternates between the two, so a
# change in machine load hits both alike; the tables show medians.
#
# whole_run.sh KRA_TEST BASELINE_RUN KRA_MEASURE
# Environment: RUNS (default 7), WORK_DIR (default a folder on /dev/shm),
#              STDOUT_FILE (default /dev/null; where both programs print),
#              SECTIONS (default "single nodump growth dataset": which tables to make).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 KRA_TEST BASELINE_RUN KRA_MEASURE" >&2; exit 2; }
kra_test="$(realpath "$1")" baseline="$(realpath "$2")" measure="$(realpath "$3")"
runs="${RUNS:-7}"
sections=" ${SECTIONS:-single nodump growth dataset} "
wanted() { [[ "$sections" == *" $1 "* ]]; }
out_file="$(realpath -m "${STDOUT_FILE:-/dev/null}")"
if [ -z "${WORK_DIR:-}" ]; then
  base=/tmp
  [ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
  WORK_DIR="$(mktemp -d "$base/kra_whole_run.XXXXXX")"
  trap 'rm -rf "$WORK_DIR"' EXIT
fi
mkdir -p "$WORK_DIR"
work="$WORK_DIR"

KiB=1024 MiB=$((1024 * 1024))

# Files for one case: a model with one input of IN bytes and OUTS outputs of
# OUT bytes, each a copy of the input, so the input is every golden file.
make_case() {  # name in_size out_size outputs
  local name="$1" in_size="$2" out_size="$3" outputs="$4" j golden=""
  mkdir -p "$work/$name/dump"
  {
    echo "kra-model 1"
    echo "input $in_size"
    for ((j = 0; j < outputs; ++j)); do echo "output $out_size copy 0"; done
  } >"$work/$name/model.txt"
  head -c "$in_size" /dev/urandom >"$work/$name/in.bin"
  # Relative names: 100 full paths would not fit the option's text field.
  for ((j = 0; j < outputs; ++j)); do golden+="${golden:+,}in.bin"; done
  echo "$golden" >"$work/$name/golden"
}

# Extra words for each program (word-split): the mode under test and its floor.
test_extra="" base_extra=""

# Every target a table shows is counted when missed; any miss fails the run.
missed=0
verdict() {  # condition (for calc): prints met or MISSED; the caller counts a miss
  if [ "$(calc '%s' "(($1) ? 1 : 0)")" = 1 ]; then echo met; else echo MISSED; fi
}

# Prints "wall_seconds rss_kib cpu_seconds" for one run of PROGRAM on a case; fails on a bad exit.
run_one() {  # program name frames
  local program="$1" name="$2" frames="$3" line extra="$base_extra"
  [ "$program" = "$kra_test" ] && extra="$test_extra"
  # shellcheck disable=SC2086
  line="$(cd "$work/$name" && "$measure" "$out_file" "$program" -b model.txt -i in.bin \
    -c "$(cat golden)" -d dump -m "$frames" $extra)"
  set -- $line
  if [ "$3" -ne 0 ]; then
    echo "whole_run: $(basename "$program") on $name ($frames frames) exited with $3" >&2
    exit 1
  fi
  echo "$1 $2 $4"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs both programs RUNS times, alternating; leaves medians in T_test
# T_base (wall seconds), C_test C_base (CPU seconds), R_test R_base (KiB),
# and in P_wall P_cpu the median over the pairs of baseline time / kra_test
# time (each pair ran back to back, so a change of load hits both alike).
measure_pair() {  # name frames
  local name="$1" frames="$2" r a b c ta ca
  local t_test="" t_base="" r_test="" r_base="" c_test="" c_base="" p_wall="" p_cpu=""
  for ((r = 0; r < runs; ++r)); do
    read -r a b c < <(run_one "$kra_test" "$name" "$frames")
    t_test+="$a"$'\n' r_test+="$b"$'\n' c_test+="$c"$'\n' ta="$a" ca="$c"
    read -r a b c < <(run_one "$baseline" "$name" "$frames")
    t_base+="$a"$'\n' r_base+="$b"$'\n' c_base+="$c"$'\n'
    p_wall+="$(calc '%.6f' "$a / $ta")"$'\n'
    p_cpu+="$(calc '%.6f' "($ca > 0) ? $c / $ca : 0")"$'\n'
  done
  P_wall="$(printf '%s' "$p_wall" | median)" P_cpu="$(printf '%s' "$p_cpu" | median)"
  T_test="$(printf '%s' "$t_test" | median)" T_base="$(printf '%s' "$t_base" | median)"
  C_test="$(printf '%s' "$c_test" | median)" C_base="$(printf '%s' "$c_base" | median)"
  R_test="$(printf '%s' "$r_test" | median)" R_base="$(printf '%s' "$r_base" | median)"
}

calc() { awk "BEGIN { printf \"$1\", $2 }"; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "work dir: $work ($(stat -f -c %T "$work")), stdout: $out_file, runs per program and case: $runs"
echo

if wanted single; then
echo "## kra_test vs baseline, 1 input + 1 output, 1000 frames"
echo
echo "frames/s by wall-clock time and by CPU time (user + system, the steadier figure when other"
echo "jobs share the cores), medians of $runs alternating runs; each ratio is the median over the"
echo "$runs pairs of baseline time / kra_test time (the wall ratio is what the targets are judged on)."
echo
echo "| tensor | kra_test frames/s | baseline frames/s | ratio | target | kra_test frames/CPU-s | baseline frames/CPU-s | CPU ratio | kra_test peak RSS | baseline peak RSS | RSS budget | RSS ok |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for row in "1KiB $KiB 0.9" "1MiB $MiB 0.97" "16MiB $((16 * MiB)) 0.97"; do
  set -- $row
  label="$1" size="$2" target="$3"
  make_case "single_$label" "$size" "$size" 1
  measure_pair "single_$label" 1000
  # Input and golden file, output buffer, the stand-in's input and output copies, plus 8 MiB.
  budget_kib=$(( (5 * size + 8 * MiB) / KiB ))
  ratio="$(calc '%.3f' "$P_wall")"
  met="$(verdict "$ratio >= $target")"
  [ "$met" = met ] || missed=$((missed + 1))
  rss_ok=yes
  [ "$R_test" -le "$budget_kib" ] || { rss_ok=NO; missed=$((missed + 1)); }
  echo "| $label | $(calc '%.0f' "1000 / $T_test") | $(calc '%.0f' "1000 / $T_base") | $ratio |" \
       "≥ $target $met |" \
       "$(calc '%.0f' "1000 / $C_test") | $(calc '%.0f' "1000 / $C_base") | $(calc '%.3f' "$P_cpu") |" \
       "$(calc '%.1f MiB' "$R_test / 1024") | $(calc '%.1f MiB' "$R_base / 1024") |" \
       "$(calc '%.1f MiB' "$budget_kib / 1024") | $rss_ok |"
done
echo

fi

if wanted nodump; then
echo "## Without dump writes: --dumps failed, and with --quiet, beside floors of their own"
echo
echo "A passing run of 1000 frames. The floor of --dumps failed is the baseline with the same"
echo "runtime calls, compares and lines but no dump writes (-n); the floor of --dumps failed --quiet"
echo "also writes no per-frame line (-n -q). Both kra_test modes end with the latency records"
echo "(figures, slowest frames, histogram). Ratios as above, floor time / kra_test time."
echo
echo "| tensor | mode | kra_test frames/s | floor frames/s | ratio | target | kra_test frames/CPU-s | floor frames/CPU-s | CPU ratio |"
echo "|---|---|---|---|---|---|---|---|---|"
for row in "1KiB $KiB" "1MiB $MiB" "16MiB $((16 * MiB))"; do
  set -- $row
  label="$1" size="$2"
  make_case "single_$label" "$size" "$size" 1
  # The last row keeps a thousand slowest frames instead of five: the
  # latency records' cost when asked for far more than a lab needs.
  for mode in "--dumps failed|-n" "--dumps failed --quiet|-n -q" \
              "--dumps failed --quiet --longest 1000|-n -q"; do
    test_extra="${mode%%|*}" base_extra="${mode#*|}"
    measure_pair "single_$label" 1000
    ratio="$(calc '%.3f' "$P_wall")"
    met="$(verdict "$ratio >= 0.97")"
    [ "$met" = met ] || missed=$((missed + 1))
    echo "| $label | \`$test_extra\` | $(calc '%.0f' "1000 / $T_test") | $(calc '%.0f' "1000 / $T_base") |" \
         "$ratio | ≥ 0.97 $met |" \
         "$(calc '%.0f' "1000 / $C_test") | $(calc '%.0f' "1000 / $C_base") | $(calc '%.3f' "$P_cpu") |"
  done
done
test_extra="" base_extra=""
echo
fi

if wanted growth; then
echo "## How cost grows (kra_test; baseline beside it)"
echo
echo "Marginal costs take out the fixed start-up and per-frame parts: per frame ="
echo "(T(N frames) - T(1 frame)) / (N - 1); per output = (T(n outputs) - T(1 output)) / ((n - 1) x frames)."
echo
echo "| case | kra_test wall | baseline wall | kra_test marginal (wall) | kra_test marginal (CPU) | baseline marginal (wall) | baseline marginal (CPU) |"
echo "|---|---|---|---|---|---|---|"
make_case grow_out1 $((64 * KiB)) $((64 * KiB)) 1
make_case grow_out10 $((64 * KiB)) $((64 * KiB)) 10
make_case grow_out100 $((64 * KiB)) $((64 * KiB)) 100
measure_pair grow_out1 1000
t1="$T_test" b1="$T_base" ct1="$C_test" cb1="$C_base"
echo "| 1 output of 64 KiB, 1000 frames | $(calc '%.3f s' "$T_test") | $(calc '%.3f s' "$T_base") | — | — | — | — |"
per_output() { calc '%.2f µs/output' "($1 - $2) / ($3 - 1) / 1000 * 1e6"; }
output_costs=()
for n in 10 100; do
  measure_pair "grow_out$n" 1000
  output_costs+=("$(calc '%.4f' "($C_test - $ct1) / ($n - 1) / 1000 * 1e6")")
  echo "| $n outputs of 64 KiB, 1000 frames | $(calc '%.3f s' "$T_test") | $(calc '%.3f s' "$T_base") |" \
       "$(per_output "$T_test" "$t1" "$n") | $(per_output "$C_test" "$ct1" "$n") |" \
       "$(per_output "$T_base" "$b1" "$n") | $(per_output "$C_base" "$cb1" "$n") |"
done
make_case grow_frames $KiB $KiB 1
measure_pair grow_frames 1
t1="$T_test" b1="$T_base" ct1="$C_test" cb1="$C_base"
echo "| 1 frame of 1 KiB (start-up) | $(calc '%.4f s' "$T_test") | $(calc '%.4f s' "$T_base") | — | — | — | — |"
per_frame() { calc '%.2f µs/frame' "($1 - $2) / ($3 - 1) * 1e6"; }
frame_costs=()
for n in 1000 100000; do
  measure_pair grow_frames "$n"
  frame_costs+=("$(calc '%.4f' "($C_test - $ct1) / ($n - 1) * 1e6")")
  echo "| $n frames of 1 KiB | $(calc '%.3f s' "$T_test") | $(calc '%.3f s' "$T_base") |" \
       "$(per_frame "$T_test" "$t1" "$n") | $(per_frame "$C_test" "$ct1" "$n") |" \
       "$(per_frame "$T_base" "$b1" "$n") | $(per_frame "$C_base" "$cb1" "$n") |"
done
echo
# Marginal costs (CPU, the steadier figure) stay constant within 10 %.
constant() {  # what a b
  met="$(verdict "$3 <= 1.1 * $2 && $2 <= 1.1 * $3")"
  [ "$met" = met ] || missed=$((missed + 1))
  echo "$1: $2 and $3 µs (target: constant within 10 %): $met"
}
constant "per-output CPU cost, 10 and 100 outputs" "${output_costs[@]}"
constant "per-frame CPU cost, 1000 and 100000 frames" "${frame_costs[@]}"
echo
fi
if wanted dataset; then
echo "## A dataset of 1000 samples beside -i/-c with one sample"
echo
echo "kra_test alone, alternating run by run: one input and one output, every sample its own input"
echo "file (the golden file, as the model copies), all loaded before frame 0. Frames/s is the"
echo "summary's frames_per_s, timed over the frame loop only, so the dataset's loading is left out."
echo "At 1 KiB the dataset (2 MB) stays in the caches; at 1 MiB each pass over it reads 2000 MiB"
echo "that no cache holds, where the single sample stays cached."
echo
echo "| samples of | case | frames/s (median) | ratio (median of pairs) | target | peak RSS |"
echo "|---|---|---|---|---|---|"
# One pair of rows: a dataset of 1000 samples of SIZE bytes, and one sample.
dataset_rows() {  # label size frames target
  local label="$1" size="$2" frames="$3" target="$4" k name r line
  local ds="$work/dataset_$label" f_one="" f_list="" ratios="" rss=""
  mkdir -p "$ds/dump"
  printf 'kra-model 1\ninput %s\noutput %s copy 0\n' "$size" "$size" >"$ds/model.txt"
  head -c $((1000 * size)) /dev/urandom | split -a 4 -d -b "$size" --additional-suffix=.bin - "$ds/s"
  for ((k = 0; k < 1000; ++k)); do
    name="$(printf 's%04d' "$k")"
    printf '%s\t%s.bin\t%s.bin\n' "$name" "$name" "$name"
  done >"$ds/list.txt"
  ds_one() {  # args...: prints "frames_per_s rss_kib"
    line="$(cd "$ds" && "$measure" "$ds/out.log" "$kra_test" -b model.txt -d dump -m "$frames" "$@")"
    set -- $line
    [ "$3" -eq 0 ] || { echo "whole_run: kra_test on dataset_$label exited with $3" >&2; exit 1; }
    echo "$(grep -o 'frames_per_s=[0-9.]*' "$ds/out.log" | cut -d= -f2) $2"
  }
  for ((r = 0; r < runs; ++r)); do
    read -r a _ < <(ds_one -i s0000.bin -c s0000.bin)
    read -r b m < <(ds_one --dataset list.txt --dataset-budget 4096)
    f_one+="$a"$'\n' f_list+="$b"$'\n' rss+="$m"$'\n'
    ratios+="$(calc '%.6f' "$b / $a")"$'\n'
  done
  ratio="$(calc '%.3f' "$(printf '%s' "$ratios" | median)")"
  met="≥ $target $(verdict "$ratio >= $target")"
  [[ "$met" == *met ]] || missed=$((missed + 1))
  echo "| $label | -i/-c, one sample | $(calc '%.0f' "$(printf '%s' "$f_one" | median)") | — | — | — |"
  echo "| $label | --dataset, 1000 samples | $(calc '%.0f' "$(printf '%s' "$f_list" | median)") |" \
       "$ratio | $met | $(calc '%.1f MiB' "$(printf '%s' "$rss" | median) / 1024") |"
  rm -rf "$ds"
}
dataset_rows 1KiB "$KiB" 20000 0.97
dataset_rows 1MiB "$MiB" 2000 0.97
echo
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$missed" -ne 0 ]; then
  echo "whole_run: $missed target(s) MISSED" >&2
  exit 1
fi
