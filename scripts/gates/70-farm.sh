#!/usr/bin/env bash
# The board farm for real: Debian's own LAVA dispatcher (lava-run, no LAVA
# server) runs jobs with lava/kra-report.yaml on local devices, and LAVA's
# own result lines are read back: every expected case and measurement there
# with the right result, for a passing run and one whose output 1 the
# stand-in corrupts.
#   ssh device: a Debian 12 root file system behind a key-only sshd on
#     127.0.0.1, each session in private mount, UTS and network namespaces.
# Everything runs from build-tests/farm/; what is costly to make (the root
# file system, lava-server's templates) is cached there by content.
# kra-gate: after host
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
farm="$build_root/farm"
cache="$farm/cache"
start=$SECONDS
. "$root/scripts/configure.sh"

skip() {
  echo "farm: SKIPPED, $*"
  gate_summary "farm: skipped ($*)"
  exit 0
}
fail() {
  echo "farm: FAILED, $*" >&2
  exit 1
}

# Paths go into sshd's configuration and LAVA's YAML: keep them plain.
[[ "$farm" =~ ^/[A-Za-z0-9_./-]+$ ]] || fail "the build folder $farm has characters the device configuration cannot hold"

pids=()
created=()
cleanup() {
  local pid path
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for path in "${created[@]}"; do
    rm -rf -- "$path"
  done
}
trap cleanup EXIT

# Installing a server package would start its service on a machine whose
# policy allows it: a policy that forbids it, only while installing, unless
# the machine has one of its own.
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

if ! reason="$(install_quietly cmake g++ make dpkg-dev libgtest-dev libcli11-dev nlohmann-json3-dev \
    libpng-dev libcairo2-dev libpugixml-dev pkgconf \
    lava-dispatcher openssh-server openssh-client debootstrap git python3-jinja2 python3-yaml)"; then
  skip "a package is missing and not installable: ${reason##*$'\n'}"
fi
[ -z "$reason" ] || echo "$reason"
[ "$(id -u)" -eq 0 ] || skip "the devices need root (chroot, namespaces, sshd)"

mkdir -p "$cache"
work="$farm/run"
rm -rf "$work"
mkdir -p "$work"

# lava-server's device-type templates, without lava-server itself (its
# database and services): the package unpacked.
server="$(unpacked_package "$cache" lava-server 2>"$work/lava-server.log")" ||
  skip "$(cat "$work/lava-server.log") to take the device-type templates from"
templates="$server/usr/share/lava-server/device-types"
[ -f "$templates/ssh.jinja2" ] || fail "lava-server has no device-type template for ssh in $templates"

# The host packages, as a lab would publish them.
host="$build_root/host"
pack_host() {
  [ -f "$host/CMakeCache.txt" ] || configure_host "$host"
  cmake --build "$host" -j"$(nproc)" --target kra_test kra_standin kra_golden kra_report kra_diff >/dev/null
  rm -rf "$work/debs"
  (cd "$host" && cpack -G DEB -B "$work/debs" >/dev/null)
}
tree_locked "$host" pack_host
arch="$(dpkg --print-architecture)"
debs=()
for name in kra-test kra-standin kra-report; do
  deb="$(ls "$work/debs/${name}_"*"_$arch.deb" 2>/dev/null)" || fail "no $name package for $arch in $work/debs"
  debs+=("$deb")
done

# The model and its data, one tarball for every job; demo_fault.txt is the
# demo model with output 1 corrupted from frame 2 on, demo_timed.txt the demo
# model with 500 us of inference a frame (timing figures to bound).
data="$work/data"
mkdir -p "$data"
cp "$root"/samples/demo_{model.txt,in0.bin,in1.bin,gt0.bin,gt1.bin} "$data/"
{ cat "$root/samples/demo_model.txt"; echo "corrupt 1 2 0,7 always"; } >"$data/demo_fault.txt"
{ cat "$root/samples/demo_model.txt"; echo "delay_us 500"; } >"$data/demo_timed.txt"
tar -C "$data" -cf "$work/data.tar" .

