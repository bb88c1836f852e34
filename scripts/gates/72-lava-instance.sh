#!/usr/bin/env bash
# The board farm at lab scale: a whole LAVA instance from Debian's own
# packages (lava-server with its PostgreSQL database and scheduler, two
# lava-worker processes, four ssh devices, two on each worker), all on
# 127.0.0.1. Jobs made from lava/job-ssh.yaml are submitted with lavacli,
# waited on through the REST API, and every test case the server stored is
# checked; one board dies mid-job, one worker is restarted during the
# matrix, and kra_report builds the nightly page from the server's job logs.
# Everything lives in build-tests/lava-instance/ and one private folder in
# /tmp (the database cluster, owned by postgres); both are removed, and
# every process this gate started is ended by its pid, on any exit.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
gate="$build_root/lava-instance"
cache="$gate/cache"
start=$SECONDS
. "$root/scripts/configure.sh"

skip() {
  echo "lava-instance: SKIPPED, $*"
  gate_summary "lava-instance: skipped ($*)"
  exit 0
}
fail() {
  echo "lava-instance: FAILED, $*" >&2
  exit 1
}

[[ "$gate" =~ ^/[A-Za-z0-9_./-]+$ ]] || fail "the build folder $gate has characters the device configuration cannot hold"
[[ "$root" =~ ^/[A-Za-z0-9_./-]+$ ]] || fail "the source folder $root has characters sshd's configuration cannot hold"

work="$gate/run"
pids=()       # every process started here, ended in reverse order
db=""         # the database cluster's folder
created=()
cleanup() {
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[i]}"
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$db" ] && [ -f "$db/data/postmaster.pid" ]; then
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$db/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  [ -z "$db" ] || rm -rf -- "$db"
  # lava-run's own folders for the jobs (the dispatcher prefix is ours).
  rm -rf /var/lib/lava/dispatcher/tmp/kra-lava-$$-*
  for path in "${created[@]}"; do
    rm -rf -- "$path"
  done
  # The run's logs and results stay for a look; the chroots, keys, tokens
  # and the server's own files go.
  rm -rf -- "$work/devices" "$work/config" "$work/server/media" "$work/server/token" \
    "$work/server/auth-header" "$work/workers"/*/token "$work/workers"/*/data
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

install_quietly() {
  local policy=/usr/sbin/policy-rc.d ours=0 status=0
  if [ "$(id -u)" -eq 0 ] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    ours=1
  fi
  "$root/scripts/deps.sh" "$@" 2>&1 || status=$?
  [ "$ours" -eq 0 ] || rm -f "$policy"
  return "$status"
}

[ "$(id -u)" -eq 0 ] || skip "the instance needs root (its database user, chroots, namespaces, sshd)"
# lava-server's postinst leaves the database alone while PostgreSQL is down.
if ! reason="$(install_quietly cmake g++ make dpkg-dev libgtest-dev libcli11-dev nlohmann-json3-dev \
    libpng-dev libpugixml-dev libcairo2-dev pkgconf lava-server lava-dispatcher lavacli gunicorn \
    postgresql-15 openssh-server openssh-client debootstrap git curl python3-yaml)"; then
  skip "a package is missing and not installable: ${reason##*$'\n'}"
fi
[ -z "$reason" ] || echo "$reason"
pg_bin=/usr/lib/postgresql/15/bin
[ -x "$pg_bin/initdb" ] || skip "PostgreSQL 15's initdb is not in $pg_bin"
id postgres >/dev/null 2>&1 || skip "no postgres user to run the database cluster"
# lava-server and lavacli are Debian's Python programs: Debian's interpreter.
py=/usr/bin/python3

rm -rf "$work"
mkdir -p "$work" "$cache"
free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
secret() { head -c 24 /dev/urandom | base64 | tr -d '/+='; }

# ---- packages and data, as the farm gate makes them ----
# A build folder of the gate's own, without tests: cpack builds only the
# programs and the stand-in.
pkg="$gate/pkg"
[ -f "$pkg/CMakeCache.txt" ] || configure_host "$pkg" -DKRA_BUILD_TESTS=OFF
cmake --build "$pkg" -j"$(nproc)" >/dev/null
rm -rf "$work/debs"
(cd "$pkg" && cpack -G DEB -B "$work/debs" >/dev/null)
arch="$(dpkg --print-architecture)"
debs=()
for name in kra-test kra-standin kra-report; do
  deb="$(ls "$work/debs/${name}_"*"_$arch.deb" 2>/dev/null)" || fail "no $name package for $arch in $work/debs"
  debs+=("$deb")
