#!/usr/bin/env bash
# Static-analysis gate: clang-tidy (checks in .clang-tidy, every finding an
# error) and cppcheck over the test bench, the stand-in runtime with its
# tool, and the companions in tools/ (their tests left out), then the
# formatting of every C and C++ file against .clang-format. Clean means no
# finding at all; false positives are suppressed inline, each with its reason.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
build="$build_root/static"

"$root/scripts/deps.sh" cmake g++ make libgtest-dev clang-tidy clang-format cppcheck libcli11-dev \
  nlohmann-json3-dev libpng-dev libpugixml-dev libcairo2-dev pkgconf

start=$SECONDS
. "$root/scripts/configure.sh"
# Configuring alone writes compile_commands.json; nothing needs building.
configure_host "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

cd "$root"
mapfile -t sources < <({
  printf '%s\n' src/*.cpp
  find runtime tools -name '*.cpp' -not -path '*/tests/*'
} | LC_ALL=C sort)
# Every header folder of the tree, for cppcheck to follow the includes.
includes=()
for dir in include runtime/include runtime/src tools/*/include tools/*/src; do
  [ -d "$dir" ] && includes+=(-I "$dir")
done
status=0

printf -- '-- clang-tidy\n'
log="$build/clang-tidy.log"
# Each file is independent: one process per job.
if ! printf '%s\n' "${sources[@]}" |
     xargs -P"$(nproc)" -n2 clang-tidy -p "$build" --quiet --warnings-as-errors='*' >"$log" 2>&1; then
  status=1
fi
# clang-tidy prints a "N warnings generated" line even when it shows none.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
[ $status -eq 0 ] && echo "clang-tidy: clean (${#sources[@]} files)"

printf -- '-- cppcheck\n'
if cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
     --std=c++17 --language=c++ --quiet --suppress=missingIncludeSystem -j"$(nproc)" \
     "${includes[@]}" "${sources[@]}"; then
  echo "cppcheck: clean"
else
  status=1
fi

printf -- '-- clang-format\n'
bash "$root/scripts/format.sh" --check || status=1

echo "static-analysis: $((SECONDS - start)) s"
[ "$status" -ne 0 ] || gate_summary "static-analysis: 3 passed"
exit "$status"