# The test definition, from a git repository as a lab takes it: this tree's
# lava/ as it is now (committed or not).
definitions() {
  local repo="$1"
  rm -rf "$repo"
  mkdir -p "$repo"
  cp -r "$root/lava" "$repo/lava"
  # A criteria file in the test repository, as a lab keeps its requirements.
  printf '# held by any run of the stand-in\nfailed <= 0\nframes_per_s >= 1\ninfer_us_p99 <= 10000000\n' \
    >"$repo/lava/criteria-hold.txt"
  if [ "${2:-}" = unexported ]; then
    sed -i '/^ *- export /d' "$repo/lava/kra-report.yaml"
  fi
  git -C "$repo" init -q -b main
  git -C "$repo" -c user.name=farm -c user.email=farm@localhost add -A
  git -C "$repo" -c user.name=farm -c user.email=farm@localhost commit -qm "lava/ under test"
}
definitions "$work/repo"

# The results every job must give ("SUITE CASE RESULT [UNITS]"), for the
# passing run and the one whose output 1 is corrupted. kra_report --lava's
# ids: "run1" style (the run case passes when the run completed, a
# measurement carries the run's verdict), or "named" (the run id is the
# model's file name, its case the run's verdict, a "_setup" case, and a
# measurement passes whenever its figure exists). One line chooses:
lava_ids=named
expected() {
  local model="$1" verdict="$2" output1="$3" run completed measured setup="" log_figures=""
  if [ "$lava_ids" = named ]; then
    run="$(sed 's/[^A-Za-z0-9_.-]/_/g' <<<"$model")" completed="$verdict" measured=pass
    setup="0_kra-report ${run}_setup pass"
    log_figures="0_kra-report ${run}_log_frames_per_s pass fps
0_kra-report ${run}_log_infer_us_p50 pass us
0_kra-report ${run}_log_infer_us_p99 pass us"
  else
    run=run1 completed=pass measured="$verdict"
  fi
  cat <<EOF
0_kra-report kra-install pass
$setup
0_kra-report $run $completed
0_kra-report ${run}_output0 pass
0_kra-report ${run}_output1 $output1
0_kra-report ${run}_frames_per_s $measured fps
0_kra-report ${run}_infer_us_p50 $measured us
0_kra-report ${run}_infer_us_p99 $measured us
$log_figures
lava job pass
EOF
}
expected demo_model.txt pass pass >"$work/expected-pass.tsv"
expected demo_fault.txt fail fail >"$work/expected-fault.tsv"

# The criteria jobs: a timing run as lava/job-aarch64.yaml sets it, once
# with criteria that hold (a file in the test repository) and once with an
# inline criterion that fails. Each criterion is its own case with the
# measured value: a held one passes, an unmet one fails and carries the
# figure that missed. With 500 us a frame no inference figure is below 500
# and no frame rate above 2,000, so each bound below is met only by the
# figure the run measured. The run's own case stays the verdict of its
# checks. A passing quiet run records no passing frame, so it has no output
# cases.
timing=(KRA_FRAMES=200 KRA_DUMPS=failed KRA_QUIET=1 KRA_WARMUP=20 KRA_LONGEST=3)
expected_timing() {
  cat <<EOF
0_kra-report kra-install pass
0_kra-report demo_timed.txt_setup pass
0_kra-report demo_timed.txt pass
0_kra-report demo_timed.txt_frames_per_s pass fps <=2000
0_kra-report demo_timed.txt_infer_us_p50 pass us >=500
0_kra-report demo_timed.txt_infer_us_p99 pass us >=500
lava job pass
EOF
}
{ expected_timing
  printf '0_kra-report demo_timed.txt_require_%s\n' "failed pass frames =0" "frames_per_s pass fps <=2000" \
    "infer_us_p99 pass us >=500"
} >"$work/expected-hold.tsv"
{ expected_timing
  printf '0_kra-report demo_timed.txt_require_%s\n' "failed pass frames =0" \
    "frames_per_s fail fps <=2000"
} >"$work/expected-unmet.tsv"

