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
  gate_summary "aarch64: skipped (cross toolchain or qemu-user not installable)"
  exit 0
fi
[ -z "$reason" ] || echo "$reason"

# kra_report needs the target's pugixml: Debian's arm64 package, installed
# beside the host's (multiarch), and the header-only libraries it uses.
# The target's cairo is not installed (see configure_aarch64): the board
# build has no --plot.
if ! dpkg --print-foreign-architectures | grep -qx arm64 &&
  { [ "$(id -u)" -ne 0 ] || ! dpkg --add-architecture arm64; }; then
  echo "aarch64: SKIPPED, arm64 is not a dpkg architecture here and cannot be added (no root)"
  gate_summary "aarch64: skipped (arm64 cannot be added as a dpkg architecture)"
  exit 0
fi
if ! reason="$("$root/scripts/deps.sh" libpugixml-dev:arm64 libpugixml-dev libcli11-dev nlohmann-json3-dev 2>&1)"; then
  echo "aarch64: SKIPPED, the target's pugixml is missing and not installable: ${reason##*$'\n'}"
  gate_summary "aarch64: skipped (the target's pugixml is not installable)"
  exit 0
fi
[ -z "$reason" ] || echo "$reason"

configure_aarch64 "$build"
cmake --build "$build" -j"$(nproc)"

# On some hosts qemu-user hangs every program that forks (seen with qemu 7.2
# on a 6.18 kernel), and most tests start programs: the suite would hang.
# A bounded probe tells first; the cross build above is checked either way.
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
sysroot="$(sed -n 's/^KRA_TARGET_SYSROOT:PATH=//p' "$build/CMakeCache.txt")"
aarch64-linux-gnu-gcc -o "$probe/fork" "$probe/fork.c"
if ! timeout -k 5 30 qemu-aarch64 -L "${sysroot:-/usr/aarch64-linux-gnu}" "$probe/fork"; then
  echo "aarch64: built; tests SKIPPED, qemu-user on this host cannot run a program that forks" \
    "(the probe failed or hung for 30 s)"
  gate_summary "aarch64: skipped (built, but qemu-user cannot run a program that forks here)"
  exit 0
fi
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)" | tee "$build/ctest.log"
gate_summary "aarch64: $(ctest_passed "$build/ctest.log") passed"
echo "aarch64: build and tests under qemu-user took $((SECONDS - start)) s"
