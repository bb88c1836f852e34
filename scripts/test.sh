#!/usr/bin/env bash
# Builds and runs every test: the host suite first, then each gate in
# scripts/gates/ in order. Any failure fails the whole run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export KRA_BUILD_ROOT="${KRA_BUILD_ROOT:-$root/build-tests}"
jobs="$(nproc)"
. "$root/scripts/configure.sh"

"$root/scripts/deps.sh" cmake g++ make libgtest-dev libbenchmark-dev pkgconf libcairo2-dev \
  libpng-dev libpugixml-dev lava-common nlohmann-json3-dev libcli11-dev python3-junitparser python3-yaml \
  lava-dispatcher perl

printf '\n==== host build and tests ====\n'
configure_host "$KRA_BUILD_ROOT/host" -DKRA_BUILD_BENCH=ON
cmake --build "$KRA_BUILD_ROOT/host" -j"$jobs"
ctest --test-dir "$KRA_BUILD_ROOT/host" --output-on-failure -j"$jobs"

# Each gate is a script of its own; KRA_GATES picks some by name (e.g. "aarch64 sanitize").
for gate in "$root"/scripts/gates/*.sh; do
  [ -e "$gate" ] || continue
  name="$(basename "$gate" .sh)"
  name="${name#[0-9][0-9]-}"
  if [ -n "${KRA_GATES:-}" ] && [[ " $KRA_GATES " != *" $name "* ]]; then
    continue
  fi
  printf '\n==== %s ====\n' "$name"
  bash "$gate"
done
printf '\nall tests passed\n'