jobs_run=0
# run_job DEVICE NAME DEVICE_YAML JOB_YAML EXPECTED [broken]: lava-run, then
# its results; with "broken", they must differ from EXPECTED.
run_job() {
  local device="$1" name="$2" device_yaml="$3" job="$4" expected="$5" broken="${6:-}"
  local out="$work/$device-$name" status=0 t0=$SECONDS
  mkdir -p "$out"
  printf 'dispatcher:\n  prefix: kra-farm-%s-\n' "$$" >"$out/dispatcher.yaml"
  timeout -k 10 1200 lava-run --job-id "$device-$name" --output-dir "$out/output" \
    --device "$device_yaml" --dispatcher "$out/dispatcher.yaml" "$job" >"$out/lava.log" 2>&1 || status=$?
  rm -rf "/var/lib/lava/dispatcher/tmp/kra-farm-$$-$device-$name"
  echo "farm: $device $name: lava-run exit status $status in $((SECONDS - t0)) s, log $out/lava.log"
  if [ -n "$broken" ]; then
    if /usr/bin/python3 "$root/lava/farm/farm.py" results "$out/lava.log" "$expected" >"$out/check.txt"; then
      fail "$device $name: a test definition that exports no parameter gave the expected results: the check proves nothing"
    fi
    echo "farm: $device $name: the broken test definition is caught: $(grep -c '^farm: .*want' "$out/check.txt") results differ"
    return
  fi
  /usr/bin/python3 "$root/lava/farm/farm.py" results "$out/lava.log" "$expected" ||
    fail "$device $name: LAVA's results differ from the expected ones (log $out/lava.log)"
  jobs_run=$((jobs_run + 1))
}

# ---- ssh device ----
# The root file system: Debian 12 minbase with what the packages need (their
# Depends, read from them) and what LAVA's ssh connection uses on the device.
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
  echo "farm: making the ssh device's root file system (debootstrap, cached in $rootfs_cache)"
  timeout -k 10 1200 debootstrap --variant=minbase --include="$include" bookworm "$rootfs_cache/root" \
    ${mirror:+"$mirror"} >"$farm/debootstrap.log" 2>&1 ||
    skip "debootstrap could not make a Debian 12 root file system, see $farm/debootstrap.log"
  # Offline on the device: apt resolves the packages' Depends from what is installed.
  rm -f "$rootfs_cache/root/etc/apt/sources.list"
  rm -rf "$rootfs_cache/root/var/cache/apt/archives/"*.deb "$rootfs_cache/root/var/lib/apt/lists/"*
  touch "$rootfs_cache/.complete"
  echo "farm: root file system made in $((SECONDS - t0)) s"
fi

ssh_dir="$work/ssh"
mkdir -p "$ssh_dir"
chmod 0700 "$ssh_dir"
ssh-keygen -q -t ed25519 -N '' -C kra-farm-host -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -C kra-farm-lava -f "$ssh_dir/lava_key"
cp "$ssh_dir/lava_key.pub" "$ssh_dir/authorized_keys"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
device_root="$ssh_dir/rootfs"
hostname=kra-farm-ssh
cat >"$ssh_dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $ssh_dir/host_key
PidFile none
AuthorizedKeysFile $ssh_dir/authorized_keys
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
ForceCommand $root/lava/farm/ssh-session.sh $device_root $hostname
EOF
[[ "$root" =~ ^/[A-Za-z0-9_./-]+$ ]] || fail "the source folder $root has characters sshd's configuration cannot hold"
# sshd needs its privilege separation folder; made here only if missing.
if [ ! -d /run/sshd ]; then
  mkdir -m 0755 /run/sshd
  created+=(/run/sshd)
fi
/usr/sbin/sshd -t -f "$ssh_dir/sshd_config" || fail "sshd refuses the device's configuration"
/usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" 2>"$ssh_dir/sshd.log" &
pids+=($!)
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "${pids[-1]}" 2>/dev/null || fail "sshd stopped, see $ssh_dir/sshd.log"
  sleep 0.1
done

cat >"$ssh_dir/device.jinja2" <<EOF
{% extends 'ssh.jinja2' %}
{% set ssh_host = '127.0.0.1' %}
{% set ssh_port = $port %}
{% set ssh_user = 'root' %}
{% set ssh_identity_file = '$ssh_dir/lava_key' %}
{% block schroot %}{% endblock schroot %}
EOF
/usr/bin/python3 "$root/lava/farm/farm.py" device "$templates" "$ssh_dir/device.jinja2" "$ssh_dir/device.yaml"

