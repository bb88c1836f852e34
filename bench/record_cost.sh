#!/usr/bin/env bash
# Instructions per log record under callgrind: kra_record_cost with N and 2N
# groups of six records, as DbgLogger records and as plain printf lines; the
# difference takes out start-up and exit. Instruction counts do not depend on
# the machine's load.
#
# record_cost.sh KRA_RECORD_COST [N]   (N defaults to 2000)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 KRA_RECORD_COST [N]" >&2; exit 2; }
program="$(realpath "$1")" groups="${2:-2000}"
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" valgrind
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

instructions() {  # args...
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$program" "$@" >/dev/null 2>"$out/log"
  awk '/^summary:/ { print $2 }' "$out/cg"
}

per_record() {  # [--floor]
  local one two
  one="$(instructions "$@" "$groups")"
  two="$(instructions "$@" $((2 * groups)))"
  awk -v a="$one" -v b="$two" -v n="$groups" 'BEGIN { printf "%.0f", (b - a) / (6 * n) }'
}

logger="$(per_record)"
floor="$(per_record --floor)"
echo "instructions per record ($groups and $((2 * groups)) groups of six, stdout to /dev/null):"
echo "  DbgLogger record:            $logger"
echo "  plain printf with the header: $floor"
awk -v a="$logger" -v b="$floor" 'BEGIN { printf "  ratio floor / record:        %.2f\n", b / a }'
