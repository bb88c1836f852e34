#!/usr/bin/env bash
# Builds and runs every test: the host suite and each gate in scripts/gates/,
# side by side, each part with its output in $KRA_BUILD_ROOT/logs/NAME.log.
# Any failure fails the whole run.
#   KRA_GATES  the gates to run, by name (e.g. "aarch64 sanitize"); the host
#              suite always runs
#   KRA_JOBS   the jobs of all parts together (default: the core count)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export KRA_BUILD_ROOT="${KRA_BUILD_ROOT:-$root/build-tests}"
. "$root/scripts/configure.sh"
start=$SECONDS
. "$root/scripts/durations.sh"

cat <<EOF
test: installs the Debian packages it needs (as root), then runs the host suite
  (built in $KRA_BUILD_ROOT/host: $KRA_HOST_DURATION) and ${KRA_GATES:+those named in KRA_GATES ($KRA_GATES) of }the
  gates in scripts/gates/ side by side, each in a build folder of its own, its
  output in $KRA_BUILD_ROOT/logs/NAME.log ($KRA_TEST_DURATION).
EOF

"$root/scripts/deps.sh" cmake g++ make libgtest-dev libbenchmark-dev pkgconf libcairo2-dev \
  libpng-dev libpugixml-dev lava-common nlohmann-json3-dev libcli11-dev python3-junitparser python3-yaml \
  lava-dispatcher perl pandoc man-db lavacli

# A share of the jobs for each part running at a time. nproc honours
# OMP_NUM_THREADS, so every "$(nproc)" in a part (its gate, the documents'
# build lines) sees that share.
jobs="${KRA_JOBS:-$(nproc)}"
slots=$((jobs >= 4 ? jobs / 2 : jobs))
# kra_test's semaphore (key 1234) is one per IPC namespace: parts side by
# side each get their own, or a gate's run could reset the one a test of
# another part is holding. Without the right to make one, one part at a time.
isolate=()
if unshare --ipc true 2>/dev/null; then
  isolate=(unshare --ipc)
else
  slots=1
  echo "test: no IPC namespace of its own here (it needs root), so one part at a time"
fi
share=$((jobs / slots))

logs="$KRA_BUILD_ROOT/logs"
rm -rf "$logs"
mkdir -p "$logs"
# apt in a gate (the documents' install line) waits for another's dpkg lock.
export APT_CONFIG="$logs/apt.conf"
echo 'DPkg::Lock::Timeout "900";' >"$APT_CONFIG"

# The parts in summary order: NAME, its script, the parts it waits for.
names=(host)
scripts=("$root/scripts/host-suite.sh")
after=("")
listed=(host)
# A gate with the line "# kra-gate: opt-in" runs only when KRA_GATES names
# it; one with "# kra-gate: after NAME..." starts when those parts of this
# run have passed (it builds in or reads their build folders).
for gate in "$root"/scripts/gates/*.sh; do
  [ -e "$gate" ] || continue
  name="$(basename "$gate" .sh)"
  name="${name#[0-9][0-9]-}"
  listed+=("$name")
  if [ -n "${KRA_GATES:-}" ] && [[ " $KRA_GATES " != *" $name "* ]]; then
    echo "$name: skipped (not named in KRA_GATES)" >"$logs/$name.summary"
    continue
  fi
  if [ -z "${KRA_GATES:-}" ] && grep -qx '# kra-gate: opt-in.*' "$gate"; then
    printf '==== %s: not run (opt-in: KRA_GATES="%s") ====\n' "$name" "$name"
    echo "$name: skipped (opt-in, not named in KRA_GATES)" >"$logs/$name.summary"
    continue
  fi
  names+=("$name")
  scripts+=("$gate")
  after+=("$(sed -n 's/^# kra-gate: after //p' "$gate" | head -n1)")
done

declare -A state=() began=() pid_part=()
for name in "${names[@]}"; do state[$name]=waiting; done
failed=()

# Parts run in a session of their own, so stopping the run stops all of
# what they started.
stop_parts() {
  local pid
  for pid in "${!pid_part[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
}
trap 'stop_parts' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_part() {
  local i="$1" name="${names[$1]}"
  (
    export KRA_GATE_SUMMARY="$logs/$name.summary" OMP_NUM_THREADS="$share"
    exec setsid "${isolate[@]}" bash "${scripts[$i]}"
  ) >"$logs/$name.log" 2>&1 </dev/null &
  pid_part[$!]="$i"
  state[$name]=running
  began[$name]=$SECONDS
  printf '==== %s: started, %s jobs, log %s ====\n' "$name" "$share" "$logs/$name.log"
}

running=0
while :; do
  for i in "${!names[@]}"; do
    name="${names[$i]}"
    [ "${state[$name]}" = waiting ] || continue
    ready=1
    for dep in ${after[$i]}; do
      case "${state[$dep]:-none}" in
        passed | none) ;;
        failed | blocked)
          state[$name]=blocked
          failed+=("$name")
          printf '==== %s: not run, it needs %s, which did not pass ====\n' "$name" "$dep"
          ready=0
          break
          ;;
        *) ready=0 ;;
      esac
    done
    if [ "$ready" -eq 1 ] && [ "$running" -lt "$slots" ]; then
      start_part "$i"
      running=$((running + 1))
    fi
  done
  [ "$running" -gt 0 ] || break
  status=0
  wait -n -p pid || status=$?
  i="${pid_part[$pid]}"
  unset "pid_part[$pid]"
  running=$((running - 1))
  name="${names[$i]}"
  took=$((SECONDS - ${began[$name]}))
  if [ "$status" -eq 0 ]; then
    state[$name]=passed
    grep -qs "^$name: " "$logs/$name.summary" || echo "$name: passed (no count)" >>"$logs/$name.summary"
    printf '==== %s: passed in %s s: %s ====\n' "$name" "$took" "$(sed ':a;N;s/\n/; /;ta' "$logs/$name.summary")"
  else
    state[$name]=failed
    failed+=("$name")
    printf '==== %s: FAILED (status %s) after %s s; the end of %s: ====\n' "$name" "$status" "$took" \
      "$logs/$name.log"
    tail -n 60 "$logs/$name.log"
    printf '==== end of %s ====\n' "$name"
  fi
done

for name in "${names[@]}"; do
  if [ "${state[$name]}" = waiting ]; then
    failed+=("$name")
    printf '==== %s: not run, the parts it waits for wait for it ====\n' "$name"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  printf '\ntest: FAILED: %s (logs in %s); %s s\n' "${failed[*]}" "$logs" "$((SECONDS - start))" >&2
  exit 1
fi

# The per-part line, then the total in the form CI reads.
parts=""
total=0
for name in "${listed[@]}"; do
  [ -f "$logs/$name.summary" ] || continue
  while IFS= read -r line; do
    parts+="${parts:+; }$line"
    count="$(sed -n 's/^[^:]*: \([0-9][0-9]*\) passed$/\1/p' <<<"$line")"
    total=$((total + ${count:-0}))
  done <"$logs/$name.summary"
done
printf '\ntest: %s s\n' "$((SECONDS - start))"
printf '\n%s\n' "$parts"
printf 'all: %s passed, 0 failed\n' "$total"