# ssh_params MODEL: the test definition's parameters for a job on this
# device, with the settings in ssh_settings (KEY=VALUE each).
ssh_settings=()
ssh_params() {
  local urls="" deb
  for deb in "${debs[@]}"; do urls+="file:///srv/kra/$(basename "$deb") "; done
  /usr/bin/python3 "$root/lava/farm/farm.py" params "$1" "${urls% }" ${ssh_settings[@]+"${ssh_settings[@]}"}
}

# ssh_job NAME MODEL EXPECTED [REPO [broken]]: a fresh copy of the device's
# root file system, the packages and data in it, then the job.
ssh_job() {
  local name="$1" model="$2" expected="$3" repo="${4:-$work/repo}"
  rm -rf "$device_root"
  cp -a "$rootfs_cache/root" "$device_root"
  mkdir -p "$device_root/srv/kra"
  cp "${debs[@]}" "$work/data.tar" "$device_root/srv/kra/"
  ssh_params "$model" >"$ssh_dir/$name.params.json"
  /usr/bin/python3 "$root/lava/farm/farm.py" job ssh "$ssh_dir/$name.yaml" "kra farm: ssh, $name" \
    "$repo" "$ssh_dir/$name.params.json" "root@$hostname:"
  run_job ssh "$name" "$ssh_dir/device.yaml" "$ssh_dir/$name.yaml" "$expected" "${5:-}"
}
ssh_job pass demo_model.txt "$work/expected-pass.tsv"
ssh_job fault demo_fault.txt "$work/expected-fault.tsv"
ssh_settings=("${timing[@]}" KRA_CRITERIA=lava/criteria-hold.txt)
ssh_job criteria-hold demo_timed.txt "$work/expected-hold.tsv"
ssh_settings=("${timing[@]}" "KRA_CRITERIA=demo_timed.txt:failed <= 0; frames_per_s >= 1000000000")
ssh_job criteria-unmet demo_timed.txt "$work/expected-unmet.tsv"
ssh_settings=()
# The check must be able to fail: the definition as it was before its
# parameters were exported.
definitions "$work/repo-unexported" unexported
ssh_job unexported demo_model.txt "$work/expected-pass.tsv" "$work/repo-unexported" broken

ssh_jobs=$jobs_run
echo "farm: ssh device done, $((SECONDS - start)) s"
kill "${pids[0]}" 2>/dev/null || true

