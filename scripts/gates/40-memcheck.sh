#!/usr/bin/env bash
# Memcheck gate: every program the e2e suite starts (kra_test on each of its
# paths, kra_golden) runs under valgrind's memcheck, then the unit tests
# binary, the output writer's, kra_diff's and kra_report's tests binaries once each. Any memory error or definite/indirect leak changes a run's
# exit status, which fails the test that made it. Uses the plain host build:
# valgrind and ASan cannot share a process.
# kra-gate: after host
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
build="$build_root/host"

"$root/scripts/deps.sh" cmake g++ make libgtest-dev valgrind libcli11-dev nlohmann-json3-dev libpng-dev

start=$SECONDS
. "$root/scripts/configure.sh"
[ -f "$build/CMakeCache.txt" ] || tree_locked "$build" configure_host "$build"
if grep -q '^KRA_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "memcheck: $build is a sanitized build; valgrind needs the plain one" >&2
  exit 1
fi
tree_locked "$build" cmake --build "$build" -j2

memcheck=(valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect
          --error-exitcode=99 --quiet --trace-children=no)

# The wrapper counts the programs it starts, so the report can say how many
# kra_test runs the suite put under memcheck.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
runs="$work/runs"
: >"$runs"
cat >"$work/memcheck-wrapper" <<EOF
#!/bin/sh
printf '%s\n' "\${1##*/}" >>"$runs"
exec ${memcheck[*]} "\$@"
EOF
chmod +x "$work/memcheck-wrapper"

status=0
printf -- '-- sample run under memcheck\n'
mkdir -p "$work/out"
if ! (cd "$root/samples" &&
      "$work/memcheck-wrapper" "$build/kra_test" -b demo_model.txt -i demo_in0.bin,demo_in1.bin \
        -c demo_gt0.bin,demo_gt1.bin -d "$work/out" -m 3 >"$work/sample.out" 2>"$work/sample.err" &&
      [ ! -s "$work/sample.err" ]); then
  echo "memcheck: the sample run failed or wrote to stderr:" >&2
  cat "$work/sample.err" >&2
  status=1
fi

printf -- '-- e2e suite, every program under memcheck\n'
if [ -x "$build/tests/e2e_tests" ]; then
  e2e_start=$SECONDS
. "$root/scripts/configure.sh"
  KRA_E2E_WRAPPER="$work/memcheck-wrapper" \
    ctest --test-dir "$build" -L e2e --output-on-failure --no-tests=error --timeout 900 -j2 |
    tee "$work/e2e-ctest.log" || status=1
  echo "memcheck: e2e suite took $((SECONDS - e2e_start)) s"
else
  echo "memcheck: no e2e tests in this tree yet"
fi

printf -- '-- unit tests binary under memcheck\n'
unit_start=$SECONDS
. "$root/scripts/configure.sh"
# GoogleTest prints a parameter struct without PrintTo byte by byte, padding
# included; that read is its own, not the test bench's. (A plain fork() child
# inherits the error count, so an unsuppressed one would fail it too.)
cat >"$work/gtest.supp" <<'EOF'
{
   gtest-prints-parameter-padding
   Memcheck:Value8
   ...
   fun:*PrintBytesInObjectTo*
}
{
   gtest-prints-parameter-padding
   Memcheck:Cond
   ...
   fun:*PrintBytesInObjectTo*
}
EOF
# Death tests re-run the binary in a child; that child runs natively.
(cd "$work" && TZ=UTC "${memcheck[@]}" --suppressions="$work/gtest.supp" \
   "$build/tests/unit_tests" --gtest_brief=1) || status=1
echo "memcheck: unit tests took $((SECONDS - unit_start)) s"

printf -- '-- output writer tests binary under memcheck\n'
output_start=$SECONDS
(cd "$work" && "${memcheck[@]}" --suppressions="$work/gtest.supp" \
   "$build/tools/common/kra_output_tests" --gtest_brief=1) || status=1
echo "memcheck: output writer tests took $((SECONDS - output_start)) s"

printf -- '-- kra_diff tests binary under memcheck\n'
diff_start=$SECONDS
# The kra_diff programs it starts run natively; the library calls and the
# PNG read-back are the ones checked here.
(cd "$work" && TZ=UTC "${memcheck[@]}" --suppressions="$work/gtest.supp" \
   "$build/tools/kra_diff/tests/kra_diff_tests" --gtest_brief=1) || status=1
echo "memcheck: kra_diff tests took $((SECONDS - diff_start)) s"

printf -- '-- kra_report tests binary under memcheck\n'
report_start=$SECONDS
# The programs it starts (kra_test, kra_report, perl, python3) run natively.
(cd "$work" && TZ=UTC "${memcheck[@]}" --suppressions="$work/gtest.supp" \
   "$build/tools/kra_report/tests/kra_report_tests" --gtest_brief=1) || status=1
echo "memcheck: kra_report tests took $((SECONDS - report_start)) s"

kra_runs=$(grep -cx 'kra_test' "$runs" || true)
golden_runs=$(grep -cx 'kra_golden' "$runs" || true)
echo "memcheck: $kra_runs kra_test and $golden_runs kra_golden runs under memcheck," \
  "$((SECONDS - start)) s in all"
# The e2e tests, then the three test binaries, each run whole under memcheck.
e2e_passed=0
[ -f "$work/e2e-ctest.log" ] && e2e_passed="$(ctest_passed "$work/e2e-ctest.log")"
[ "$status" -ne 0 ] || gate_summary "memcheck: $((e2e_passed + 3)) passed"
exit "$status"
