# Sourced by the test scripts, so every build folder of one kind is set up
# with the same options. Needs $root (the source tree).
#   configure_host DIR [CMAKE_ARGS...]     host build; later -D options win
#   configure_aarch64 DIR [CMAKE_ARGS...]  cross build for the board

configure_host() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRA_WERROR=ON "$@" >/dev/null
}

# kra_report's --plot needs the target's cairo (libcairo2-dev:arm64, well over
# a hundred packages): the board build leaves it out unless it is installed.
configure_aarch64() {
  local plot=OFF
  if dpkg-query -W -f='${Status}' libcairo2-dev:arm64 2>/dev/null | grep -q 'install ok installed'; then
    plot=ON
  fi
  configure_host "$1" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DKRA_REPORT_PLOT="$plot" "${@:2}"
}

# tree_locked DIR COMMAND...: COMMAND (a function too) while no other part of
# a run builds or packs in the build folder DIR: gates running side by side
# share the host and AArch64 trees, and two makes in one tree collide.
tree_locked() {
  local dir="$1"
  shift
  mkdir -p "$(dirname "$dir")"
  (
    flock 9
    "$@"
  ) 9>>"$dir.lock"
}

# add_dpkg_arch ARCH: ARCH made a dpkg architecture, one caller at a time
# (as deps.sh installs); fails where that is not allowed.
add_dpkg_arch() {
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  [ "$(id -u)" -eq 0 ] || return 1
  flock /var/lock/kra-deps.lock dpkg --add-architecture "$1"
}

# gate_summary LINE: a gate's line for the closing summary of scripts/test.sh
# ("NAME: N passed" or "NAME: skipped (WHY)"), written when it collects them.
gate_summary() {
  if [ -n "${KRA_GATE_SUMMARY:-}" ]; then
    printf '%s\n' "$*" >>"$KRA_GATE_SUMMARY"
  fi
}

# ctest_passed LOG: how many tests a ctest output (kept with tee) says passed.
ctest_passed() {
  grep -cE 'Test +#[0-9]+: .* +Passed +[0-9.]+ sec' "$1" || true
}

# ctest_counts LOG: "N passed, M skipped" from a ctest run's output; fails
# when the log holds no ctest total.
ctest_counts() {
  local total failed skipped
  total="$(sed -n 's/.* tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -n1)"
  failed="$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$1" | tail -n1)"
  [ -n "$total" ] || return 1
  skipped="$(grep -c '(Skipped)$' "$1" || true)"
  echo "$((total - ${failed:-0} - skipped)) passed, ${failed:-0} failed, $skipped skipped"
}

# unpacked_package CACHE NAME: Debian's NAME (its candidate version)
# downloaded once and unpacked, not installed, into CACHE/NAME-VERSION;
# prints that folder, or says on stderr why it cannot.
unpacked_package() {
  local cache="$1" name="$2" version dir
  version="$(apt-cache policy "$name" 2>/dev/null | sed -n 's/^ *Candidate: //p')"
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    echo "no $name package" >&2
    return 1
  fi
  dir="$cache/$name-${version//:/_}"
  if [ ! -f "$dir.unpacked" ]; then
    rm -rf "$dir" "$dir.download"
    mkdir -p "$dir.download"
    if ! (cd "$dir.download" && apt-get download "$name=$version" >/dev/null 2>&1); then
      rm -rf "$dir.download"
      echo "cannot download $name $version" >&2
      return 1
    fi
    # Callers test this function's status, which turns off set -e in here:
    # a failed unpack must not be marked done.
    if ! dpkg-deb -x "$dir.download"/*.deb "$dir"; then
      rm -rf "$dir" "$dir.download"
      echo "cannot unpack $name $version" >&2
      return 1
    fi
    rm -rf "$dir.download"
    touch "$dir.unpacked"
  fi
  echo "$dir"
}
