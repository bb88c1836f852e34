# Sourced by the test scripts, so every build folder of one kind is set up
# with the same options. Needs $root (the source tree).
#   configure_host DIR [CMAKE_ARGS...]     host build; later -D options win
#   configure_aarch64 DIR [CMAKE_ARGS...]  cross build for the board

configure_host() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRA_WERROR=ON "$@" >/dev/null
}

configure_aarch64() {
  configure_host "$1" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" "${@:2}"
}
