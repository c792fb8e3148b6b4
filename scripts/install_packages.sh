#!/usr/bin/env bash
# Installs those of the Debian packages named as arguments that are not installed yet (apt-get, as root).
# A name qualified by a foreign architecture (libtbb-dev:arm64) first adds that architecture to dpkg.
set -euo pipefail
native=$(dpkg --print-architecture)
missing=()
new_arch=0
for p in "$@"; do
  case $p in
    *:*)
      arch=${p##*:}
      if [ "$arch" != "$native" ] && [ "$arch" != all ] && [ "$arch" != any ] &&
         ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
        new_arch=1
      fi ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ $new_arch = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Other builds may hold the package database for a while: wait for it rather than fail.
  apt-get -o DPkg::Lock::Timeout=300 update
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get -o DPkg::Lock::Timeout=300 install -y --no-remove "${missing[@]}"
fi
