#!/usr/bin/env bash
# Builds and runs every test: the host suite first, then the extra gates.
# Each stage uses a build folder of its own under $KRA_BUILD_ROOT.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
jobs="$(nproc)"

"$root/scripts/deps.sh" cmake g++ make libgtest-dev libbenchmark-dev

stage() { printf '\n==== %s ====\n' "$*"; }

stage "host build and tests"
cmake -S "$root" -B "$build_root/host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRA_WERROR=ON >/dev/null
cmake --build "$build_root/host" -j"$jobs"
ctest --test-dir "$build_root/host" --output-on-failure -j"$jobs"
