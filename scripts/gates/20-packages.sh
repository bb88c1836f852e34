#!/usr/bin/env bash
# Debian packages of the host build and (when the cross toolchain is there)
# the AArch64 build: kra-test holds kra_test and never libkra.so, kra-standin
# holds the stand-in runtime, and the packaged kra_test runs on the packaged
# stand-in.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
start=$SECONDS
. "$root/scripts/configure.sh"

"$root/scripts/deps.sh" cmake g++ make libgtest-dev dpkg-dev binutils libcli11-dev nlohmann-json3-dev libpng-dev

fail() {
  echo "packages: $*" >&2
  exit 1
}

# check_packages BUILD DEB_ARCH READELF_MACHINE [EMULATOR...]
check_packages() {
  local build="$1" arch="$2" machine="$3"
  shift 3
  local out="$build/packages"
  cmake --build "$build" -j"$(nproc)" --target kra_test kra_standin kra_golden
  rm -rf "$out"
  (cd "$build" && cpack -G DEB -B "$out" >/dev/null)

  local bench standin
  bench="$(ls "$out"/kra-test_*_"$arch".deb 2>/dev/null)" || fail "no kra-test package for $arch in $out"
  standin="$(ls "$out"/kra-standin_*_"$arch".deb 2>/dev/null)" || fail "no kra-standin package for $arch in $out"

  local deb field
  for deb in "$bench" "$standin"; do
    field="$(dpkg-deb -f "$deb" Architecture)"
    [ "$field" = "$arch" ] || fail "$deb: Architecture is '$field', not $arch"
  done
  dpkg-deb -f "$bench" Depends | grep -Eiq 'kra|standin' &&
    fail "$bench: Depends pulls the stand-in: $(dpkg-deb -f "$bench" Depends)"

  local bench_files standin_files
  bench_files="$(dpkg-deb -c "$bench" | awk '{print $NF}')"
  standin_files="$(dpkg-deb -c "$standin" | awk '{print $NF}')"
  grep -qx './usr/bin/kra_test' <<<"$bench_files" || fail "$bench: no ./usr/bin/kra_test"
  grep -q 'libkra\.so' <<<"$bench_files" && fail "$bench: holds libkra.so"
  grep -q 'kra_test$' <<<"$standin_files" && fail "$standin: holds kra_test"
  local file
  for file in 'lib/libkra\.so' 'include/kra\.h' 'bin/kra_golden'; do
    grep -Eq "^\./usr/$file\$" <<<"$standin_files" || fail "$standin: no $file"
  done
  dpkg-deb -I "$standin" triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
    fail "$standin: no ldconfig trigger, so an installed kra_test may not find libkra.so"

  # Unpacked side by side, as on a machine where both are installed.
  local tree="$out/tree"
  dpkg-deb -x "$bench" "$tree"
  dpkg-deb -x "$standin" "$tree"
  readelf -h "$tree/usr/bin/kra_test" | grep -q "Machine: *$machine" ||
    fail "$bench: kra_test is not a $machine binary"
  readelf -d "$tree/usr/bin/kra_test" | grep -Eq 'RPATH|RUNPATH' &&
    fail "$bench: kra_test still has a run path"
  # The Depends minima are written out by hand (cmake/packaging.cmake): catch
  # a binary that has come to need a newer C library.
  local wanted needed
  wanted="$(dpkg-deb -f "$bench" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')"
  needed="$(readelf -V --wide "$tree/usr/bin/kra_test" "$tree/usr/lib/libkra.so" "$tree/usr/bin/kra_golden" |
    grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n1)"
  [ "$(printf '%s\n' "$needed" "$wanted" | sort -V | tail -n1)" = "$wanted" ] ||
    fail "$arch binaries need GLIBC_$needed, Depends says libc6 (>= $wanted)"
  local run="$out/run"
  mkdir -p "$run"
  (cd "$root/samples" && LD_LIBRARY_PATH="$tree/usr/lib" "$@" "$tree/usr/bin/kra_test" \
      -b demo_model.txt -i demo_in0.bin,demo_in1.bin -c demo_gt0.bin,demo_gt1.bin \
      -d "$run" -m 2 >"$out/run.log" 2>&1) ||
    fail "packaged kra_test failed on the packaged stand-in ($arch), see $out/run.log"
  echo "packages: $arch ok: $(basename "$bench") $(basename "$standin")"
}

host="$build_root/host"
[ -f "$host/CMakeCache.txt" ] || configure_host "$host"
check_packages "$host" "$(dpkg --print-architecture)" "$(readelf -h /bin/sh | sed -n 's/^ *Machine: *//p')"

cross="$build_root/aarch64"
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then
  [ -f "$cross/CMakeCache.txt" ] || configure_aarch64 "$cross"
  sysroot="$(sed -n 's/^KRA_TARGET_SYSROOT:PATH=//p' "$cross/CMakeCache.txt")"
  check_packages "$cross" arm64 AArch64 qemu-aarch64 -L "$sysroot"
else
  echo "packages: arm64 SKIPPED, no aarch64-linux-gnu-g++ or qemu-aarch64 (see the aarch64 gate)"
fi
echo "packages: $((SECONDS - start)) s"
