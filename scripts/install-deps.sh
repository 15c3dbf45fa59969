#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages.
# Idempotent: with everything present it asks no package registry.
set -euo pipefail

pkgs=(cmake g++ make pkg-config libjson-c-dev libicu-dev libgtest-dev
      e2fsprogs dosfstools util-linux mount xz-utils)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
