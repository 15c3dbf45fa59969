#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages.
# Idempotent: with everything present it asks no package registry.
set -euo pipefail

pkgs=(cmake g++ make pkg-config libjson-c-dev libicu-dev libgtest-dev
      e2fsprogs dosfstools util-linux mount xz-utils
      # the device's build: cross compiler, armhf libraries and loader, emulator
      g++-arm-linux-gnueabihf libjson-c-dev:armhf libicu-dev:armhf
      libgtest-dev:armhf libc6:armhf qemu-user)

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo

# The armhf libraries come from Debian's multiarch packages.
if [ "$(dpkg --print-architecture)" != armhf ] &&
   ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
