#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages.
# Idempotent: with everything present it asks no package registry. Prints
# one line per step; the package tools' own output goes to build/install-deps.log.
set -euo pipefail

pkgs=(cmake g++ make pkg-config libjson-c-dev libicu-dev libgtest-dev zlib1g-dev
      e2fsprogs dosfstools util-linux mount xz-utils
      # the packages (debian/): their build, for the host and for armhf
      # (dpkg-buildpackage -a armhf), and their checks
      dpkg-dev debhelper fakeroot build-essential crossbuild-essential-armhf pkgconf:armhf
      lintian
      # the device's build: cross compiler, armhf libraries and loader, emulator
      g++-arm-linux-gnueabihf libjson-c-dev:armhf libicu-dev:armhf zlib1g-dev:armhf
      libgtest-dev:armhf libc6:armhf qemu-user
      # the armhf-vm build's guest: the machine, its root's maker, its
      # initramfs and the index of its kernel's modules
      qemu-system-arm mmdebstrap cpio kmod
      # the crash states' pictures
      gnuplot-nox
      # the test command's reading of ctest's JUnit files
      python3)

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$top/build"
log=$top/build/install-deps.log

step() { echo "== packages: $*"; }
# Runs a package tool with its output in the log; on failure shows its end.
logged() {
  echo "\$ $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "== packages: failed: $* (the end of $log follows)" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}

# The armhf libraries come from Debian's multiarch packages.
if [ "$(dpkg --print-architecture)" != armhf ] &&
   ! dpkg --print-foreign-architectures | grep -qx armhf; then
  step "adding the armhf architecture"
  logged $SUDO dpkg --add-architecture armhf
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "updating the package lists (output in $log)"
  logged $SUDO apt-get update
  step "installing ${missing[*]}"
  logged $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
else
  step "all ${#pkgs[@]} present"
fi
