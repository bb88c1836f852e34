#!/usr/bin/env bash
# Debian packages of the host build and (when the cross toolchain is there)
# the AArch64 build: kra-test holds kra_test and never libkra.so, kra-standin
# holds the stand-in runtime, kra-report holds kra_report (and kra_diff) and
# is no dependency of kra-test, and the packaged programs run.
# kra-gate: after host aarch64
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
start=$SECONDS
. "$root/scripts/configure.sh"

"$root/scripts/deps.sh" cmake g++ make libgtest-dev dpkg-dev binutils libcli11-dev nlohmann-json3-dev libpng-dev \
  pandoc lintian man-db

fail() {
  echo "packages: $*" >&2
  exit 1
}

# check_packages BUILD DEB_ARCH READELF_MACHINE [EMULATOR...]
check_packages() {
  local build="$1" arch="$2" machine="$3"
  shift 3
  local out="$build/packages"
  # Everything an install component holds must be built before cpack runs.
  local targets=(kra_test kra_standin kra_golden kra_report) all_targets
  all_targets="$(cmake --build "$build" --target help)"
  grep -q '^\.\.\. kra_diff$' <<<"$all_targets" && targets+=(kra_diff)
  grep -q '^\.\.\. man_pages$' <<<"$all_targets" && targets+=(man_pages)
  pack() {
    cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
    rm -rf "$out"
    (cd "$build" && cpack -G DEB -B "$out" >/dev/null)
  }
  tree_locked "$build" pack

  local bench standin report
  bench="$(ls "$out"/kra-test_*_"$arch".deb 2>/dev/null)" || fail "no kra-test package for $arch in $out"
  standin="$(ls "$out"/kra-standin_*_"$arch".deb 2>/dev/null)" || fail "no kra-standin package for $arch in $out"
  report="$(ls "$out"/kra-report_*_"$arch".deb 2>/dev/null)" || fail "no kra-report package for $arch in $out"

  local deb field
  for deb in "$bench" "$standin" "$report"; do
    field="$(dpkg-deb -f "$deb" Architecture)"
    [ "$field" = "$arch" ] || fail "$deb: Architecture is '$field', not $arch"
  done
  dpkg-deb -f "$bench" Depends | grep -Eiq 'kra|standin|cairo|png|pugixml' &&
    fail "$bench: Depends pulls the stand-in or the report's libraries: $(dpkg-deb -f "$bench" Depends)"

  local bench_files standin_files
  bench_files="$(dpkg-deb -c "$bench" | awk '{print $NF}')"
  standin_files="$(dpkg-deb -c "$standin" | awk '{print $NF}')"
  grep -qx './usr/bin/kra_test' <<<"$bench_files" || fail "$bench: no ./usr/bin/kra_test"
  grep -q 'libkra\.so' <<<"$bench_files" && fail "$bench: holds libkra.so"
  grep -q 'kra_test$' <<<"$standin_files" && fail "$standin: holds kra_test"
  local report_files
  report_files="$(dpkg-deb -c "$report" | awk '{print $NF}')"
  grep -qx './usr/bin/kra_report' <<<"$report_files" || fail "$report: no ./usr/bin/kra_report"
  grep -Eq 'kra_test$|libkra\.so' <<<"$report_files" && fail "$report: holds kra_test or libkra.so"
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
  dpkg-deb -x "$report" "$tree"
  readelf -h "$tree/usr/bin/kra_test" | grep -q "Machine: *$machine" ||
    fail "$bench: kra_test is not a $machine binary"
  readelf -d "$tree/usr/bin/kra_test" | grep -Eq 'RPATH|RUNPATH' &&
    fail "$bench: kra_test still has a run path"
  readelf -d "$tree/usr/bin/kra_test" | grep -Eiq 'NEEDED.*(cairo|png|pugixml)' &&
    fail "$bench: kra_test links a report library"
  local tools=() tool
  for tool in "$tree"/usr/bin/kra_report "$tree"/usr/bin/kra_diff; do
    if [ -e "$tool" ]; then tools+=("$tool"); fi
  done
  readelf -h "$tree/usr/bin/kra_report" | grep -q "Machine: *$machine" ||
    fail "$report: kra_report is not a $machine binary"
  check_report_depends "$report" "${tools[@]}"
  check_no_extra_depends "$bench" "$tree/usr/bin/kra_test"
  check_no_extra_depends "$standin" "$tree/usr/lib/libkra.so" "$tree/usr/bin/kra_golden"
  check_no_extra_depends "$report" "${tools[@]}"
  # As many packages as docs/board.md announces.
  local count
  count="$(find "$out" -maxdepth 1 -name "*_$arch.deb" | wc -l)"
  [ "$count" -eq 3 ] || fail "cpack wrote $count packages for $arch, docs/board.md says three"
  # The Depends minima are written out by hand (cmake/packaging.cmake): catch
  # a binary that has come to need a newer C library.
  local wanted needed
  wanted="$(dpkg-deb -f "$bench" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')"
  needed="$(readelf -V --wide "$tree/usr/bin/kra_test" "$tree/usr/lib/libkra.so" "$tree/usr/bin/kra_golden" \
      "${tools[@]}" |
    grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n1)"
  [ "$(printf '%s\n' "$needed" "$wanted" | sort -V | tail -n1)" = "$wanted" ] ||
    fail "$arch binaries need GLIBC_$needed, Depends says libc6 (>= $wanted)"
  local run="$out/run"
  mkdir -p "$run"
  (cd "$root/samples" && LD_LIBRARY_PATH="$tree/usr/lib" "$@" "$tree/usr/bin/kra_test" \
      -b demo_model.txt -i demo_in0.bin,demo_in1.bin -c demo_gt0.bin,demo_gt1.bin \
      -d "$run" -m 2 >"$out/run.log" 2>&1) ||
    fail "packaged kra_test failed on the packaged stand-in ($arch), see $out/run.log"
  # 0 passed, 1 failed or incomplete: either way it read the run.
  local status=0
  "$@" "$tree/usr/bin/kra_report" "$out/run.log" >"$out/report.txt" 2>&1 || status=$?
  [ "$status" -le 1 ] ||
    fail "packaged kra_report could not read the packaged kra_test's run ($arch, status $status), see $out/report.txt"
  check_lintian "$bench" "$standin" "$report"
  checked=$((checked + 1))
  echo "packages: $arch ok: $(basename "$bench") $(basename "$standin") $(basename "$report")"
}