done
urls=""
for deb in "${debs[@]}"; do urls+="file:///srv/kra/$(basename "$deb") "; done
urls="${urls% }"

data="$work/data"
mkdir -p "$data"
cp "$root"/samples/demo_{model.txt,in0.bin,in1.bin,gt0.bin,gt1.bin} "$data/"
{ cat "$root/samples/demo_model.txt"; echo "corrupt 1 2 0,7 always"; } >"$data/demo_fault.txt"
tar -C "$data" -cf "$work/data.tar" .

repo="$work/repo"
mkdir -p "$repo"
cp -r "$root/lava" "$repo/lava"
# A criteria file in the test repository, as a lab keeps its requirements.
printf '# held by any run of the stand-in\nfailed <= 0\nframes_per_s >= 1\ninfer_us_p99 <= 10000000\n' \
  >"$repo/lava/criteria-hold.txt"
git -C "$repo" init -q -b main
git -C "$repo" -c user.name=farm -c user.email=farm@localhost add -A
git -C "$repo" -c user.name=farm -c user.email=farm@localhost commit -qm "lava/ under test"

# ---- the devices' root file system (cached by content) ----
depends="$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done |
  tr ',' '\n' | sed 's/([^)]*)//; s/|.*//; s/ //g' | grep -v '^kra-' | grep -v '^$' | sort -u | paste -sd, -)"
include="$depends,openssh-sftp-server,openssh-client,curl,ca-certificates"
mirror="$(sed -n 's|^URIs: *\([^ ]*/debian\)$|\1|p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)"
[ -n "$mirror" ] || mirror="$(sed -n 's|^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*/debian\) .*|\2|p' /etc/apt/sources.list 2>/dev/null | head -n1)"
key="$(printf '%s\n' bookworm minbase "$arch" "$include" "$mirror" | sha256sum | cut -c1-16)"
rootfs_cache="$cache/rootfs-$key"
if [ ! -f "$rootfs_cache/.complete" ]; then
  rm -rf "$rootfs_cache"
  t0=$SECONDS
  echo "lava-instance: making the ssh devices' root file system (debootstrap, cached in $rootfs_cache)"
  timeout -k 10 1200 debootstrap --variant=minbase --include="$include" bookworm "$rootfs_cache/root" \
    ${mirror:+"$mirror"} >"$gate/debootstrap.log" 2>&1 ||
    skip "debootstrap could not make a Debian 12 root file system, see $gate/debootstrap.log"
  rm -f "$rootfs_cache/root/etc/apt/sources.list"
  rm -rf "$rootfs_cache/root/var/cache/apt/archives/"*.deb "$rootfs_cache/root/var/lib/apt/lists/"*
  touch "$rootfs_cache/.complete"
  echo "lava-instance: root file system made in $((SECONDS - t0)) s"
fi

# ---- the database: a private PostgreSQL 15 cluster on a free port ----
db="$(mktemp -d /tmp/kra-lava-db.XXXXXX)"
chown postgres: "$db"
chmod 0700 "$db"
db_password="$(secret)"
(umask 077 && printf '%s\n' "$db_password" >"$db/pw")
chown postgres: "$db/pw"
pg_port="$(free_port)"
runuser -u postgres -- "$pg_bin/initdb" -D "$db/data" -U lava --pwfile="$db/pw" --auth=scram-sha-256 \
  -E UTF8 --locale=C.UTF-8 >"$work/initdb.log" 2>&1 || fail "initdb failed, see $work/initdb.log"
rm -f "$db/pw"
runuser -u postgres -- "$pg_bin/pg_ctl" -D "$db/data" -l "$db/postgres.log" -w -t 60 \
  -o "-c listen_addresses=127.0.0.1 -p $pg_port -c unix_socket_directories=$db" start >/dev/null ||
  fail "the database cluster did not start: $(tail -n3 "$db/postgres.log")"
PGPASSWORD="$db_password" "$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U lava lava ||
  fail "cannot create the lava database"

