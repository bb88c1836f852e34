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
#   KRA_DUMPS     kra_test --dumps: every, failed or none
#   KRA_WARMUP, KRA_KEEP_FAILED, KRA_LONGEST  kra_test --warmup, --keep-failed,
#                 --longest (whole numbers)
#   KRA_DURATION, KRA_PROGRESS  kra_test --duration, --progress (seconds, a
#                 decimal number)
#   KRA_VERBOSE   "1": kra_test -v (a failed check is fetched and compared again)
#   KRA_CRITERIA  kra_report's criteria: a file in the test repository
#                 (--criteria), else expressions separated by ';' (one
#                 --require each)
#   KRA_BASELINE  kra_report --baseline: a log or JSON of earlier runs on the
#                 board (relative names as the model's)
# Each of these left empty adds no option.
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

# Options for kra_test and kra_report, one a line ("--opt" or "--opt<TAB>value")
# in a file each, so that every value stays one word.
add_option() {
  case "${3:-}" in
    *"
"*) die "a value for $2 holds a line break" ;;
  esac
  if [ $# -ge 3 ]; then
    printf '%s\t%s\n' "$2" "$3" >>"$1"
  else
    printf '%s\n' "$2" >>"$1"
  fi
}

# whole_option OPTION NAME VALUE, seconds_option ...: kra_test's OPTION VALUE
# unless VALUE is empty; kra_test itself refuses a value out of its range.
whole_option() {
  case "$3" in
    "") return 0 ;;
    *[!0-9]*) die "$2 is a whole number or empty, not $3" ;;
  esac
  add_option "$bench_opts" "$1" "$3"
}
seconds_option() {
  case "$3" in
    "") return 0 ;;
    *[!0-9.]* | *.*.* | .* | *.) die "$2 is a number of seconds (like 60 or 0.5) or empty, not $3" ;;
  esac
  add_option "$bench_opts" "$1" "$3"
}

# with_options FILE COMMAND ARGS...: COMMAND ARGS and then FILE's options.
with_options() {
  file="$1"
  shift
  tab="$(printf '\t')"
  while IFS= read -r line; do
    case "$line" in
      *"$tab"*) set -- "$@" "${line%%"$tab"*}" "${line#*"$tab"}" ;;
      *) set -- "$@" "$line" ;;
    esac
  done <"$file"
  "$@"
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
  bench_opts="$work/kra_test.options"
  report_opts="$work/kra_report.options"
  : >"$bench_opts"
  : >"$report_opts"
  criteria="${KRA_CRITERIA:-}"
  case "$criteria" in
    *";"*) ;;
    /*)
      [ ! -f "$criteria" ] || { add_option "$report_opts" --criteria "$criteria"; criteria=""; } ;;
    *)
      # A name in the test repository, the folder this starts in.
      if [ -n "$criteria" ] && [ -f "$criteria" ]; then
        add_option "$report_opts" --criteria "$(pwd -P)/$criteria"
        criteria=""
      fi
      ;;
  esac
  if [ -n "$criteria" ]; then
    old_ifs="$IFS"
    IFS=";"
    for expr in $criteria; do
      IFS="$old_ifs"
      expr="$(printf '%s' "$expr" | sed 's/^[[:blank:]]*//; s/[[:blank:]]*$//')"
      [ -z "$expr" ] || add_option "$report_opts" --require "$expr"
    done
    IFS="$old_ifs"
  fi
  cd "${data:-.}"
  if [ -n "${KRA_BASELINE:-}" ]; then
    [ -f "$KRA_BASELINE" ] && [ -r "$KRA_BASELINE" ] ||
      die "KRA_BASELINE names no readable file on the board: $KRA_BASELINE"
    add_option "$report_opts" --baseline "$KRA_BASELINE"
  fi
  quiet=0
  case "${KRA_QUIET:-}" in
    1) add_option "$bench_opts" --quiet; quiet=1 ;;
    "" | 0) ;;
    *) die "KRA_QUIET is 1, 0 or empty, not $KRA_QUIET" ;;
  esac
  case "${KRA_VERBOSE:-}" in
    1) add_option "$bench_opts" -v ;;
    "" | 0) ;;
    *) die "KRA_VERBOSE is 1, 0 or empty, not $KRA_VERBOSE" ;;
  esac
  case "${KRA_DUMPS:-}" in
    every | failed | none) add_option "$bench_opts" --dumps "$KRA_DUMPS" ;;
    "") ;;
    *) die "KRA_DUMPS is every, failed, none or empty, not $KRA_DUMPS" ;;
  esac
  whole_option --warmup KRA_WARMUP "${KRA_WARMUP:-}"
  whole_option --keep-failed KRA_KEEP_FAILED "${KRA_KEEP_FAILED:-}"
  whole_option --longest KRA_LONGEST "${KRA_LONGEST:-}"
  seconds_option --duration KRA_DURATION "${KRA_DURATION:-}"
  seconds_option --progress KRA_PROGRESS "${KRA_PROGRESS:-}"
  # kra_report reads the records as kra_test writes them; the log is kept
  # for the lab. kra_test's own status goes through a file (no pipefail in sh).
  set +e
  { with_options "$bench_opts" kra_test -b "$KRA_MODEL" -i "$KRA_INPUTS" -c "$KRA_GOLDEN" -d "$out" -m "${KRA_FRAMES:-1000}" \
      --call-timeout "${KRA_CALL_TIMEOUT:-60}" 2>&1
    echo $? >"$work/kra_test.status"
  } | tee "$log" | with_options "$report_opts" kra_report --lava -
  status=$?
  set -e
  # A quiet run is a few dozen records: on the console they reach the
  # server's job log, where kra_report can read them back.
  if [ "$quiet" = 1 ]; then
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
