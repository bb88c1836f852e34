#!/bin/sh
# Board side of the LAVA test definition kra-report.yaml.
#   kra-run.sh install   installs the kra-test and kra-report packages
#   kra-run.sh run       runs kra_test and turns its records into LAVA results
# Settings come from the environment (the test definition's parameters):
#   KRA_PACKAGES  URLs of .deb files to install, separated by spaces; empty
#                 installs kra-test and kra-report from the board's apt sources
#   KRA_DATA_URL  optional tarball with the model and its data, unpacked into
#                 the work folder; empty means the files are on the board
#   KRA_DATA_DIR  folder the model and data names are relative to (default:
#                 the unpacked tarball, else the current folder)
#   KRA_MODEL, KRA_INPUTS, KRA_GOLDEN  kra_test's -b, -i and -c (comma lists)
#   KRA_FRAMES    frame count (kra_test -m), default 1000
#   KRA_QUIET     "1": kra_test --quiet, and its records are printed on the
#                 console after the report, so the job's log holds them
#   KRA_WORK_DIR  where downloads, dumps and the log go (default /tmp/kra-lava)
#   KRA_CALL_TIMEOUT  seconds after which a runtime call that has not
#                 returned ends the run with its summary (kra_test
#                 --call-timeout), default 60
# Exit status: 0 when the results are recorded, pass or fail; 1 when the
# set-up is broken (packages, downloads, a report that could not be made).
# Values are only ever used as single, quoted words: a parameter cannot add
# options or commands.
set -eu
set -f  # URL lists are split on spaces, never expanded as patterns

work="${KRA_WORK_DIR:-/tmp/kra-lava}"

# A result LAVA records, when this runs in a LAVA test shell.
result() {
  if command -v lava-test-case >/dev/null 2>&1; then
    lava-test-case "$1" --result "$2"
  else
    echo "test case $1: $2"
  fi
}

die() {
  echo "kra-run: $*" >&2
  exit 1
}

fetch() {
  if command -v curl >/dev/null 2>&1; then
    curl -fsSL --retry 3 -o "$2" -- "$1"
  elif command -v wget >/dev/null 2>&1; then
    wget -q -O "$2" -- "$1"
  else
    die "neither curl nor wget to download $1"
  fi
}

install_packages() {
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "${KRA_PACKAGES:-}" ]; then
    apt-get update -q && apt-get install -y -q kra-test kra-report
    return
  fi
  debs="$work/debs"
  rm -rf "$debs"
  mkdir -p "$debs"
  set --
  for url in $KRA_PACKAGES; do
    name="${url##*/}"
    name="${name%%\?*}"
    case "$name" in
      [A-Za-z0-9]*.deb) ;;
      *) die "not a .deb URL: $url" ;;
    esac
    fetch "$url" "$debs/$name" || die "cannot download $url"
    set -- "$@" "$debs/$name"
  done
  # apt resolves the packages' Depends from the board's sources.
  apt-get update -q && apt-get install -y -q "$@"
}

run_bench() {
  : "${KRA_MODEL:?KRA_MODEL names the model}"
  : "${KRA_INPUTS:?KRA_INPUTS names the input files}"
  : "${KRA_GOLDEN:?KRA_GOLDEN names the golden files}"
  mkdir -p "$work"
  # Absolute before the cd below: relative names would then mean other folders.
  work="$(cd "$work" && pwd -P)" || die "cannot enter $work"
  data="${KRA_DATA_DIR:-}"
  if [ -n "$data" ]; then
    data="$(cd "$data" && pwd -P)" || die "cannot enter $data"
  fi
  if [ -n "${KRA_DATA_URL:-}" ]; then
    rm -rf "$work/data"
    mkdir -p "$work/data"
    fetch "$KRA_DATA_URL" "$work/data.tar" || die "cannot download $KRA_DATA_URL"
    tar -xf "$work/data.tar" -C "$work/data" --no-same-owner --no-same-permissions ||
      die "cannot unpack $KRA_DATA_URL"
    data="${data:-$work/data}"
  fi
  out="$work/out"
  rm -rf "$out"
  mkdir -p "$out"
  log="$work/kra_test.log"
  cd "${data:-.}"
  # kra_report reads the records as kra_test writes them; the log is kept
  # for the lab. kra_test's own status goes through a file (no pipefail in sh).
  case "${KRA_QUIET:-}" in
    1) set -- --quiet ;;
    "" | 0) set -- ;;
    *) die "KRA_QUIET is 1, 0 or empty, not $KRA_QUIET" ;;
  esac
  set +e
  { kra_test -b "$KRA_MODEL" -i "$KRA_INPUTS" -c "$KRA_GOLDEN" -d "$out" -m "${KRA_FRAMES:-1000}" \
      --call-timeout "${KRA_CALL_TIMEOUT:-60}" "$@" 2>&1
    echo $? >"$work/kra_test.status"
  } | tee "$log" | kra_report --lava -
  status=$?
  set -e
  # A quiet run is a few dozen records: on the console they reach the
  # server's job log, where kra_report can read them back.
  if [ $# -gt 0 ]; then
    cat "$log"
  fi
  echo "kra-run: kra_test exit status $(cat "$work/kra_test.status" 2>/dev/null || echo unknown)," \
    "kra_report exit status $status, records in $log"
  # 1 is a failing run, already recorded as failing cases: the test run goes
  # on to its end. Only a report that could not be made stops the shell.
  [ $status -le 1 ]
}

case "${1:-}" in
  install)
    # In a subshell so that -e still stops it at the first failure.
    set +e
    (install_packages)
    status=$?
    set -e
    if [ $status -eq 0 ]; then
      result kra-install pass
    else
      result kra-install fail
      exit 1
    fi
    ;;
  run) run_bench ;;
  *) die "usage: kra-run.sh install|run" ;;
esac