# ---- lava-server's settings: every folder in the gate's own ----
server_dir="$work/server"
mkdir -p "$server_dir"/{media,devices,dispatcher.d,health-checks,device-types}
export DATABASE_URL="postgres://lava:$db_password@127.0.0.1:$pg_port/lava"
export INSTANCE_NAME=kra-lava-instance
SECRET_KEY="$(secret)"
export SECRET_KEY
export LAVA_SETTINGS_MEDIA_ROOT="$server_dir/media"
export LAVA_SETTINGS_DEVICES_PATH="$server_dir/devices"
export LAVA_SETTINGS_DISPATCHER_CONFIG_PATH="$server_dir/dispatcher.d"
export LAVA_SETTINGS_HEALTH_CHECKS_PATH="$server_dir/health-checks"
export LAVA_SETTINGS_DJANGO_LOGFILE="$server_dir/django.log"
export LAVA_YAML_SETTINGS_DEVICE_TYPES_PATHS="[\"$server_dir/device-types\", \"/usr/share/lava-server/device-types\"]"
export ALLOWED_HOSTS="127.0.0.1,localhost"
manage() { lava-server manage "$@"; }

t0=$SECONDS
manage migrate --no-input >"$work/migrate.log" 2>&1 || fail "the database migrations failed, see $work/migrate.log"
echo "lava-instance: database ready in $((SECONDS - t0)) s"

web_port="$(free_port)"
url="http://127.0.0.1:$web_port"
gunicorn3 lava_server.wsgi --bind "127.0.0.1:$web_port" --workers 4 --timeout 120 \
  --log-file "$server_dir/gunicorn.log" >"$server_dir/gunicorn.out" 2>&1 &
pids+=($!)
# Not through manage(): the pid must be the scheduler's own.
lava-server manage lava-scheduler --log-file "$server_dir/scheduler.log" --level DEBUG >"$server_dir/scheduler.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  curl -fsS -o /dev/null "$url/api/v0.2/system/version/" 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || fail "gunicorn stopped, see $server_dir/gunicorn.log"
  sleep 0.2
done
curl -fsS -o /dev/null "$url/api/v0.2/system/version/" || fail "the server does not answer on $url"

# A user, and the tokens in files (never on a command line).
manage users add --superuser --staff kra >/dev/null
token_file="$server_dir/token"
(umask 077 && manage tokens add --user kra | tail -n1 >"$token_file")
[ -s "$token_file" ] || fail "no token for user kra"
auth="$server_dir/auth-header"
(umask 077 && printf 'Authorization: Token %s\n' "$(cat "$token_file")" >"$auth")
api() { curl -fsS -H @"$auth" "$url/api/v0.2/$1"; }
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME"
(umask 077 && printf 'kra:\n  uri: %s/RPC2\n  username: kra\n  token: %s\n' "$url" "$(cat "$token_file")" \
  >"$XDG_CONFIG_HOME/lavacli.yaml")
lavacli() { command lavacli -i kra "$@"; }
echo "lava-instance: server on $url, scheduler up, $((SECONDS - start)) s"

# ---- devices: on each worker two ssh devices, each its own sshd and chroot ----
manage device-types add ssh >/dev/null
hostname=kra-lava-ssh
dev_dir="$work/devices"
if [ ! -d /run/sshd ]; then
  mkdir -m 0755 /run/sshd
  created+=(/run/sshd)
fi
declare -A sshd_pid device_worker
start_sshd() {
  local name="$1" dir="$dev_dir/$1"
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>>"$dir/sshd.log" &
  sshd_pid[$name]=$!
  pids+=($!)
  local port
  port="$(sed -n 's/^ListenAddress 127.0.0.1:\([0-9]*\)$/\1/p' "$dir/sshd_config")"
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "${sshd_pid[$name]}" 2>/dev/null || fail "sshd of $name stopped, see $dir/sshd.log"
    sleep 0.1
  done
  fail "sshd of $name does not listen on $port"
}
workers=(kra-worker-1 kra-worker-2)
devices=()
for worker in "${workers[@]}"; do
  manage workers add "$worker" >/dev/null
  mkdir -p "$server_dir/dispatcher.d/$worker"
  printf 'dispatcher:\n  prefix: kra-lava-%s-\n' "$$" >"$server_dir/dispatcher.d/$worker/dispatcher.yaml"
  for n in 1 2; do
    name="w${worker##*-}-ssh$n"
    dir="$dev_dir/$name"
    mkdir -p "$dir"
    chmod 0700 "$dir"
    cp -a "$rootfs_cache/root" "$dir/rootfs"
    mkdir -p "$dir/rootfs/srv/kra"
    cp "${debs[@]}" "$work/data.tar" "$dir/rootfs/srv/kra/"
    ssh-keygen -q -t ed25519 -N '' -C "kra-lava-$name-host" -f "$dir/host_key"
    ssh-keygen -q -t ed25519 -N '' -C "kra-lava-$name" -f "$dir/lava_key"
    cp "$dir/lava_key.pub" "$dir/authorized_keys"
    port="$(free_port)"
    cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers root
