#!/usr/bin/env bash
# sshd's ForceCommand for the farm's ssh device: every session (LAVA's login
# shell, its scp or sftp copies) runs inside the device's Debian root file
# system, in private mount, UTS and network namespaces (no network: the jobs
# use file:// URLs), so nothing it mounts outlives it and the host's /dev is
# never seen: the device gets its own nodes.
#   ssh-session.sh ROOTFS HOSTNAME
set -euo pipefail
rootfs="$1"
name="$2"
[ -x "$rootfs/bin/sh" ] || { echo "ssh-session: no root file system in $rootfs" >&2; exit 1; }

if [ "${KRA_FARM_SESSION_INNER:-}" != 1 ]; then
  KRA_FARM_SESSION_INNER=1 exec unshare --mount --uts --net --propagation private -- "$0" "$@"
fi

hostname "$name"
mount -t proc proc "$rootfs/proc"
mount -t sysfs -o ro sysfs "$rootfs/sys"
mount -t tmpfs -o mode=0755,nosuid dev "$rootfs/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r file major minor <<<"$node"
  mknod -m 0666 "$rootfs/dev/$file" c "$major" "$minor"
done
mkdir "$rootfs/dev/pts" "$rootfs/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$rootfs/dev/pts"
ln -s pts/ptmx "$rootfs/dev/ptmx"
ln -s /proc/self/fd "$rootfs/dev/fd"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$rootfs/dev/shm"

env=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash "TERM=${TERM:-dumb}"
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
if [ -n "${SSH_ORIGINAL_COMMAND:-}" ]; then
  # What the client asked to run, as any sshd would run it: by the shell.
  exec chroot "$rootfs" /usr/bin/env -i "${env[@]}" /bin/bash -c "$SSH_ORIGINAL_COMMAND"
fi
exec chroot "$rootfs" /usr/bin/env -i "${env[@]}" /bin/bash -l