# check_lintian DEB...: no lintian error, and a manual page for every program
# (so also no missing copyright file or changelog).
check_lintian() {
  local deb report status
  for deb in "$@"; do
    # Status 1 is an error tag (caught below); above that lintian itself failed.
    status=0
    report="$(lintian --tag-display-limit 0 "$deb" 2>"$deb.lintian-stderr")" || status=$?
    [ -z "$report" ] || printf '%s\n' "$report"
    [ "$status" -le 1 ] || fail "lintian could not check $(basename "$deb"): $(cat "$deb.lintian-stderr")"
    if [ "$status" -ne 0 ] || grep -Eq '^E: |no-manual-page' <<<"$report"; then
      fail "$(basename "$deb"): lintian reports an error or a program without a manual page"
    fi
  done
}

# check_report_depends DEB PROGRAM...: every shared library the report tools
# need is named in Depends (written by hand, for cross builds), with a
# libstdc++6 minimum their C++ symbol versions fit in.
check_report_depends() {
  local deb="$1" depends names lib package bin
  shift
  depends="$(dpkg-deb -f "$deb" Depends)"
  # Package names alone, one a line ("libstdc++6" is no pattern).
  names="$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")"
  for bin in "$@"; do
    for lib in $(readelf -d "$bin" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p'); do
      case "$lib" in
        libc.so.6 | libm.so.6 | ld-linux*) package=libc6 ;;
        libstdc++.so.6) package=libstdc++6 ;;
        libgcc_s.so.1) package=libgcc-s1 ;;
        libpugixml.so.1) package=libpugixml1v5 ;;
        libcairo.so.2) package=libcairo2 ;;
        libfontconfig.so.1) package=libfontconfig1 ;;
        libpng16.so.16) package=libpng16-16 ;;
        libz.so.1) package=zlib1g ;;
        *) fail "$deb: $(basename "$bin") needs $lib, which no Depends entry is known for" ;;
      esac
      grep -qxF "$package" <<<"$names" ||
        fail "$deb: $(basename "$bin") needs $lib but Depends has no $package: $depends"
    done
  done
  local wanted needed
  wanted="$(sed -n 's/.*libstdc++6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")"
  needed="$(readelf -V --wide "$@" |
    grep -o 'GLIBCXX_3\.4\.[0-9]*' | sed 's/GLIBCXX_3\.4\.//' | sort -n | tail -n1)"
  # GLIBCXX_3.4.N first came with GCC: 29 with 11, 30 with 12, 31 with 13.
  local gcc=$(( ${needed:-0} >= 29 ? ${needed:-0} - 18 : 0 ))
  [ "${wanted%%.*}" -ge "$gcc" ] ||
    fail "$deb: needs GLIBCXX_3.4.$needed (GCC $gcc), Depends says libstdc++6 (>= $wanted)"
}

