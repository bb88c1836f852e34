#!/usr/bin/env bash
# Installs the Debian packages a build needs, only those that are missing.
# Usage: deps.sh PACKAGE...   (no-op for packages already installed)
# Safe to call from gates running side by side: one install at a time
# (a lock file), and apt waits for a dpkg lock another program holds.
set -euo pipefail

missing_of() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$package"
    fi
  done
}

mapfile -t missing < <(missing_of "$@")
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "deps: missing packages and no root/apt to install them: ${missing[*]}" >&2
  exit 1
fi
exec 9>>/var/lock/kra-deps.lock
flock 9
# Another caller may have installed them while this one waited.
mapfile -t missing < <(missing_of "${missing[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=900)
"${apt[@]}" update -qq >/dev/null
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
