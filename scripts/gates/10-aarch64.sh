#!/usr/bin/env bash
# Cross-builds for the AArch64 board and runs every unit and end-to-end test
# of that build under qemu-user (AArch64 kra_test on the AArch64 stand-in).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KRA_BUILD_ROOT:-$root/build-tests}/aarch64"
start=$SECONDS
. "$root/scripts/configure.sh"

skip() {
  echo "aarch64: SKIPPED, $*"
  gate_summary "aarch64: skipped ($*)"
  exit 0
}

if ! reason="$("$root/scripts/deps.sh" g++-aarch64-linux-gnu qemu-user googletest \
    libcli11-dev nlohmann-json3-dev 2>&1)"; then
  skip "cross toolchain or qemu-user missing and not installable: ${reason##*$'\n'}"
fi
[ -z "$reason" ] || echo "$reason"

# kra_report needs the target's pugixml: Debian's arm64 package, installed
# beside the host's (multiarch), and the header-only libraries it uses.
# It brings Debian's arm64 C library, which the toolchain file then makes
# qemu-user's library root (one loader and libc build in every process).
# The target's cairo is not installed (see configure_aarch64): the board
# build has no --plot.
if ! add_dpkg_arch arm64; then
  skip "arm64 is not a dpkg architecture here and cannot be added (no root)"
fi
if ! reason="$("$root/scripts/deps.sh" libpugixml-dev:arm64 libpugixml-dev libcli11-dev nlohmann-json3-dev 2>&1)"; then
  skip "the target's pugixml is missing and not installable: ${reason##*$'\n'}"
fi
[ -z "$reason" ] || echo "$reason"

build_aarch64() {
  configure_aarch64 "$build"
  cmake --build "$build" -j"$(nproc)"
}
tree_locked "$build" build_aarch64

# Most tests start programs: a qemu-user that cannot run a forking program
# would hang the suite. A bounded probe tells first, and fails the gate: the
# packages installed, so the emulation must work.
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
cat >"$probe/fork.c" <<'EOF'
#include <sys/wait.h>
#include <unistd.h>
int main(void) {
    int status = 0;
    const pid_t child = fork();
    if (child == 0) _exit(7);
    return child > 0 && waitpid(child, &status, 0) == child && WEXITSTATUS(status) == 7 ? 0 : 1;
}
EOF
emulator_root="$(sed -n 's/^KRA_TARGET_EMULATOR_ROOT:INTERNAL=//p' "$build/CMakeCache.txt")"
aarch64-linux-gnu-gcc -o "$probe/fork" "$probe/fork.c"
if ! timeout -k 5 30 qemu-aarch64 -L "${emulator_root:?no KRA_TARGET_EMULATOR_ROOT in $build}" "$probe/fork"; then
  echo "aarch64: FAILED, qemu-aarch64 -L $emulator_root cannot run a program that forks" \
    "(the probe failed or hung for 30 s); the loader and C library there must be of one build" >&2
  exit 1
fi
echo "aarch64: qemu-user library root $emulator_root"
log="$build/ctest.log"
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)" --timeout 600 2>&1 |
  tee "$log" || status=$?
counts="$(ctest_counts "$log")" || counts="no ctest total (status $status)"
[ "$status" -eq 0 ] || { echo "aarch64: FAILED under qemu-user: $counts" >&2; exit 1; }
echo "aarch64: under qemu-user $counts; build and tests took $((SECONDS - start)) s"
gate_summary "aarch64: ${counts%%,*}"
