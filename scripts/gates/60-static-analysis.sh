#!/usr/bin/env bash
# Static-analysis gate: clang-tidy (checks in .clang-tidy, every finding an
# error) and cppcheck over the test bench, the stand-in runtime and its tool.
# Clean means no finding at all; false positives are suppressed inline, each
# with its reason.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
build="$build_root/static"

"$root/scripts/deps.sh" cmake g++ make libgtest-dev clang-tidy cppcheck libcli11-dev nlohmann-json3-dev libpng-dev

start=$SECONDS
. "$root/scripts/configure.sh"
# Configuring alone writes compile_commands.json; nothing needs building.
configure_host "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

cd "$root"
sources=(src/*.cpp runtime/src/*.cpp runtime/tools/*.cpp)
status=0

printf -- '-- clang-tidy\n'
log="$build/clang-tidy.log"
# Two processes, one per core; each file is independent.
if ! printf '%s\n' "${sources[@]}" |
     xargs -P2 -n3 clang-tidy -p "$build" --quiet --warnings-as-errors='*' >"$log" 2>&1; then
  status=1
fi
# clang-tidy prints a "N warnings generated" line even when it shows none.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
[ $status -eq 0 ] && echo "clang-tidy: clean"

printf -- '-- cppcheck\n'
if cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
     --std=c++17 --language=c++ --quiet --suppress=missingIncludeSystem \
     -I include -I tools/common/include -I runtime/include -I runtime/src "${sources[@]}"; then
  echo "cppcheck: clean"
else
  status=1
fi

echo "static-analysis: $((SECONDS - start)) s"
[ "$status" -ne 0 ] || gate_summary "static-analysis: 2 passed"
exit "$status"
