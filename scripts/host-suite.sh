#!/usr/bin/env bash
# The host suite: everything (benchmarks too) built in $KRA_BUILD_ROOT/host
# and every test of that build run; its line for the closing summary of
# scripts/test.sh is "host: N passed".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KRA_BUILD_ROOT:-$root/build-tests}/host"
start=$SECONDS
. "$root/scripts/configure.sh"

build_host() {
  configure_host "$build" -DKRA_BUILD_BENCH=ON
  cmake --build "$build" -j"$(nproc)"
}
tree_locked "$build" build_host
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" | tee "$build/ctest.log"
echo "host: $((SECONDS - start)) s"
gate_summary "host: $(ctest_passed "$build/ctest.log") passed"
