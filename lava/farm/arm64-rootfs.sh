#!/usr/bin/env bash
# A Debian 12 arm64 root file system for the farm's qemu device, assembled on
# the host with no emulation: debootstrap only downloads and unpacks, every
# package is unpacked here, and dpkg's database says they are installed (so
# apt can install the board's packages on top). No maintainer script runs:
# what they would make and the board needs (users, a loader cache) is made
# here. Written as a gzip'd cpio archive: the guest's initramfs, kernel
# modules never needed.
#   arm64-rootfs.sh OUT.cpio.gz PACKAGES HOSTNAME [MIRROR]
#     PACKAGES  extra packages, comma-separated
set -euo pipefail
out="$1"
include="$2"
name="$3"
mirror="${4:-}"
tree="$out.tree"
rm -rf "$tree" "$out"
mkdir -p "$tree"

debootstrap --arch=arm64 --variant=minbase --foreign --include="$include" \
  bookworm "$tree" ${mirror:+"$mirror"}

# debootstrap unpacked only the essential set; the rest waits in apt's cache.
status="$tree/var/lib/dpkg/status"
mkdir -p "$tree"/var/lib/dpkg/{info,updates,triggers,alternatives}
: >"$status"
touch "$tree"/var/lib/dpkg/{available,diversions,statoverride}
for deb in "$tree"/var/cache/apt/archives/*.deb; do
  package="$(dpkg-deb -f "$deb" Package)"
  # tar names what it unpacks: that is dpkg's list of the package's files.
  dpkg-deb --fsys-tarfile "$deb" | tar -C "$tree" -xvf - --keep-directory-symlink |
    sed 's|^\./|/|; s|/$||; s|^$|/.|' >"$tree/var/lib/dpkg/info/$package.list"
  {
    dpkg-deb -f "$deb" Package
    echo "Status: install ok installed"
    dpkg-deb -f "$deb" Priority Section Installed-Size Maintainer Architecture Multi-Arch Source \
      Version Replaces Provides Depends Pre-Depends Breaks Conflicts Description 2>/dev/null |
      grep -v '^Package:' || true
    echo
  } | sed '1s/^/Package: /' >>"$status"
done
rm -rf "$tree/var/cache/apt/archives/"*.deb "$tree/debootstrap" "$tree/var/lib/apt/lists/"*
rm -rf "$tree/usr/share/doc" "$tree/usr/share/man" "$tree/usr/share/info" "$tree/usr/share/locale"
mkdir -p "$tree/usr/share/doc"

# What base-passwd, base-files and libc-bin's scripts would have made.
cp "$tree/usr/share/base-passwd/passwd.master" "$tree/etc/passwd"
cp "$tree/usr/share/base-passwd/group.master" "$tree/etc/group"
sed 's/:.*//; s/$/:*:19000:0:99999:7:::/' "$tree/etc/passwd" >"$tree/etc/shadow"
chmod 0640 "$tree/etc/shadow"
echo "$name" >"$tree/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$name" >"$tree/etc/hosts"
: >"$tree/etc/apt/sources.list"
# debootstrap left /proc a link to the host's.
rm -rf "$tree/proc"
mkdir -p "$tree/root" "$tree/tmp" "$tree/run" "$tree/proc" "$tree/sys" "$tree/dev"
chmod 1777 "$tree/tmp"
# Plain lines on the serial console for LAVA's prompt matching.
printf 'set enable-bracketed-paste off\n' >>"$tree/etc/inputrc"
[ -f "$tree/root/.bashrc" ] || cp "$tree/etc/skel/.bashrc" "$tree/root/.bashrc"
[ -f "$tree/root/.profile" ] || cp "$tree/etc/skel/.profile" "$tree/root/.profile"

# PID 1: the kernel's file systems, then a root shell on the serial console
# for LAVA (started again if it ends).
cat >"$tree/init" <<'EOF'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm
mount -t tmpfs -o mode=0755 run /run
hostname "$(cat /etc/hostname)"
ldconfig
export HOME=/root TERM=vt102 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
cd /root
while :; do
  setsid -c -w /bin/bash -l </dev/ttyAMA0 >/dev/ttyAMA0 2>&1
  sleep 1
done
EOF
chmod 0755 "$tree/init"

(cd "$tree" && find . -xdev | LC_ALL=C sort | cpio --quiet -o -H newc) | gzip -1 >"$out.tmp"
mv "$out.tmp" "$out"
rm -rf "$tree"