StrictModes no
UsePAM no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
PermitTunnel no
Subsystem sftp /usr/lib/openssh/sftp-server
ForceCommand $root/lava/farm/ssh-session.sh $dir/rootfs $hostname
EOF
    /usr/sbin/sshd -t -f "$dir/sshd_config" || fail "sshd refuses the configuration of $name"
    start_sshd "$name"
    cat >"$server_dir/devices/$name.jinja2" <<EOF
{% extends 'ssh.jinja2' %}
{% set ssh_host = '127.0.0.1' %}
{% set ssh_port = $port %}
{% set ssh_user = 'root' %}
{% set ssh_identity_file = '$dir/lava_key' %}
{% block schroot %}{% endblock schroot %}
EOF
    manage devices add --device-type ssh --worker "$worker" "$name" >/dev/null
    device_worker[$name]="$worker"
    devices+=("$name")
  done
done

# ---- workers ----
declare -A worker_pid
start_worker() {
  local worker="$1" dir="$work/workers/$1"
  mkdir -p "$dir"
  (umask 077 && manage workers details "$worker" 2>/dev/null | sed -n 's/^ *token *: *//p' >"$dir/token")
  [ -s "$dir/token" ] || fail "no token for $worker"
  lava-worker --name "$worker" --url "$url/" --token-file "$dir/token" --worker-dir "$dir/data" \
    --ping-interval 2 --job-log-interval 2 --log-file "$dir/worker.log" --level DEBUG \
    >>"$dir/worker.out" 2>&1 &
  worker_pid[$worker]=$!
  pids+=($!)
}
for worker in "${workers[@]}"; do start_worker "$worker"; done
for _ in $(seq 150); do
  online="$(api "workers/?state=Online" |
    "$py" -c 'import json, sys; print(json.load(sys.stdin)["count"])')"
  [ "$online" = "${#workers[@]}" ] && break
  sleep 0.2
done
[ "$online" = "${#workers[@]}" ] || fail "$online of ${#workers[@]} workers online, see $work/workers/*/worker.log"
for name in "${devices[@]}"; do
  manage devices update --health GOOD "$name" >/dev/null
done
echo "lava-instance: ${#workers[@]} workers online, ${#devices[@]} devices, $((SECONDS - start)) s"

# ---- the expected results (see the farm gate: kra_report --lava's named ids) ----
# expected MODEL VERDICT OUTPUT1 QUIET: a quiet run records no passing
# frame, so a passing quiet run has no output cases (a failing one has both).
expected() {
  local model="$1" verdict="$2" output1="$3" quiet="$4" run
  run="$(sed 's/[^A-Za-z0-9_.-]/_/g' <<<"$model")"
  cat <<EOF
0_kra-report kra-install pass
0_kra-report ${run}_setup pass
0_kra-report $run $verdict
0_kra-report ${run}_frames_per_s pass fps
0_kra-report ${run}_infer_us_p50 pass us
0_kra-report ${run}_infer_us_p99 pass us
lava job pass
EOF
  if [ "$quiet" = 0 ] || [ "$verdict" = fail ]; then
    printf '0_kra-report %s_output0 pass\n0_kra-report %s_output1 %s\n' "$run" "$run" "$output1"
  fi
}
for quiet in 0 1; do
  expected demo_model.txt pass pass "$quiet" >"$work/expected-pass-$quiet.tsv"
  expected demo_fault.txt fail fail "$quiet" >"$work/expected-fault-$quiet.tsv"
done
# The criteria jobs: a criterion that holds is a passing case with its
# measurement, one that fails a failing case with the measured value.
{ cat "$work/expected-pass-1.tsv"
  printf '0_kra-report demo_model.txt_require_%s\n' "failed pass frames" "frames_per_s pass fps" \
    "infer_us_p99 pass us"
} >"$work/expected-hold-1.tsv"
{ cat "$work/expected-pass-1.tsv"
  printf '0_kra-report demo_model.txt_require_%s\n' "failed pass frames" "frames_per_s fail fps"
} >"$work/expected-unmet-1.tsv"

