#!/usr/bin/env bash
# Sanitizer gate: everything (test bench, stand-in libkra.so, kra_golden,
# every test) built with AddressSanitizer, LeakSanitizer and UBSan, and the
# whole ctest suite run on it. Any sanitizer report fails the gate, even one
# in a child whose exit status a test happened to expect.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
build="$build_root/sanitize"

"$root/scripts/deps.sh" cmake g++ make libgtest-dev libcli11-dev nlohmann-json3-dev libpng-dev

start=$SECONDS
. "$root/scripts/configure.sh"
# Debug: optimised ASan builds make GCC 12 warn falsely inside <regex>
# (maybe-uninitialized), and -O0 keeps every access for the sanitizers to see.
configure_host "$build" -DCMAKE_BUILD_TYPE=Debug -DKRA_SANITIZE=ON
cmake --build "$build" -j2

# Reports go to files as well as ending the process, so none can hide behind
# an expected exit status (death tests, e2e failure paths) or a closed stderr.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
# The e2e tests pick their own wrapper; a memcheck one must never meet ASan.
unset KRA_E2E_WRAPPER

status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j2 | tee "$build/ctest.log" || status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -ne 0 ]; then
  echo "sanitize: ${#found[@]} sanitizer report(s):" >&2
  for report in "${found[@]}"; do
    echo "---- $report" >&2
    cat "$report" >&2
  done
  status=1
fi
echo "sanitize: ctest status $status, $((SECONDS - start)) s"
[ "$status" -ne 0 ] || gate_summary "sanitize: $(ctest_passed "$build/ctest.log") passed"
exit "$status"