# needed_package LIB: the Debian package that holds shared library LIB.
needed_package() {
  case "$1" in
    libc.so.6 | libm.so.6 | ld-linux*) echo libc6 ;;
    libstdc++.so.6) echo libstdc++6 ;;
    libgcc_s.so.1) echo libgcc-s1 ;;
    libpugixml.so.1) echo libpugixml1v5 ;;
    libcairo.so.2) echo libcairo2 ;;
    libfontconfig.so.1) echo libfontconfig1 ;;
    libpng16.so.16) echo libpng16-16 ;;
    libz.so.1) echo zlib1g ;;
    libkra.so) echo "(runtime)" ;;
    *) echo "(unknown)" ;;
  esac
}

# check_no_extra_depends DEB FILE...: every package Depends names holds a
# library one of FILE's readelf -d NEEDED entries names (libgcc-s1 may stand
# for the C++ runtime's own needs).
check_no_extra_depends() {
  local deb="$1" names needed="" lib name file
  shift
  names="$(dpkg-deb -f "$deb" Depends | sed 's/ *([^)]*)//g; s/, */\n/g')"
  for file in "$@"; do
    for lib in $(readelf -d "$file" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p'); do
      needed+="$(needed_package "$lib")"$'\n'
    done
  done
  grep -qx libstdc++6 <<<"$needed" && needed+=$'libgcc-s1\n'
  for name in $names; do
    grep -qxF "$name" <<<"$needed" ||
      fail "$(basename "$deb"): Depends names $name, which none of its binaries links (readelf -d)"
  done
}

checked=0
host="$build_root/host"
[ -f "$host/CMakeCache.txt" ] || tree_locked "$host" configure_host "$host"
check_packages "$host" "$(dpkg --print-architecture)" "$(readelf -h /bin/sh | sed -n 's/^ *Machine: *//p')"

cross="$build_root/aarch64"
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then
  [ -f "$cross/CMakeCache.txt" ] || tree_locked "$cross" configure_aarch64 "$cross"
  emulator_root="$(sed -n 's/^KRA_TARGET_EMULATOR_ROOT:INTERNAL=//p' "$cross/CMakeCache.txt")"
  check_packages "$cross" arm64 AArch64 qemu-aarch64 -L "${emulator_root:-/usr/aarch64-linux-gnu}"
else
  echo "packages: arm64 SKIPPED, no aarch64-linux-gnu-g++ or qemu-aarch64 (see the aarch64 gate)"
fi
gate_summary "packages: $checked passed"
echo "packages: $((SECONDS - start)) s"