# ---- the matrix: models x frame counts x record modes ----
# "NAME MODEL EXPECTED FRAMES QUIET"; the criteria jobs take the measurement
# settings and their criteria from job_settings.
matrix=(
  "pass-10 demo_model.txt pass 10 0"
  "pass-10-quiet demo_model.txt pass 10 1"
  "pass-200 demo_model.txt pass 200 0"
  "criteria-hold demo_model.txt hold 200 1"
  "criteria-unmet demo_model.txt unmet 200 1"
  "fault-10 demo_fault.txt fault 10 0"
  "fault-10-quiet demo_fault.txt fault 10 1"
  "fault-200 demo_fault.txt fault 200 0"
  "fault-200-quiet demo_fault.txt fault 200 1"
)
timing=(KRA_DUMPS=failed KRA_WARMUP=20 KRA_LONGEST=3)
declare -A job_settings=(
  [criteria-hold]="KRA_CRITERIA=lava/criteria-hold.txt"
  [criteria-unmet]="KRA_CRITERIA=demo_model.txt:failed <= 0; frames_per_s >= 1000000000"
)
jobs_dir="$work/jobs"
mkdir -p "$jobs_dir"
declare -A job_id job_expected job_quiet
submit() {
  local name="$1" file="$jobs_dir/$1.yaml" id
  id="$(lavacli jobs submit "$file" 2>"$jobs_dir/$name.submit.err")" ||
    fail "the server rejected job $name: $(cat "$jobs_dir/$name.submit.err")"
  [[ "$id" =~ ^[0-9]+$ ]] || fail "job $name: lavacli printed no job id: $id"
  job_id[$name]="$id"
}
submit_t0="$(date +%s.%N)"
for row in "${matrix[@]}"; do
  read -r name model result frames quiet <<<"$row"
  "$py" "$root/lava/farm/instance.py" job "$root/lava/job-ssh.yaml" "$jobs_dir/$name.yaml" \
    "kra lava-instance: $name" "$repo" "root@$hostname:" "KRA_PACKAGES=$urls" "KRA_MODEL=$model" \
    "KRA_FRAMES=$frames" "KRA_QUIET=$quiet" ${job_settings[$name]:+"${timing[@]}" "${job_settings[$name]}"}
  submit "$name"
  job_expected[$name]="$work/expected-$result-$quiet.tsv"
  job_quiet[$name]="$quiet"
done
# The board that dies: a long run, its device's sshd and sessions ended.
"$py" "$root/lava/farm/instance.py" job "$root/lava/job-ssh.yaml" "$jobs_dir/dead-board.yaml" \
  "kra lava-instance: dead-board" "$repo" "root@$hostname:" "KRA_PACKAGES=$urls" \
  "KRA_MODEL=demo_model.txt" "KRA_FRAMES=100000000" "KRA_QUIET=1"
submit dead-board
echo "lava-instance: ${#matrix[@]} matrix jobs and one dead-board job submitted:" \
  "$(for name in "${!job_id[@]}"; do printf '%s=%s ' "$name" "${job_id[$name]}"; done)"

job_field() { api "jobs/$1/" | "$py" -c "import json, sys; print(json.load(sys.stdin).get('$2'))"; }

# descendants PID: every process under PID (sshd's sessions set up their own
# sessions, so no process group holds them all).
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do
    echo "$child"
    descendants "$child"
  done
}

# The board dies once kra_test runs on it; meanwhile worker 2 is restarted
# once one of its jobs is running.
dead_id="${job_id[dead-board]}"
dead_device=""
restarted=""
deadline=$((SECONDS + 600))
while [ $SECONDS -lt $deadline ]; do
  if [ -z "$restarted" ]; then
    running="$("$py" "$root/lava/farm/instance.py" running "$url" "$token_file" "${job_id[@]}" |
      cut -d' ' -f2)" || running=""
    for name in $running; do
      if [ "${device_worker[$name]:-}" = kra-worker-2 ] && [ "$name" != "$dead_device" ]; then
        echo "lava-instance: restarting kra-worker-2 (pid ${worker_pid[kra-worker-2]}) while $name runs a job"
        kill "${worker_pid[kra-worker-2]}"
        wait "${worker_pid[kra-worker-2]}" 2>/dev/null || true
        sleep 3
        start_worker kra-worker-2
        restarted=yes
        break
      fi
    done
  fi
  if [ -z "$dead_device" ] && [ "$(job_field "$dead_id" state)" = Running ] &&
      api "jobs/$dead_id/logs/" 2>/dev/null | grep -q 'kra-install.*pass\|RESULT=pass.*kra-install\|kra-install.*RESULT=pass'; then
    dead_device="$(job_field "$dead_id" actual_device)"
    sleep 2
    pid="${sshd_pid[$dead_device]}"
    echo "lava-instance: the board $dead_device dies: its sshd (pid $pid) and sessions end"
    kill -KILL $(descendants "$pid") "$pid" 2>/dev/null || true
  fi
  [ -n "$dead_device" ] && [ -n "$restarted" ] && break
  sleep 1
