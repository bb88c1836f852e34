#!/usr/bin/env bash
# Builds and runs every test: the host suite first, then each gate in
# scripts/gates/ in order. Any failure fails the whole run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export KRA_BUILD_ROOT="${KRA_BUILD_ROOT:-$root/build-tests}"
jobs="$(nproc)"
. "$root/scripts/configure.sh"
. "$root/scripts/durations.sh"

cat <<EOF
test: installs the Debian packages it needs (as root), builds everything in
  $KRA_BUILD_ROOT/host and runs the host suite ($KRA_HOST_DURATION),
  then ${KRA_GATES:+those named in KRA_GATES ($KRA_GATES) of }the gates in scripts/gates/, each in
  a build folder of its own (all of them: $KRA_GATES_DURATION; $KRA_TEST_DURATION).
EOF

"$root/scripts/deps.sh" cmake g++ make libgtest-dev libbenchmark-dev pkgconf libcairo2-dev \
  libpng-dev libpugixml-dev lava-common nlohmann-json3-dev libcli11-dev python3-junitparser python3-yaml \
  lava-dispatcher perl pandoc man-db

# Each gate adds its line ("NAME: N passed" or "NAME: skipped (WHY)") here.
KRA_GATE_SUMMARY="$(mktemp)"
export KRA_GATE_SUMMARY
trap 'rm -f "$KRA_GATE_SUMMARY"' EXIT

printf '\n==== host build and tests ====\n'
configure_host "$KRA_BUILD_ROOT/host" -DKRA_BUILD_BENCH=ON
cmake --build "$KRA_BUILD_ROOT/host" -j"$jobs"
ctest --test-dir "$KRA_BUILD_ROOT/host" --output-on-failure -j"$jobs" | tee "$KRA_BUILD_ROOT/host/ctest.log"
host_passed="$(ctest_passed "$KRA_BUILD_ROOT/host/ctest.log")"

# Each gate is a script of its own; KRA_GATES picks some by name (e.g. "aarch64 sanitize").
# A gate with the line "# kra-gate: opt-in" runs only when KRA_GATES names it.
for gate in "$root"/scripts/gates/*.sh; do
  [ -e "$gate" ] || continue
  name="$(basename "$gate" .sh)"
  name="${name#[0-9][0-9]-}"
  if [ -n "${KRA_GATES:-}" ] && [[ " $KRA_GATES " != *" $name "* ]]; then
    gate_summary "$name: skipped (not named in KRA_GATES)"
    continue
  fi
  if [ -z "${KRA_GATES:-}" ] && grep -qx '# kra-gate: opt-in.*' "$gate"; then
    printf '\n==== %s: not run (opt-in: KRA_GATES="%s") ====\n' "$name" "$name"
    gate_summary "$name: skipped (opt-in, not named in KRA_GATES)"
    continue
  fi
  printf '\n==== %s ====\n' "$name"
  bash "$gate"
  grep -q "^$name: " "$KRA_GATE_SUMMARY" || gate_summary "$name: passed (no count)"
done

# The per-part line, then the total in the form CI reads.
parts="host: $host_passed passed"
total="$host_passed"
while IFS= read -r line; do
  parts+="; $line"
  count="$(sed -n 's/^[^:]*: \([0-9][0-9]*\) passed$/\1/p' <<<"$line")"
  total=$((total + ${count:-0}))
done <"$KRA_GATE_SUMMARY"
printf '\n%s\n' "$parts"
printf 'all: %s passed, 0 failed\n' "$total"
