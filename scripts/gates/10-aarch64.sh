#!/usr/bin/env bash
# Cross-builds for the AArch64 board and runs every unit and end-to-end test
# of that build under qemu-user (AArch64 kra_test on the AArch64 stand-in).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KRA_BUILD_ROOT:-$root/build-tests}/aarch64"
start=$SECONDS
. "$root/scripts/configure.sh"

if ! reason="$("$root/scripts/deps.sh" g++-aarch64-linux-gnu qemu-user googletest \
    libcli11-dev nlohmann-json3-dev 2>&1)"; then
  echo "aarch64: SKIPPED, cross toolchain or qemu-user missing and not installable: ${reason##*$'\n'}"
  exit 0
fi
[ -z "$reason" ] || echo "$reason"

configure_aarch64 "$build"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)"
echo "aarch64: build and tests under qemu-user took $((SECONDS - start)) s"