done
[ -n "$dead_device" ] || fail "the dead-board job $dead_id never reached kra_test (state $(job_field "$dead_id" state))"
[ -n "$restarted" ] || echo "lava-instance: kra-worker-2 ran no job to restart it under"

all_ids=()
for name in "${!job_id[@]}"; do all_ids+=("${job_id[$name]}"); done
status=0
"$py" "$root/lava/farm/instance.py" wait "$url" "$token_file" 900 "$work/finished.tsv" "${all_ids[@]}" || status=$?
end_t="$(date +%s.%N)"
finished="$(wc -l <"$work/finished.tsv")"
[ "$status" -eq 0 ] || fail "jobs lost: $finished of ${#all_ids[@]} finished, see $work/workers/*/worker.log"

# ---- every case the server stored ----
problems=0
for row in "${matrix[@]}"; do
  read -r name _ <<<"$row"
  id="${job_id[$name]}"
  if ! "$py" "$root/lava/farm/instance.py" results "$url" "$token_file" "$id" "${job_expected[$name]}" \
      >"$jobs_dir/$name.check.txt"; then
    cat "$jobs_dir/$name.check.txt"
    echo "lava-instance: job $id ($name): the server's results differ from the expected ones" >&2
    problems=$((problems + 1))
  fi
done
"$py" "$root/lava/farm/instance.py" dead "$url" "$token_file" "$dead_id" demo_model.txt ||
  problems=$((problems + 1))
[ "$problems" -eq 0 ] || fail "$problems job(s) with the wrong results"

# ---- the nightly page from the server's job logs ----
logs_dir="$work/logs"
mkdir -p "$logs_dir"
quiet_ids=()
for row in "${matrix[@]}"; do
  read -r name _ _ _ quiet <<<"$row"
  [ "$quiet" = 1 ] && quiet_ids+=("${job_id[$name]}")
done
(cd "$logs_dir" && bash "$root/lava/fetch-logs.sh" "$url" "@$token_file" "${quiet_ids[@]}") ||
  fail "lava/fetch-logs.sh could not fetch the job logs"
report_status=0
"$pkg/tools/kra_report/kra_report" "$logs_dir"/job-*.yaml --json "$work/nightly.json" \
  --html "$work/nightly.html" >"$work/nightly.txt" 2>&1 || report_status=$?
[ "$report_status" -le 1 ] || fail "kra_report could not read the server's job logs: $(cat "$work/nightly.txt")"
"$py" - "$work/nightly.json" "${#quiet_ids[@]}" <<'EOF' || fail "the nightly series from the server's logs is wrong"
import json, sys
report = json.load(open(sys.argv[1]))
runs = report["runs"]
want = int(sys.argv[2])
verdicts = sorted((r.get("model") or r.get("bin_file_name") or "?", r.get("verdict")) for r in runs)
print(f"lava-instance: nightly page: {len(runs)} runs: {verdicts}")
bad = [v for v in verdicts if (v[0].endswith("demo_fault.txt")) == (v[1] == "pass")]
sys.exit(1 if len(runs) != want or bad else 0)
EOF
[ -s "$work/nightly.html" ] || fail "no nightly page"

# ---- measured ----
"$py" - "$work/finished.tsv" "$submit_t0" "$end_t" "${#matrix[@]}" <<'EOF'
import sys
rows = [line.split() for line in open(sys.argv[1])]
t0, t1, matrix = float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
last = max(float(r[5]) for r in rows)
wall = max(last, t1) - t0
print(f"lava-instance: {len(rows)} jobs submitted, {len(rows)} finished "
      f"({sum(r[2] == 'Complete' for r in rows)} Complete), {matrix} in the matrix; "
      f"{len(rows) / wall * 60:.1f} jobs per minute, {wall:.0f} s from submission to the last result")
EOF
echo "lava-instance: passed in $((SECONDS - start)) s"
gate_summary "lava-instance: $((${#matrix[@]} + 1)) passed"