# ---- qemu device ----
# qemu-system-aarch64 (TCG) boots Debian's arm64 kernel with a Debian arm64
# root file system as its initramfs, assembled on the host (no emulated
# package installation) and cached. LAVA adds its overlay and the packages
# to that initramfs (append-overlays: no libguestfs); the guest's network is
# qemu's user network with restrict=on.
qemu_skip=""
qemu_device() {
  install_quietly qemu-system-arm cpio g++-aarch64-linux-gnu googletest >/dev/null ||
    { qemu_skip="qemu-system-arm or the cross toolchain is missing and not installable"; return; }
  add_dpkg_arch arm64 ||
    { qemu_skip="arm64 is not a dpkg architecture here and cannot be added"; return; }
  install_quietly libpugixml-dev:arm64 >/dev/null ||
    { qemu_skip="the target's pugixml is missing and not installable"; return; }

  # The board's packages, from the cross build (the aarch64 gate's, unless
  # KRA_FARM_ARM64_BUILD names another build folder).
  local cross="${KRA_FARM_ARM64_BUILD:-$build_root/aarch64}"
  pack_cross() {
    [ -f "$cross/CMakeCache.txt" ] || configure_aarch64 "$cross"
    cmake --build "$cross" -j"$(nproc)" --target kra_test kra_standin kra_golden kra_report kra_diff >/dev/null
    rm -rf "$work/debs-arm64"
    (cd "$cross" && cpack -G DEB -B "$work/debs-arm64" >/dev/null)
  }
  tree_locked "$cross" pack_cross
  local name deb arm_debs=()
  for name in kra-test kra-standin kra-report; do
    deb="$(ls "$work/debs-arm64/${name}_"*"_arm64.deb" 2>/dev/null)" || fail "no $name package for arm64"
    arm_debs+=("$deb")
  done

  # Debian's arm64 kernel (an uncompressed Image: the initramfs needs no module).
  local kdir kernel
  kdir="$(tree_locked "$cache" bash "$root/lava/farm/arm64-kernel.sh" "$cache" 2>"$farm/arm64-kernel.log")" ||
    { qemu_skip="$(tail -n1 "$farm/arm64-kernel.log")"; return; }
  kernel="$kdir/vmlinuz"

  # The root file system: the packages' Depends and what the board script uses.
  local depends include key image
  depends="$(for deb in "${arm_debs[@]}"; do dpkg-deb -f "$deb" Depends; done |
    tr ',' '\n' | sed 's/([^)]*)//; s/|.*//; s/ //g' | grep -v '^kra-' | grep -v '^$' | sort -u | paste -sd, -)"
  include="$depends,curl,procps"
  key="$(printf '%s\n' "$include" "$mirror" kra-farm-qemu | cat "$root/lava/farm/arm64-rootfs.sh" - | sha256sum | cut -c1-16)"
  image="$cache/arm64-rootfs-$key/rootfs.cpio.gz"
  if [ ! -f "$image" ]; then
    local t0=$SECONDS
    echo "farm: making the qemu device's arm64 root file system (cached in ${image%/*})"
    rm -rf "${image%/*}"
    mkdir -p "${image%/*}"
    timeout -k 10 1200 bash "$root/lava/farm/arm64-rootfs.sh" "$image" "$include" kra-farm-qemu "$mirror" \
      >"$farm/arm64-rootfs.log" 2>&1 ||
      { rm -rf "${image%/*}"; qemu_skip="the arm64 root file system could not be made, see $farm/arm64-rootfs.log"; return; }
    echo "farm: arm64 root file system made in $((SECONDS - t0)) s"
  fi

  local qemu_dir="$work/qemu"
  mkdir -p "$qemu_dir/srv"
  cp "${arm_debs[@]}" "$work/data.tar" "$qemu_dir/srv/"
  tar -C "$qemu_dir/srv" -cf "$qemu_dir/srv.tar" .
  printf '%s\n' "{% extends 'qemu.jinja2' %}" "{% set arch = 'arm64' %}" "{% set memory = 2048 %}" \
    "{% set netdevice = 'user,restrict=on' %}" "{% set extra_options = ['-smp 2'] %}" >"$qemu_dir/device.jinja2"
  /usr/bin/python3 "$root/lava/farm/farm.py" device "$templates" "$qemu_dir/device.jinja2" "$qemu_dir/device.yaml"

  local urls="" job model
  for deb in "${arm_debs[@]}"; do urls+="file:///srv/kra/$(basename "$deb") "; done
  for job in pass fault; do
    model=demo_model.txt
    [ "$job" = pass ] || model=demo_fault.txt
    /usr/bin/python3 "$root/lava/farm/farm.py" qemu-params "$model" "${urls% }" "$kernel" "$image" \
      "$qemu_dir/srv.tar" >"$qemu_dir/$job.params.json"
    /usr/bin/python3 "$root/lava/farm/farm.py" job qemu "$qemu_dir/$job.yaml" "kra farm: qemu arm64, $job" \
      "$work/repo" "$qemu_dir/$job.params.json"
    run_job qemu "$job" "$qemu_dir/device.yaml" "$qemu_dir/$job.yaml" "$work/expected-$job.tsv"
  done
}
qemu_device

echo "farm: $jobs_run jobs ($ssh_jobs on the ssh device), LAVA's results as expected; $((SECONDS - start)) s"
gate_summary "farm: $jobs_run passed"
if [ -n "$qemu_skip" ]; then
  echo "farm: qemu device SKIPPED, $qemu_skip"
  gate_summary "farm-qemu: skipped ($qemu_skip)"
fi
