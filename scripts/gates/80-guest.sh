#!/usr/bin/env bash
# kra-gate: opt-in (runs only when KRA_GATES names it: it takes 15-25 minutes)
# The whole AArch64 suite inside an emulated AArch64 board, with real fork
# and exec: qemu-system-aarch64 (TCG) boots Debian's arm64 kernel with a
# Debian arm64 root file system (cmake and python3 in it) as its initramfs;
# the source and build trees are shared over 9p at the same path, and ctest
# runs there natively (a cross build with no emulator).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="${KRA_BUILD_ROOT:-$root/build-tests}"
build="$build_root/aarch64-guest"
cache="$build_root/farm/cache"
start=$SECONDS
. "$root/scripts/configure.sh"

skip() {
  echo "guest: SKIPPED, $*"
  gate_summary "guest: skipped ($*)"
  exit 0
}
fail() {
  echo "guest: FAILED, $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "the guest's 9p share of the build tree needs root"
[[ "$root" =~ ^/[A-Za-z0-9_./-]+$ ]] || fail "the source folder $root has characters qemu's options cannot hold"
# One share holds both trees.
[[ "$(realpath -s -m "$build")" == "$root"/* ]] || fail "KRA_BUILD_ROOT must be inside $root for the guest to see it"
if ! reason="$("$root/scripts/deps.sh" g++-aarch64-linux-gnu googletest libcli11-dev nlohmann-json3-dev \
    qemu-system-arm debootstrap cpio kmod 2>&1)"; then
  skip "a package is missing and not installable: ${reason##*$'\n'}"
fi
if ! add_dpkg_arch arm64; then
  skip "arm64 is not a dpkg architecture here and cannot be added"
fi
"$root/scripts/deps.sh" libpugixml-dev:arm64 >/dev/null 2>&1 || skip "the target's pugixml is missing and not installable"

# Target programs run natively in the guest: no emulator, so no test takes
# itself for an emulated one.
configure_aarch64 "$build" -DCMAKE_CROSSCOMPILING_EMULATOR=
cmake --build "$build" -j"$(nproc)"

mkdir -p "$cache"
kdir="$(tree_locked "$cache" bash "$root/lava/farm/arm64-kernel.sh" "$cache" 2>"$build/arm64-kernel.log")" ||
  skip "$(tail -n1 "$build/arm64-kernel.log")"
kversion="$(ls "$kdir/lib/modules")"

mirror="$(sed -n 's|^URIs: *\([^ ]*/debian\)$|\1|p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)"
# readelf, and the suite's own consumers of what kra_report writes: man, perl's
# TAP parser, PyYAML, junitparser and LAVA's parsers (lava_dispatcher itself
# below, without its dependencies: they bring libguestfs and a kernel).
include="cmake,python3,kmod,libpng16-16,procps,binutils,man-db,perl,python3-yaml,python3-junitparser,lava-common,python3-pexpect,python3-requests"
key="$(printf '%s\n' "$include" "$mirror" kra-guest | cat "$root/lava/farm/arm64-rootfs.sh" - | sha256sum | cut -c1-16)"
image="$cache/arm64-rootfs-$key/rootfs.cpio.gz"
if [ ! -f "$image" ]; then
  t0=$SECONDS
  echo "guest: making the arm64 root file system (cached in ${image%/*})"
  rm -rf "${image%/*}"
  mkdir -p "${image%/*}"
  timeout -k 10 1500 bash "$root/lava/farm/arm64-rootfs.sh" "$image" "$include" kra-guest "$mirror" \
    >"$build/arm64-rootfs.log" 2>&1 ||
    { rm -rf "${image%/*}"; skip "the arm64 root file system could not be made, see $build/arm64-rootfs.log"; }
  echo "guest: root file system made in $((SECONDS - t0)) s"
fi

# A second archive on top of the cached one (the kernel unpacks both): the
# 9p modules and the program that runs the suite and powers the guest off.
# The modules go under usr/lib: the root file system's /lib is a link there,
# and a lib directory in this archive would replace that link.
work="$build/guest"
rm -rf "$work"
modules="$work/extra/usr/lib/modules/$kversion"
mkdir -p "$modules/kernel"
cp "$kdir/lib/modules/$kversion"/modules.{order,builtin,builtin.modinfo} "$modules/"
for dir in fs/9p fs/netfs fs/fscache net/9p drivers/virtio; do
  if [ -d "$kdir/lib/modules/$kversion/kernel/$dir" ]; then
    mkdir -p "$modules/kernel/$dir"
    cp -r "$kdir/lib/modules/$kversion/kernel/$dir/." "$modules/kernel/$dir/"
  fi
done
depmod -b "$work/extra/usr" "$kversion"
dispatcher="$(unpacked_package "$cache" lava-dispatcher 2>"$build/lava-dispatcher.log")" ||
  skip "$(cat "$build/lava-dispatcher.log")"
mkdir -p "$work/extra/usr/lib/python3/dist-packages"
cp -r "$dispatcher/usr/lib/python3/dist-packages/lava_dispatcher" "$work/extra/usr/lib/python3/dist-packages/"
cat >"$work/extra/kra-suite" <<EOF
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm
hostname kra-guest
ldconfig
export HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
modprobe virtio_mmio; modprobe 9pnet_virtio; modprobe 9p
mkdir -p '$root'
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=none kra '$root'; then
  echo "kra-suite: ctest starts"
  cd '$build'
  ctest --test-dir '$build' --output-on-failure --no-tests=error -j2 --timeout 900 >'$work/ctest.log' 2>&1
  echo \$? >'$work/ctest.status'
  echo "kra-suite: ctest ended with status \$(cat '$work/ctest.status')"
  cd /
  sync
  umount '$root'
else
  echo "kra-suite: cannot mount the build tree over 9p"
fi
echo o >/proc/sysrq-trigger
sleep 60
EOF
chmod 0755 "$work/extra/kra-suite"
(cd "$work/extra" && find . | LC_ALL=C sort | cpio --quiet -o -H newc) | gzip -1 >"$work/extra.cpio.gz"
cat "$image" "$work/extra.cpio.gz" >"$work/initrd.cpio.gz"

pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true' EXIT
t0=$SECONDS
timeout -k 10 2700 qemu-system-aarch64 -machine virt -cpu cortex-a57 -smp 2 -m 3072 -nographic -no-reboot \
  -kernel "$kdir/vmlinuz" -initrd "$work/initrd.cpio.gz" \
  -append "console=ttyAMA0 rdinit=/kra-suite panic=-1" -nic none -monitor none \
  -fsdev "local,id=kra,path=$root,security_model=passthrough" -device virtio-9p-device,fsdev=kra,mount_tag=kra \
  </dev/null >"$work/console.log" 2>&1 &
pid=$!
status=0
wait "$pid" || status=$?
pid=""
echo "guest: qemu ended with status $status after $((SECONDS - t0)) s, console in $work/console.log"
[ -f "$work/ctest.status" ] || fail "the suite did not run to its end in the guest, see $work/console.log"
cat "$work/ctest.log"
counts="$(ctest_counts "$work/ctest.log")" || counts="no ctest total"
[ "$(cat "$work/ctest.status")" = 0 ] || fail "inside the guest: $counts"
echo "guest: inside the emulated AArch64 board $counts; $((SECONDS - start)) s in all"
gate_summary "guest: ${counts%%,*}"
