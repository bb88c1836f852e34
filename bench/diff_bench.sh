#!/usr/bin/env bash
# kra_diff beside numpy computing the same figures and beside a plain loop
# that only reads both files and counts differing elements, on one 256 MiB
# f32 pair on tmpfs. The three alternate run by run, so a change in machine
# load hits all alike; the table shows medians.
#
# diff_bench.sh KRA_DIFF PLAIN_LOOP KRA_MEASURE
# Environment: RUNS (default 5), WORK_DIR (default a folder on /dev/shm).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 KRA_DIFF PLAIN_LOOP KRA_MEASURE" >&2; exit 2; }
kra_diff="$(realpath "$1")" plain="$(realpath "$2")" measure="$(realpath "$3")"
here="$(cd "$(dirname "$0")" && pwd)"
runs="${RUNS:-5}"
# Debian's interpreter and numpy (python3-numpy), not whatever is first on PATH.
python=/usr/bin/python3
"$here/../scripts/deps.sh" python3-numpy
if [ -z "${WORK_DIR:-}" ]; then
  base=/tmp
  [ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
  WORK_DIR="$(mktemp -d "$base/kra_diff_bench.XXXXXX")"
  trap 'rm -rf "$WORK_DIR"' EXIT
fi
work="$WORK_DIR"
mkdir -p "$work"
atol=1e-5 rtol=1e-4

# 64 Mi elements a side: golden N(0,1), the dump off by a relative 1e-6
# everywhere (every element differs, the costly case) and by 0.01 at 100.
"$python" - "$work/dump.bin" "$work/golden.bin" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(1)
golden = rng.standard_normal(64 << 20, dtype=np.float32)
dump = golden * (1 + 1e-6 * rng.standard_normal(golden.size, dtype=np.float32))
dump[rng.integers(0, golden.size, 100)] += 0.01
dump.astype(np.float32).tofile(sys.argv[1])
golden.tofile(sys.argv[2])
PY

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

: >"$work/kra" ; : >"$work/kra_cpu" ; : >"$work/plain" ; : >"$work/plain_cpu" ; : >"$work/numpy"
loads=()
for ((run = 0; run <= runs; ++run)); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  read -r kra_wall _ kra_status kra_cpu < <("$measure" "$work/kra.out" "$kra_diff" \
      "$work/dump.bin" "$work/golden.bin" --dtype f32 --atol "$atol" --rtol "$rtol")
  read -r plain_wall _ plain_status plain_cpu < <("$measure" "$work/plain.out" "$plain" \
      "$work/dump.bin" "$work/golden.bin")
  numpy_out="$("$python" "$here/diff_numpy.py" "$work/dump.bin" "$work/golden.bin" "$atol" "$rtol")"
  [ "$kra_status" -le 1 ] && [ "$plain_status" -eq 0 ] || { echo "a program failed" >&2; exit 1; }
  [ "$run" -eq 0 ] && continue  # the first round warms up
  echo "$kra_wall" >>"$work/kra"; echo "$kra_cpu" >>"$work/kra_cpu"
  echo "$plain_wall" >>"$work/plain"; echo "$plain_cpu" >>"$work/plain_cpu"
  head -n1 <<<"$numpy_out" >>"$work/numpy"
done

kra="$(median <"$work/kra")" plain="$(median <"$work/plain")" numpy="$(median <"$work/numpy")"
kra_cpu="$(median <"$work/kra_cpu")" plain_cpu="$(median <"$work/plain_cpu")"
printf 'kra_diff on a 256 MiB f32 pair (64 Mi elements, all differing), medians of %d runs\n' "$runs"
printf 'load average at each run: %s\n\n' "${loads[*]}"
printf '%-34s %10s %10s\n' "program" "wall s" "CPU s"
printf '%-34s %10.3f %10.3f\n' "kra_diff" "$kra" "$kra_cpu"
printf '%-34s %10.3f %10s\n' "numpy (read + figures, in-process)" "$numpy" "-"
printf '%-34s %10.3f %10.3f\n' "plain loop (read + count)" "$plain" "$plain_cpu"
echo
awk -v k="$kra" -v n="$numpy" -v p="$plain" -v kc="$kra_cpu" -v pc="$plain_cpu" 'BEGIN {
  printf "kra_diff vs numpy:      %.2fx faster (target >= 3: %s)\n", n / k, n / k >= 3 ? "met" : "MISSED"
  printf "kra_diff vs plain loop: %.2f of its speed by wall clock, %.2f by CPU time (target >= 0.5: %s)\n", p / k, pc / kc, p / k >= 0.5 ? "met" : "MISSED"
}'
echo
echo "kra_diff's figures:"; grep -E '^(mismatches|max abs error|cosine similarity|snr):' "$work/kra.out"
echo "numpy's figures:"; tail -n1 <<<"$numpy_out"
echo "plain loop: $(cat "$work/plain.out") differing elements"
awk -v k="$kra" -v n="$numpy" -v p="$plain" 'BEGIN { exit !(n / k >= 3 && p / k >= 0.5) }' ||
  { echo "diff_bench: a target MISSED" >&2; exit 1; }
