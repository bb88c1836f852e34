#!/usr/bin/env bash
# Debian's arm64 kernel for the emulated boards, cached by its package's
# version: prints the folder holding vmlinuz (an uncompressed Image) and
# lib/modules/VERSION (modules.dep made here, with no maintainer script).
#   arm64-kernel.sh CACHE_DIR
# Exit status 2 when the package is unknown to apt or cannot be downloaded.
set -euo pipefail
cache="$1"

package="$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n1)"
[ -n "$package" ] || { echo "no arm64 kernel package (linux-image-arm64:arm64) known to apt" >&2; exit 2; }
version="$(apt-cache policy "$package:arm64" | sed -n 's/^ *Candidate: //p')"
dir="$cache/kernel-$package-$version"
if [ ! -f "$dir/.complete" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/download"
  if ! (cd "$dir/download" && timeout -k 10 900 apt-get download "$package:arm64=$version" >/dev/null 2>&1); then
    rm -rf "$dir"
    echo "cannot download $package:arm64 $version" >&2
    exit 2
  fi
  dpkg-deb -x "$dir"/download/*.deb "$dir/tree"
  mv "$dir"/tree/boot/vmlinuz-* "$dir/vmlinuz"
  mkdir -p "$dir/lib"
  mv "$dir"/tree/lib/modules "$dir/lib/modules"
  depmod -b "$dir" "$(ls "$dir/lib/modules")"
  rm -rf "$dir/download" "$dir/tree"
  touch "$dir/.complete"
fi
echo "$dir"
