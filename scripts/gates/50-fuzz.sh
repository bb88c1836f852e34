#!/usr/bin/env bash
# Fuzz gate: builds the libFuzzer targets of tests/fuzz with clang++ and runs
# each one for a bounded time on a copy of its seed corpus. Any crash, leak,
# timeout or memory blow-up fails the gate.
#   KRA_FUZZ_SECONDS  time per target (default 60)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/scripts/configure.sh"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
build="$build_root/fuzz"
seconds="${KRA_FUZZ_SECONDS:-60}"
targets=(fuzz_cmd_line fuzz_model_parser fuzz_diff_options fuzz_diff_compare fuzz_report_parser
         fuzz_output_file)

# libclang-rt-14-dev holds libclang_rt.fuzzer*.a and the sanitizer runtimes;
# the tools' readers and writers need the JSON, XML, PNG and option libraries.
"$root/scripts/deps.sh" cmake make clang libclang-rt-14-dev nlohmann-json3-dev libpugixml-dev \
  libcli11-dev libpng-dev

# No fuzz target draws pictures, so kra_report's cairo back-end stays out.
cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRA_REPORT_PLOT=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
failed=0
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  run="$build/run/$name"
  # A fresh copy each time: libFuzzer writes new inputs into its corpus
  # folder, and the checked-in seeds must stay as they are.
  rm -rf "$run"
  mkdir -p "$run/artifacts"
  cp -R "$root/tests/fuzz/corpus/$name" "$run/corpus"
  log="$run/fuzz.log"
  status=0
  "$build/$target" "$run/corpus" \
    -dict="$root/tests/fuzz/$name.dict" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$run/artifacts/" >"$log" 2>&1 || status=$?
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  coverage="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)"
  echo "$target: ${executions:-?} executions in ${seconds} s (${coverage:-cov: ?}), exit status $status"
  if [ "$status" -ne 0 ] || [ -z "$executions" ] || [ -n "$(ls -A "$run/artifacts")" ]; then
    echo "$target: FAILED; log $log, inputs in $run/artifacts/" >&2
    tail -n 60 "$log" >&2
    failed=1
  fi
done
[ "$failed" -ne 0 ] || gate_summary "fuzz: ${#targets[@]} passed"
exit "$failed"
